// What the hub client keeps at run time; plain data guarded by StateOwner::mu.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "local/hub/saved_hub.h"
#include "local/state/state_owner.h"

namespace kolm::local {

// A hub space offered for filing.
struct SpaceOption {
  std::string id, name;
  bool operator==(const SpaceOption&) const = default;
};

struct HubState {
  // The spaces last fetched, in the hub's order; absent until the first successful fetch.
  std::optional<std::vector<SpaceOption>> spaces;
  // True while a pruning run of old desktop keys is under way or has succeeded in this process.
  bool pruned = false;
};

inline HubState& HubOf(StateOwner& d) { return d.Part<HubState>(); }
inline const HubState& HubOf(const StateOwner& d) { return d.Part<HubState>(); }

}  // namespace kolm::local
