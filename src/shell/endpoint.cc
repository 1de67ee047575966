/*
 * Finds an instance address in the arguments or the environment, and turns address text into one
 * canonical http or https form. ProcessEndpoint returns its candidate without normalising it; that
 * is left to Normalize. Normalize adds a scheme through SchemeFor where none is written, checks
 * the authority by hand, lets the curl URL parser split the text, and rebuilds it from host, port,
 * path and query, so user information and fragment drop out.
 */
#include "shell/endpoint.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace kolm::shell {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// The part of the URL, or empty when it is absent.
std::string Part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, what, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  // curl allocated the string, so curl_free must release it; the owner is in place before the
  // copy, which may throw.
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

// Splits "host:port" or "[v6]:port"; false when the text has no such form.
bool SplitHostPort(std::string_view s, std::string_view* host) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    std::string_view port = s.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return false;
    *host = s.substr(1, close - 1);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  // A second colon means a bare IPv6 address: "::1" splits at its last colon into ":" and "1", and
  // the colon on the left rejects it.
  if (h.find_first_of("[]:") != std::string_view::npos) return false;
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  *host = h;
  return true;
}

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool IsSchemeName(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

const char kMissing[] = "die Adresse fehlt";
const char kSpaces[] = "die Adresse enthält Leerzeichen";
const char kInvalid[] = "die Adresse ist keine gültige URL";
const char kScheme[] = "nur http und https sind erlaubt";

}  // namespace

std::string FromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return {};
    if (a == "--endpoint" && i + 1 < args.size()) return args[i + 1];
    // 11 is the length of "--endpoint=". An empty remainder still ends the scan, so later options
    // are not considered.
    if (StartsWith(a, "--endpoint=")) return a.substr(11);
  }
  return {};
}

std::string SchemeFor(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view split;
  if (SplitHostPort(host_port, &split)) host = split;
  std::string h = ToLowerAscii(host);
  while (!h.empty() && h.front() == '[') h.erase(0, 1);
  while (!h.empty() && h.back() == ']') h.pop_back();
  if (h == "localhost" || h == "127.0.0.1" || h == "::1") return "http";
  return "https";
}

Result<std::string> Normalize(std::string_view input) {
  std::string text = Trim(input);
  if (text.empty()) return Error(kMissing);
  if (text.find_first_of(" \t\r\n") != std::string::npos) return Error(kSpaces);
  if (text.find("://") == std::string::npos) {
    // For "localhost:3000/app" the head is "localhost:3000", which gives http; without a slash the
    // whole text is the head.
    std::string_view head = std::string_view(text).substr(0, text.find('/'));
    text = SchemeFor(head) + "://" + text;
  }

  // The URL library has rules of its own for some schemes (it refuses a file address with a
  // host), so any other scheme is parsed as a generic one: what counts is whether it has a host.
  size_t sep = text.find("://");
  std::string scheme = ToLowerAscii(std::string_view(text).substr(0, sep));
  bool web = scheme == "http" || scheme == "https";
  if (!web && !IsSchemeName(scheme)) return Error(kInvalid);
  // The library reads "scheme:///x" as the host "x"; without an authority there is no host.
  std::string_view authority = std::string_view(text).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return Error(kInvalid);
  std::string parsed = web ? text : "x-kolm-other" + text.substr(sep);

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error(kInvalid);
  // Keep the path exactly as written: no dot-segment removal, no re-encoding.
  if (curl_url_set(u.get(), CURLUPART_URL, parsed.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return Error(kInvalid);
  std::string host = Part(u.get(), CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error(kInvalid);
  std::string port = Part(u.get(), CURLUPART_PORT);
  for (char c : port)
    if (c < '0' || c > '9') return Error(kInvalid);

  // Refused only now, so that another scheme with a host gets the scheme message and one without a
  // host gets the URL message.
  if (!web) return Error(kScheme);

  host = ToLowerAscii(host);
  // Only the scheme's own default port is dropped: https loses 443, while http keeps it.
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  // A colon marks IPv6, and the brackets must be back before the port is appended, or the two
  // would run together.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (!port.empty()) host += ":" + port;

  std::string path = Part(u.get(), CURLUPART_PATH);
  if (path == "/") path.clear();
  std::string query = Part(u.get(), CURLUPART_QUERY);

  std::string out = scheme + "://" + host + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string ProcessEndpoint(const std::vector<std::string>& own_args) {
  std::string candidate = FromArgs(own_args);
  // A candidate with visible text is returned as typed, outer spaces included; a blank one falls
  // through to the environment, whose value is trimmed.
  if (!IsBlank(candidate)) return candidate;
  const char* env = std::getenv("KOLM_OPEN_URL");
  return env ? Trim(env) : std::string();
}

}  // namespace kolm::shell
