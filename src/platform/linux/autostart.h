// Start at login through the XDG autostart folder.
#pragma once

#include <string>

#include "base/error.h"

namespace kolm::platform {

// ${XDG_CONFIG_HOME:-~/.config}/autostart/kolm-desktop.desktop; fails when no home is known.
Result<std::string> AutostartPath();

// The entry's text for the program at executable (an absolute path).
std::string AutostartEntry(const std::string& executable);

// Writes the entry (enabled) or deletes it (disabled; a missing file is fine).
Status SetAutostart(bool enabled, const std::string& executable);

}  // namespace kolm::platform
