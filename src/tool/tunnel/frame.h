// Frames of the tunnel protocol (docs/tunnel-protocol.md): one binary WebSocket message each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

namespace kolm::tunnel {

enum class FrameType : uint8_t { kOpen = 1, kData = 2, kWindow = 3, kEnd = 4, kReset = 5 };

struct Frame {
  FrameType type;
  uint32_t stream;
  std::string_view payload;  // points into the parsed message
};

inline constexpr size_t kHeaderBytes = 5;
inline constexpr uint32_t kInitialWindow = 8 * 1024 * 1024;  // per stream and direction
inline constexpr size_t kMaxData = 256 * 1024;               // payload of one DATA frame

// One whole message (header and payload). Bulk data is read straight into it and written
// straight from it, so the relay copies nothing itself.
using Buffer = boost::beast::flat_buffer;
// Empty buffers come from a small pool that keeps their memory: large messages then need no
// fresh pages.
Buffer TakeBuffer();
void GiveBack(Buffer b);
std::string_view View(const Buffer& b);
Buffer FrameBuffer(FrameType type, uint32_t stream, std::string_view payload = {});
void PutHeader(char* at, FrameType type, uint32_t stream);

std::string EncodeFrame(FrameType type, uint32_t stream, std::string_view payload = {});
std::string EncodeWindow(uint32_t stream, uint32_t increment);
// Empty when the message is no valid frame (too short, unknown type, WINDOW without 4 bytes).
std::optional<Frame> DecodeFrame(std::string_view message);
uint32_t WindowIncrement(const Frame& f);

// The head of a masked client frame: FIN, opcode, length and masking key.
struct MaskedHead {
  std::array<unsigned char, 14> bytes;
  size_t size = 0;
};

// Frames a binary message as a client must and masks it where it lies. Beast's own path copies
// every message into its mask buffer on the thread of the connection and writes it in 64 KiB
// pieces; this way the masking runs on the sender's thread and the frame leaves in one write.
MaskedHead MaskBinary(Buffer& message, uint32_t key);

}  // namespace kolm::tunnel
