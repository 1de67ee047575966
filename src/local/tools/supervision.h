// The waiters of the tool's children, and the end of them all when the application ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/json.h"
#include "local/tools/tools_state.h"
#include "local/tools/process.h"

namespace kolm::local {

// Why a start fails once the application has begun to end.
inline constexpr char kEndingMessage[] = "die Anwendung wird beendet";

// The status triple of a child's slot: running, ended with an error text, or not started.
void PutChildStatus(OrderedJson& j, bool running, const std::string& running_detail,
                    const std::string& err);

// Runs wait (which blocks until the child has ended and records the end under d.mu) on a
// background task in ToolsOf(d).waiters. The caller holds d.mu. On failure wait never runs: the
// caller must not leave the child unwatched.
Status StartWaiterLocked(StateOwner& d, std::function<void()> wait);

// Ends the other subsystems' children that end with these (ToolsState::also_ending: the
// database connectors, killed at once), stops every running tunnel and the sandbox with the
// terminate signal, kills those still running after the grace period, and returns once all of
// them have ended and every waiter has recorded its end. Nothing starts afterwards. Called when
// the application ends.
void StopAllChildren(StateOwner& d, std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace kolm::local
