// Hub answers are outside input: the readers must answer, never crash, and agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/hub/hub_json.h"
#include "local/hub/hub_key.h"
#include "local/hub/spaces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Parsed once for the cross-checks; the readers over bytes parse on their own.
  kolm::Json root = kolm::local::ParseAnswer(bytes);
  auto rows = kolm::local::SpaceRowsJson(root);
  auto json_rows = kolm::local::DigJson(root, {"result", "data", "json"});
  auto plain_rows = kolm::local::DigJson(root, {"result", "data"});
  if (kolm::local::DigValue(bytes, {}).has_value() == root.is_discarded()) std::abort();
  bool any = (json_rows && json_rows->is_array() && !json_rows->empty()) ||
             (plain_rows && plain_rows->is_array() && !plain_rows->empty());
  if (any == rows.empty()) std::abort();
  auto spaces = kolm::local::SpacesFromAnswer(200, bytes);
  if (spaces.ok() && spaces->empty()) std::abort();
  for (const auto& row : kolm::local::DesktopKeyRows(bytes))
    if (row.name != kolm::local::kDesktopKeyName) std::abort();
  (void)kolm::local::HubErrorMessage(root);
  return 0;
}
