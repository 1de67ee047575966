// The entry of the module libkolm_secrets.so: the store, or why there is none.
#include "platform/linux/secret_service.h"

extern "C" __attribute__((visibility("default"))) void kolm_open_secret_service(
    std::shared_ptr<kolm::local::CredentialStore>* out, std::string* error) {
  auto opened = kolm::platform::OpenSecretService();
  if (opened.ok())
    *out = *opened;
  else
    *error = opened.error().message();
}
