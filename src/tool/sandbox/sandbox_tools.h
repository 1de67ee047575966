// The "sandbox" tool server: commands and Python confined by bubblewrap to a read-only system
// and one writable workspace.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tool/mcp/mcp_server.h"
#include "tool/sandbox/workspace_files.h"

namespace kolm::sandbox {

// Where the workspace appears inside the sandbox.
inline constexpr const char* kInsideWorkspace = "/workspace";

struct SandboxConfig {
  std::string bwrap;      // path of the bwrap program
  std::string workspace;  // the host folder that becomes the only writable place
  bool python_safe = false;  // run_python only, and no network
  std::chrono::seconds default_timeout{30};
  std::chrono::seconds max_timeout{120};
  size_t output_cap = 256 * 1024;
  size_t max_file_bytes = 8 << 20;
};

// bwrap from PATH, or the German refusal.
Result<std::string> FindBwrap();
// Runs "true" in the very confinement the tools use, so a bwrap that cannot work here (no user
// namespaces, no permission) is found at start and not at the first call.
Status ProbeSandbox(const SandboxConfig& config);
// The full command line: bwrap, its options, then the command to run inside.
std::vector<std::string> BwrapCommand(const SandboxConfig& config, const std::vector<std::string>& inner);

std::vector<mcp::Tool> SandboxTools(const SandboxConfig& config, std::shared_ptr<WorkspaceFiles> files);

}  // namespace kolm::sandbox
