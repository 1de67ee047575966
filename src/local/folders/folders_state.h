// Run-time fields of the watched folders; guarded by StateOwner::mu.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "local/folders/saved_folders.h"
#include "local/state/state_owner.h"

namespace kolm::local {

struct FoldersState {
  // folder id -> file path -> mark (a signature, or "pending:" and a signature)
  std::map<std::string, std::unordered_map<std::string, std::string>> seen;
  // Bumped with every change of seen, so a scan can trust what it found in seen before.
  uint64_t marks_version = 0;
  bool watching = false;
};

inline FoldersState& FoldersOf(StateOwner& d) {
  return d.Part<FoldersState>();
}
inline const FoldersState& FoldersOf(const StateOwner& d) {
  return d.Part<FoldersState>();
}

}  // namespace kolm::local
