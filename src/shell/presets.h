// The three preset instances offered by the chooser; their addresses are build settings.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace kolm::shell {

struct Preset {
  std::string label;
  std::string url;
};

std::vector<Preset> Presets();
// The list as the chooser page receives it: [{"label", "url"}, ...].
Json PresetsJson();

}  // namespace kolm::shell
