// Run-time state of the companion tool's children, tunnels and the sandbox: the tools module's
// part of the state owner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "local/state/state_owner.h"
#include "local/tools/saved_tools.h"

namespace kolm::local {

class CommandProc;

// A started tunnel: its process while it runs, the error text of its last unclean end and what
// the ended child wrote (already bounded by its log).
struct LiveTunnel {
  std::shared_ptr<CommandProc> proc;
  std::string err;
  std::string last_log;
};

struct ToolsState {
  // By definition id; entries stay for the whole run.
  std::map<std::string, LiveTunnel> tunnels;
  std::shared_ptr<CommandProc> sandbox;
  std::string sandbox_err;
  std::string sandbox_last_log;
  // Waiters that have not yet recorded their child's end.
  TaskGroup waiters;
  // Children of other subsystems that end with these (the databases' connectors). Each entry
  // is called under the lock when the application ends and gives what kills its children at
  // once and what waits for their end.
  struct Ending {
    std::function<void()> kill, wait;
  };
  std::vector<std::function<Ending()>> also_ending;
  // Set once the application ends; nothing starts afterwards.
  bool ending = false;
};

inline ToolsState& ToolsOf(StateOwner& d) { return d.Part<ToolsState>(); }
inline const ToolsState& ToolsOf(const StateOwner& d) { return d.Part<ToolsState>(); }

}  // namespace kolm::local
