// Start at login through the XDG autostart folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kolm::platform {

// ${XDG_CONFIG_HOME:-~/.config}/autostart/kolm-desktop.desktop; fails when no home is known.
Result<std::string> AutostartPath();

// The entry's text for the program at executable (an absolute path).
std::string AutostartEntry(const std::string& executable);

// Whether the program at executable is installed: not inside a source or build tree (a folder
// above it holds CMakeCache.txt, CMakeLists.txt or .git), or KOLM_AUTOSTART=1 says so.
bool InstalledProgram(const std::string& executable);

// Writes the entry (enabled) or deletes it (disabled; a missing file is fine). An entry is
// written only for an installed program: one inside a build tree would be left dead by the next
// clean. Enabling there removes an entry that points at that program and fails with the reason.
Status SetAutostart(bool enabled, const std::string& executable);

// Whether an entry is there now, whoever wrote it, and a version that changes with the file.
bool AutostartPresent();
uint64_t AutostartVersion();

}  // namespace kolm::platform
