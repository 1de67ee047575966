// OpenSecretService as the desktop program has it: libsecret and GLib come with the module
// libkolm_secrets.so, loaded the first time a store is opened with a session bus.
#include "base/modules.h"
#include "platform/linux/secret_service.h"

namespace kolm::platform {

using OpenEntry = void (*)(std::shared_ptr<local::CredentialStore>*, std::string*);

Result<std::shared_ptr<local::CredentialStore>> OpenSecretService() {
  static const Result<void*> entry =
      LoadModuleEntry("libkolm_secrets.so", "kolm_open_secret_service", "den Schlüsselbund");
  if (!entry.ok()) return entry.error();
  std::shared_ptr<local::CredentialStore> store;
  std::string error;
  reinterpret_cast<OpenEntry>(*entry)(&store, &error);
  if (!store) return Error(error, ErrorCode::kUnavailable);
  return store;
}

}  // namespace kolm::platform
