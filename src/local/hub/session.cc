#include "local/hub/session.h"

#include "base/text.h"
#include "local/server/server.h"

namespace kolm::local {

std::string CurrentEndpoint(const Server& server) {
  return server.Endpoint();
}

Result<std::string> HttpURL(std::string_view address) {
  std::string url(address);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  std::string_view host = url;
  host.remove_prefix(host.find("://") + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  if (host.empty()) return Error("Die Instanz hat keine Adresse.");
  return std::string(host);
}

bool SameOrigin(std::string_view a, std::string_view b) {
  return EqualFold(WithoutTrailingSlashes(a), WithoutTrailingSlashes(b));
}

Result<CookieTarget> CookieTargetOf(std::string_view address) {
  auto host = HttpURL(address);
  if (!host.ok()) return host.error();
  std::string_view a = TrimView(address);
  bool plain = a.size() >= 7 && EqualFold(a.substr(0, 7), "http://");
  return CookieTarget(std::move(host).value(), !plain);
}

Result<std::string> SessionCookie(std::string_view address, const StateOwner::CookieHook& cookies) {
  if (!cookies) return Error(kSignInFirst);
  auto target = CookieTargetOf(address);
  if (!target.ok()) return target.error();
  std::string value = Trim(cookies(target.value()));
  if (value.empty()) return Error(kSignInFirst);
  return value;
}

std::string QueryPath(std::string_view path, const Json& input) {
  return std::string(path) + "?input=" + FormEscape(DumpCompact(input));
}

}  // namespace kolm::local
