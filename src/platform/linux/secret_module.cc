// The entry of the module libkolm_secrets.so.
#include "platform/linux/secret_service.h"

extern "C" __attribute__((visibility("default"))) void kolm_open_secret_service(
    std::shared_ptr<kolm::local::CredentialStore>* out) {
  *out = kolm::platform::OpenSecretService();
}
