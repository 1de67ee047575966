/*
 * Fetches one URL with libcurl and reduces the outcome to an unusable address, a transport error
 * or an HTTP status. The address is parsed and its scheme checked first, so a bad one fails before
 * any connection. The same parsed form then drives the request. Redirects are not followed, so a
 * 302 is reported as 302.
 */
#include "local/db/drivers/http_health.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kolm::db {

HttpStatus HttpGetStatus(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         Deadline d) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpStatus out;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    out.bad_address = true;
    return out;
  }
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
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
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no limit, so an expired deadline becomes 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1, RemainingMs(d))));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // Returning the full size discards the chunk; a smaller count would abort the transfer, and
  // without a callback libcurl writes to stdout.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_URL_MALFORMAT) {
      out.bad_address = true;
    } else {
      // The buffer can stay empty on failure, so the generic text for the code steps in.
      out.error = err[0] ? err : curl_easy_strerror(rc);
    }
    return out;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  out.status = static_cast<int>(code);
  return out;
}

}  // namespace kolm::db
