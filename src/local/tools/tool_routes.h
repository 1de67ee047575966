// The tunnel and sandbox routes and their members of the state snapshot.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "local/server/server.h"

namespace kolm::local {

struct ToolDeps {
  // Fills the current instance address and the application's hub key, creating the key on the
  // hub when there is none yet.
  std::function<Status(std::string* hub_url, std::string* api_key)> apply_hub;
};

// /api/tunnel/start, /api/tunnel/stop, /api/sandbox/start, /api/sandbox/stop and the snapshot's
// "tunnels" and "sandbox" members. Before Serve.
void RegisterToolRoutes(Server& server, ToolDeps deps);

}  // namespace kolm::local
