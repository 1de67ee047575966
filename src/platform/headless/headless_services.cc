#include "platform/headless/headless_services.h"

#include "platform/linux/autostart.h"
#include "platform/linux/cookie_jar.h"
#include "platform/linux/secret_store.h"

namespace kolm::platform {

PlatformServices HeadlessServices(const std::string& cookie_jar) {
  PlatformServices s;
  s.open_secrets = OpenSecretStore;
  // Without a window nothing is registered, but the badge still tells what is there.
  s.login_item_present = AutostartPresent;
  s.login_item_version = AutostartVersion;
  if (!cookie_jar.empty()) {
    s.cookies = [cookie_jar](const CookieTarget& target) {
      return CookieHeaderFromJar(cookie_jar, target.host, target.secure);
    };
  }
  return s;
}

}  // namespace kolm::platform
