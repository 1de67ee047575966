// Arbitrary frames from a peer: the stream table must refuse or apply them, never crash.
#include <cstddef>
#include <cstdint>

#include "tool/tunnel/mux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolm::tunnel;
  boost::asio::io_context ioc;
  auto mux = std::make_shared<Mux>(ioc.get_executor(), false, [](Buffer) {},
                                   [](uint32_t) {});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The input is a sequence of frames, each prefixed by one length byte.
  while (!in.empty()) {
    size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
    if (!mux->OnMessage(in.substr(1, n))) break;
    in.remove_prefix(n + 1);
  }
  mux->CloseAll();
  ioc.poll();
  return 0;
}
