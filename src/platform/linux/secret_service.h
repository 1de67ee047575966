// The Secret Service side of the credential store (libsecret and GLib), linked or, in the desktop
// program, in a module of its own that is loaded only when a session bus is there.
#pragma once

#include <memory>

#include "local/state/credential_store.h"

namespace kolm::platform {

// With a session bus: the Secret Service store, or why the service cannot be used (it does not
// answer, or its module is missing). A store that fails later returns that failure.
Result<std::shared_ptr<local::CredentialStore>> OpenSecretService();

}  // namespace kolm::platform
