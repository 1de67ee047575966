/*
 * Makes one blocking HTTP or HTTPS request through libcurl and reports either an answer, an
 * unusable address or a transport error. The address is parsed and its scheme checked before a
 * transfer handle exists, so a bad one costs no network traffic. During the transfer libcurl calls
 * back on the same thread, filling the answer's headers and its size-limited body. The status is
 * read only after the transfer counts as successful, so it stays 0 on failure. The status-only GET
 * is the same request with a body limit of zero.
 */
#include "db/http_health.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace kolm::db {

namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool* cut;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Runs once per header line: "Content-Type: text/html\r\n" is kept as "content-type" and
// "text/html", while a status line without a colon is skipped. Repeated names stay separate
// entries, in order of arrival.
size_t KeepHeader(char* data, size_t size, size_t n, void* p) {
  auto* h = static_cast<HeaderList*>(p);
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.pop_back();
    h->emplace_back(std::move(name), std::move(value));
  }
  // Any other count would make libcurl abort the transfer, so skipped lines report their full size
  // too.
  return size * n;
}

}  // namespace

HttpAnswer HttpFetch(const std::string& method, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, size_t max_body, Deadline d) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer out;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    out.bad_address = true;
    return out;
  }
  std::string sch = scheme;
  curl_free(scheme);
  if (sch != "http" && sch != "https") {
    out.bad_address = true;
    return out;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.error = "out of memory";
    return out;
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
  char err[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps only the pointer, so body must live until the transfer ends; the explicit size
    // lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads 0 as no time limit, so a deadline already passed becomes 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1, RemainingMs(d))));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  Sink sink{&out.body, max_body, &out.body_cut};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* p) -> size_t {
        auto* s = static_cast<Sink*>(p);
        size_t len = size * n;
        // With max 10 and 8 bytes held, room is 2: a chunk of 5 adds 2 and marks the cut, a chunk
        // of 2 fits exactly and does not.
        size_t room = s->max - std::min(s->max, s->body->size());
        if (len > room) {
          s->body->append(data, room);
          *s->cut = true;
          return 0;  // ends the transfer: the rest is not wanted
        }
        s->body->append(data, len);
        return len;
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &KeepHeader);
  CURLcode rc = curl_easy_perform(c);
  // A write error with body_cut set is our own stop at the limit, so the answer still counts.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && out.body_cut)) {
    if (rc == CURLE_URL_MALFORMAT) {
      out.bad_address = true;
    } else {
      out.error = err[0] ? err : curl_easy_strerror(rc);
    }
    return out;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  out.status = static_cast<int>(code);
  return out;
}

HttpStatus HttpGetStatus(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         Deadline d) {
  // Only the status is wanted: the transfer ends at the first byte of the body.
  HttpAnswer a = HttpFetch("GET", url, headers, "", 0, d);
  return {.bad_address = a.bad_address, .status = a.status, .error = std::move(a.error)};
}

}  // namespace kolm::db
