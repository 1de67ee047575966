// Tunnels: saved definitions run as children of the companion tool, several at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "local/tools/tools_state.h"
#include "local/tools/cli_locator.h"
#include "local/tools/process.h"

namespace kolm::local {

// The tool's arguments for one definition.
Result<std::vector<std::string>> TunnelCommand(const TunnelConfig& t);

// Saves the definition and starts its child with the given hub address and key (or the saved
// ones when the key is blank).
Status StartTunnel(StateOwner& d, TunnelConfig t, const CliSearch& search = DefaultCliSearch());
// Forgets the saved definition (its key leaves the credential store with the next write) and
// stops its child. Unknown ids fail; a failed write puts the definition back and fails.
Status RemoveTunnel(StateOwner& d, const std::string& id);
// Sends the terminate signal to the tunnel's child; unknown ids and ended tunnels are ignored.
void StopTunnel(StateOwner& d, const std::string& id);
// Waits for the child's end and records it, unless the tunnel has been restarted meanwhile.
void WaitTunnel(StateOwner& d, const std::string& id, const std::shared_ptr<CommandProc>& proc);

// One object per saved definition, in list order; the caller holds d.mu.
OrderedJson TunnelSnapshotsLocked(const StateOwner& d);

// The first whitespace-separated word starting with "https://", trailing "." and "," removed.
std::string FirstURL(std::string_view log);

}  // namespace kolm::local
