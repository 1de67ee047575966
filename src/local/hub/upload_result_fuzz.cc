// The hub's answer to an upload is outside input: any bytes must give a verdict, the same one
// whether they come whole or in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/hub/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  kolm::Status whole = kolm::local::ReadUploadResult(answer);
  // The first byte picks the piece size.
  size_t step = size ? static_cast<size_t>(data[0]) % 17 + 1 : 1;
  kolm::local::UploadResultReader r;
  for (size_t i = 0; i < size; i += step)
    if (!r.Feed(answer.substr(i, step))) break;
  if (r.Finish().message() != whole.message()) std::abort();
  return 0;
}
