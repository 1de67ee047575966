// MCP through the hub's gateway: a long-lived event-stream GET carries the hub's requests, and
// every message back is one POST. Reconnects with growing pauses until stopped.
#pragma once

#include <chrono>
#include <string>

#include "tool/mcp/mcp_server.h"
#include "tool/stop.h"

namespace kolm::mcp {

struct GatewayOptions {
  std::string hub_url;  // the instance address, without trailing "/"
  std::string api_key;
  std::string path = "/api/mcp";
  std::string name;        // sent as "name" in hub/register
  std::string server_key;  // sent as "serverKey"
  std::string ready_line;  // said on standard error once the hub took the first register
  std::chrono::milliseconds min_pause{1000};
  std::chrono::milliseconds max_pause{30000};
  std::chrono::milliseconds open_timeout{15000};
};

// Serves until a stop is requested (returns 0) or the hub refuses the key with 401 or 403
// (returns 2 after one line on standard error). Never prints the key.
int RunGateway(const GatewayOptions& options, McpServer& server, tool::StopToken& stop);

// The pause before reconnect attempt n (0 for the first after a working stream): min * 2^n, at
// most max, shortened at random by up to a fifth so that many clients do not come back at once.
std::chrono::milliseconds ReconnectPause(const GatewayOptions& options, int attempt, double random01);

}  // namespace kolm::mcp
