// The browser extension's installation status, derived afresh from the files on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace kolm::local {

struct ExtensionStatus {
  std::string version, endpoint, id, path, state, label, detail;
  std::vector<std::string> browsers;
};

ExtensionStatus ExtensionStatusFor(const std::string& endpoint);
// Changes whenever a file that ExtensionStatusFor reads changes (the state snapshot's cache
// compares it on every request: stat calls only).
uint64_t ExtensionStatusVersion();

// {version, endpoint, id, path, state, label, detail, browsers (null when none)} in this order.
OrderedJson ExtensionStatusJson(const ExtensionStatus& s);

}  // namespace kolm::local
