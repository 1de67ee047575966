/*
 * Turns the text of a cookie file into one Cookie header value. CookieHeaderFromJar reads the file
 * and hands its text to CookieHeaderFromText, which cuts it into lines and tab-separated fields,
 * drops lines that are malformed, foreign to the host, expired or marked secure on a plain
 * connection, and joins the rest.
 */
#include "platform/linux/cookie_jar.h"

#include <charconv>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace kolm::platform {
namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
constexpr size_t kFields = 7;

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool CookieDomainMatches(const std::string& host, const std::string& domain) {
  std::string_view d = domain;
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (host.empty() || host == d) return true;
  // For app.example.com and example.com the character at 15 - 11 - 1 = 3 is the dot; for
  // notexample.com index 2 is a "t", so it fails. The size test keeps the index from wrapping.
  return host.size() > d.size() && EndsWith(host, d) && host[host.size() - d.size() - 1] == '.';
}

std::string CookieHeaderFromJar(const std::string& jar_path, const std::string& host,
                                bool secure) {
  Result<FileRead> read = ReadWholeFile(jar_path);
  if (!read.ok() || read->missing) return "";
  return CookieHeaderFromText(read->contents, host, secure);
}

std::string CookieHeaderFromText(std::string_view jar_text, const std::string& host, bool secure,
                                 long long now) {
  if (now < 0) now = static_cast<long long>(std::time(nullptr));
  std::string_view rest = jar_text;
  std::string header;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // This test comes before the one for '#', or HttpOnly cookies would be skipped as comments.
    if (line.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix) {
      line.remove_prefix(kHttpOnlyPrefix.size());
    } else if (line.empty() || line.front() == '#') {
      continue;
    }
    // The value is the last field and keeps any tab it holds.
    std::vector<std::string_view> fields;
    // At most six fields are cut off here; a line with fewer than six tabs is skipped below.
    while (fields.size() + 1 < kFields) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    if (fields.size() + 1 < kFields) continue;
    fields.push_back(line);
    if (!CookieDomainMatches(host, std::string(fields[0]))) continue;
    if (fields[3] == "TRUE" && !secure) continue;
    long long expires = 0;
    // The whole field must be a number: 12x or an overflowing one leaves the cookie in, as do 0
    // and negative values.
    auto [end, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), expires);
    // An unreadable expiry is taken as none, as curl does.
    if (ec == std::errc() && end == fields[4].data() + fields[4].size() && expires > 0 &&
        expires <= now)
      continue;
    if (!header.empty()) header += "; ";
    header.append(fields[5]).append("=").append(fields[6]);
  }
  return header;
}

}  // namespace kolm::platform
