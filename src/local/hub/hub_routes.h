// The hub client's part of the local services: /api/spaces, the spaces in the snapshot, and the
// start-up steps that prune old desktop keys and fetch the spaces.
#pragma once

#include <functional>
#include <vector>

#include "local/hub/hub_state.h"
#include "local/server/server.h"

namespace kolm::local {

struct HubDeps {
  // Finds the space of printers restored without one; absent until printers exist.
  std::function<void(const std::vector<SpaceOption>&)> match_printer_spaces;
};

void RegisterHubRoutes(Server& server, HubDeps deps = {});

// Fetches the spaces for the current instance and keeps them; the error leaves the old list.
Status RefreshSpaces(Server& server, const HubDeps& deps);

}  // namespace kolm::local
