#include "shell/presets.h"

#include "shell/endpoint.h"

namespace kolm::shell {
namespace {

// A preset that does not normalise is a build mistake; it is shown as configured.
std::string Normalized(const char* address) {
  auto n = Normalize(address);
  return n.ok() ? n.value() : std::string(address);
}

}  // namespace

std::vector<Preset> Presets() {
  return {
      {"Produktion", Normalized(KOLM_PRESET_PRODUCTION)},
      {"Beta", Normalized(KOLM_PRESET_BETA)},
      {"Entwicklung", Normalized(KOLM_PRESET_DEVELOPMENT)},
  };
}

Json PresetsJson() {
  Json list = Json::array();
  for (const auto& p : Presets()) list.push_back({{"label", p.label}, {"url", p.url}});
  return list;
}

}  // namespace kolm::shell
