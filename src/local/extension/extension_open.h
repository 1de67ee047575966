// Shows the extension folder in the user's file manager.
#pragma once

#include "base/error.h"
#include "local/extension/extension_install.h"

namespace kolm::local {

Status OpenExtensionFolder(const InstallerEnv& env);

}  // namespace kolm::local
