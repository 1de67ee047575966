// The credential store: the Secret Service (libsecret), else a file of the user's own.
#pragma once

#include <memory>

#include "local/state/credential_store.h"

namespace kolm::platform {

// Items of the schema "app.kolm.Desktop.Secret" with the string attributes "kind" and "id".
// When the Secret Service cannot be reached at open, or a store fails later, secrets go to the
// file of FileCredentialStore ($XDG_STATE_HOME/Kolm/secrets.json, 0600 in a 0700 folder), which
// lookups also read first, so the next run finds them; one line on standard error says so (once
// per process). Where not even that file can be written, they stay in memory for the run, said
// once as well. Without a session bus address the service is not tried at all, so nothing
// blocks and no bus is launched.
std::shared_ptr<local::CredentialStore> OpenSecretStore();

// The layers themselves, for tests: service may be null (no Secret Service), file_path empty
// (no home folder known).
std::shared_ptr<local::CredentialStore> LayeredSecretStore(
    std::shared_ptr<local::CredentialStore> service, const std::string& file_path);

}  // namespace kolm::platform
