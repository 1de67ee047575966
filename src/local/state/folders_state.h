// Run-time fields of the watched folders; guarded by StateOwner::mu.
#pragma once

#include <map>
#include <unordered_map>
#include <string>

namespace kolm::local {

struct FoldersState {
  // folder id -> file path -> mark (a signature, or "pending:" and a signature)
  std::map<std::string, std::unordered_map<std::string, std::string>> seen;
  bool watching = false;
};

}  // namespace kolm::local
