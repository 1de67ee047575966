// The credential store backed by the Secret Service (libsecret), with a memory fallback.
#pragma once

#include <memory>

#include "local/state/credential_store.h"

namespace kolm::platform {

// Items of the schema "app.kolm.Desktop.Secret" with the string attributes "kind" and "id".
// When the Secret Service cannot be reached at open, or a store fails later, secrets stay in
// memory for the rest of the run and one warning line goes to standard error (once per process).
// Without a session bus address the service is not tried at all, so nothing blocks and no bus is
// launched.
std::shared_ptr<local::CredentialStore> OpenSecretStore();

}  // namespace kolm::platform
