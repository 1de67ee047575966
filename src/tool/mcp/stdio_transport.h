// MCP over standard input and output: one JSON-RPC message per line.
#pragma once

#include "tool/mcp/mcp_server.h"
#include "tool/stop.h"

namespace kolm::mcp {

// Serves until the input ends or a stop is requested; either cancels the running calls.
// Returns the exit status: 0.
int RunStdio(McpServer& server, tool::StopToken& stop, int in_fd = 0, int out_fd = 1);

}  // namespace kolm::mcp
