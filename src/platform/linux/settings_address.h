// Where a running agent leaves its settings address for the user's other programs (a second
// shell, scripts, `kolm-desktop --settings-url`): $XDG_RUNTIME_DIR/kolm-desktop/settings-url.
#pragma once

#include <string>

#include "base/error.h"

namespace kolm::platform {

// The file's path; an error when XDG_RUNTIME_DIR is not an absolute path.
Result<std::string> SettingsAddressPath();
// Writes the address (mode 0600, in a folder of mode 0700), replacing what an earlier agent left.
Status PublishSettingsAddress(const std::string& url);
// Removes the file if it still holds this address: another agent's stays.
void WithdrawSettingsAddress(const std::string& url);
// The address of the agent that runs now: the file's, when something still listens on its
// port. Otherwise why no agent runs ("es läuft kein Agent: ...").
Result<std::string> RunningSettingsAddress();

}  // namespace kolm::platform
