// The preset instances offered by the chooser; their addresses are build settings.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace kolm::shell {

struct Preset {
  std::string label;
  std::string url;
};

// The instances a build names, in this order, leaving out those it leaves empty: a build without
// them offers none, and the chooser preselects nothing.
std::vector<Preset> PresetsFrom(const char* production, const char* beta, const char* development);
std::vector<Preset> Presets();
// The list as the chooser page receives it: [{"label", "url"}, ...].
Json PresetsJson();

}  // namespace kolm::shell
