// The browser extension's installation status, derived afresh from the files on disk.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace kolm::local {

struct ExtensionStatus {
  std::string version, endpoint, id, path, state, label, detail;
  std::vector<std::string> browsers;
};

ExtensionStatus ExtensionStatusFor(const std::string& endpoint);

// {version, endpoint, id, path, state, label, detail, browsers (null when none)} in this order.
OrderedJson ExtensionStatusJson(const ExtensionStatus& s);

}  // namespace kolm::local
