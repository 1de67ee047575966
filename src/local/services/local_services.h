// The local services put together: the server with every subsystem's routes, snapshot parts and
// start-up steps registered. The one place that knows all subsystems.
#pragma once

#include <memory>

#include "base/embedded.h"
#include "base/error.h"
#include "local/server/server.h"
#include "local/state/credential_store.h"

namespace kolm::local {

// Starts the server (not serving yet) and registers every subsystem with it.
Result<std::unique_ptr<Server>> StartLocalServices(const EmbeddedTree* pages,
                                                   StateOwner::ChangeHook on_change,
                                                   std::shared_ptr<CredentialStore> secrets);

}  // namespace kolm::local
