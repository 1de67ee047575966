// Frames of the tunnel protocol (docs/tunnel-protocol.md): one binary WebSocket message each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolm::tunnel {

enum class FrameType : uint8_t { kOpen = 1, kData = 2, kWindow = 3, kEnd = 4, kReset = 5 };

struct Frame {
  FrameType type;
  uint32_t stream;
  std::string_view payload;  // points into the parsed message
};

inline constexpr size_t kHeaderBytes = 5;
inline constexpr uint32_t kInitialWindow = 1024 * 1024;  // per stream and direction
inline constexpr size_t kMaxData = 128 * 1024;          // payload of one DATA frame

std::string EncodeFrame(FrameType type, uint32_t stream, std::string_view payload = {});
std::string EncodeWindow(uint32_t stream, uint32_t increment);
// Empty when the message is no valid frame (too short, unknown type, WINDOW without 4 bytes).
std::optional<Frame> DecodeFrame(std::string_view message);
uint32_t WindowIncrement(const Frame& f);

}  // namespace kolm::tunnel
