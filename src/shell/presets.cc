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

std::vector<Preset> PresetsFrom(const char* production, const char* beta, const char* development) {
  std::vector<Preset> out;
  for (const auto& [label, address] : {std::pair{"Produktion", production}, std::pair{"Beta", beta},
                                       std::pair{"Entwicklung", development}}) {
    if (address && *address) out.push_back({label, Normalized(address)});
  }
  return out;
}

std::vector<Preset> Presets() {
  return PresetsFrom(KOLM_PRESET_PRODUCTION, KOLM_PRESET_BETA, KOLM_PRESET_DEVELOPMENT);
}

Json PresetsJson() {
  Json list = Json::array();
  for (const auto& p : Presets()) list.push_back({{"label", p.label}, {"url", p.url}});
  return list;
}

}  // namespace kolm::shell
