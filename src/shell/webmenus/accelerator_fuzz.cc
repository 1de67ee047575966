// Shortcut texts: a canonical form must normalise to itself and show a label.
#include <cstdint>
#include <string>

#include "shell/webmenus/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto canonical = kolm::shell::NormalizeAccelerator(text);
  if (canonical.ok()) {
    auto again = kolm::shell::NormalizeAccelerator(canonical.value());
    if (!again.ok() || again.value() != canonical.value()) __builtin_trap();
    if (kolm::shell::AcceleratorLabel(canonical.value()).empty()) __builtin_trap();
  }
  (void)kolm::shell::Quote(text);
  (void)kolm::shell::CleanText(text, 64, false);
  return 0;
}
