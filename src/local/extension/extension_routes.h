// /api/extension/install, /api/extension/remove and /api/extension/open.
#pragma once

#include "local/extension/extension_install.h"
#include "local/server/server.h"

namespace kolm::local {

// env_for builds the installer's surroundings per request (tests point it at a temporary home).
void RegisterExtensionRoutes(Server& server,
                             std::function<InstallerEnv()> env_for = DefaultInstallerEnv);

}  // namespace kolm::local
