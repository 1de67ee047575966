// Any hub answer goes through the stream reader: it must never crash, and where the network cuts
// the answer must not change what it reads, nor may the shortcut for flat events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/composer/chat_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  kolm::local::ChatAnswer whole = kolm::local::ExtractChat(body);
  if (size == 0) return 0;
  kolm::local::ChatStreamReader r;
  size_t cut = data[0] % size;
  r.Feed(body.substr(0, cut));
  (void)r.Peek();
  r.Feed(body.substr(cut));
  kolm::local::ChatAnswer split = r.Finish();
  if (split.text != whole.text || split.model != whole.model || split.parts != whole.parts)
    std::abort();
  kolm::local::ChatStreamReader full(false);
  full.Feed(body);
  kolm::local::ChatAnswer slow = full.Finish();
  if (slow.text != whole.text || slow.model != whole.model || slow.parts != whole.parts)
    std::abort();
  return 0;
}
