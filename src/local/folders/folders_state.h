// Run-time fields of the watched folders; guarded by StateOwner::mu.
#pragma once

#include <map>
#include <unordered_map>
#include <string>

#include "local/folders/saved_folders.h"
#include "local/state/state_owner.h"

namespace kolm::local {

struct FoldersState {
  // folder id -> file path -> mark (a signature, or "pending:" and a signature)
  std::map<std::string, std::unordered_map<std::string, std::string>> seen;
  bool watching = false;
};

inline FoldersState& FoldersOf(StateOwner& d) { return d.Part<FoldersState>(); }
inline const FoldersState& FoldersOf(const StateOwner& d) { return d.Part<FoldersState>(); }

}  // namespace kolm::local
