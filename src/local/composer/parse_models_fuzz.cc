// The hub's model and assistant lists are read from answers of any shape; none may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "local/composer/hub_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& m : kolm::local::ParseModels(body))
    if (m.id.empty() || m.name.empty()) __builtin_trap();
  (void)kolm::local::AssistantsFrom(body, "space");
  (void)kolm::local::FirstBot(body);
  return 0;
}
