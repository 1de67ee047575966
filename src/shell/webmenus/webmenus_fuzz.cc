// Page-sent menu descriptions and shortcuts: any input must give a result or a message, and an
// accepted result must pass the check again unchanged.
#include <cstdint>
#include <string>

#include "shell/webmenus/accelerator.h"
#include "shell/webmenus/menus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto menus = kolm::shell::ParseWebMenus(text);
  if (menus.ok() && !menus->empty()) {
    auto again = kolm::shell::ValidateMenus(menus.value());
    if (!again.ok() || again.value() != menus.value()) __builtin_trap();
    (void)kolm::shell::SummarizeMenus(menus.value()).dump();
  }
  return 0;
}
