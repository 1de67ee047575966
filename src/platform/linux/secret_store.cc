#include "platform/linux/secret_store.h"

#include <cstdlib>

#include "platform/linux/secret_service.h"

namespace kolm::platform {

std::shared_ptr<local::CredentialStore> OpenSecretStore() {
  // GLib would autolaunch a bus through dbus-launch when the address is missing; without one
  // neither GLib nor libsecret is needed at all.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    WarnSecretFallback("keine D-Bus-Sitzung (DBUS_SESSION_BUS_ADDRESS ist nicht gesetzt)");
    return std::make_shared<local::MemoryCredentialStore>();
  }
  return OpenSecretService();
}

}  // namespace kolm::platform
