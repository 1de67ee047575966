// The sandbox: at most one long-running child of the companion tool.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "local/tools/tools_state.h"
#include "local/tools/process.h"

namespace kolm::local {

// Saves the settings and starts the sandbox; a blank key means the saved one.
Status StartSandbox(StateOwner& d, const std::string& workspace, const std::string& hub_url,
                    const std::string& api_key, std::string mode);

// Sends the terminate signal to the named child; only "sandbox" is known.
void StopNamed(StateOwner& d, const std::string& name);
// Waits for the named child's end and records it, unless the slot holds a newer child.
void WaitProc(StateOwner& d, const std::string& name, const std::shared_ptr<CommandProc>& proc);

// The snapshot's sandbox member; the caller holds d.mu.
OrderedJson SandboxSnapshotLocked(const StateOwner& d, const std::string& endpoint);

}  // namespace kolm::local
