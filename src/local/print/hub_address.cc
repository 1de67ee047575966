/*
 * Takes the host out of an instance address with libcurl's URL parser and asks the state owner's
 * cookie source for that host's cookies.
 */
#include "local/print/hub_address.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace kolm::local {

Result<std::string> AddressHost(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return Error("die Adresse ist ungültig");
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK)
    return Error("die Adresse ist ungültig");
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
    return Error("die Adresse ist ungültig");
  // The string belongs to libcurl, so it is copied before being released.
  std::string out = host;
  curl_free(host);
  return out;
}

std::string CookieHeader(const StateOwner& d, const std::string& address) {
  if (!d.cookies() || address.empty()) return "";
  auto host = AddressHost(address);
  if (!host.ok()) return "";
  // Cookies marked Secure go only to an https hub.
  std::string_view a = TrimView(address);
  bool plain = a.size() >= 7 && EqualFold(a.substr(0, 7), "http://");
  return d.cookies()(CookieTarget(host.value(), !plain));
}

}  // namespace kolm::local
