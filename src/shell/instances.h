// The saved instance list: add, remove, switch, and the sidebar flag.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/desktop_file.h"

namespace kolm::shell {

// The record as the file holds it, read under the desktop-file lock.
Result<InstanceConfig> InstanceState();

// Applies "add", "remove", "switch" or "sidebar" and writes the file, also when nothing changed.
Result<InstanceConfig> UpdateInstances(const std::string& action, const std::string& address,
                                       bool enabled);

}  // namespace kolm::shell
