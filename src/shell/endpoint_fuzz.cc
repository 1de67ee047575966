// Any text typed into the chooser goes through Normalize; it must answer, never crash, and a
// success must be an http(s) address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kolm::shell::Normalize(text);
  if (r.ok() && r->rfind("http://", 0) != 0 && r->rfind("https://", 0) != 0) std::abort();
  return 0;
}
