// A file's whole text for a test's checks; empty when it cannot be read.
#pragma once

#include <string>

#include "base/files.h"

namespace kolm::testing {

inline std::string FileText(const std::string& path) {
  auto read = ReadWholeFile(path);
  return read.ok() ? read->contents : std::string();
}

}  // namespace kolm::testing
