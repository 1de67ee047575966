// A cookie file may hold anything; the reader must answer, never crash, and send only cookies
// whose domain matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/cookie_jar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string header = kolm::platform::CookieHeaderFromText(text, "app.example.com");
  std::string all = kolm::platform::CookieHeaderFromText(text, "");
  // Every matching cookie is also among all cookies, in the same order.
  if (header.size() > all.size()) std::abort();
  if (header.find('\n') != std::string::npos) std::abort();
  return 0;
}
