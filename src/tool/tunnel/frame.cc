#include "tool/tunnel/frame.h"

namespace kolm::tunnel {

namespace {

void PutU32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint32_t GetU32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

}  // namespace

std::string EncodeFrame(FrameType type, uint32_t stream, std::string_view payload) {
  std::string s;
  s.reserve(kHeaderBytes + payload.size());
  s.push_back(static_cast<char>(type));
  PutU32(s, stream);
  s.append(payload);
  return s;
}

std::string EncodeWindow(uint32_t stream, uint32_t increment) {
  std::string p;
  PutU32(p, increment);
  return EncodeFrame(FrameType::kWindow, stream, p);
}

std::optional<Frame> DecodeFrame(std::string_view m) {
  if (m.size() < kHeaderBytes) return std::nullopt;
  auto t = static_cast<uint8_t>(m[0]);
  if (t < 1 || t > 5) return std::nullopt;
  Frame f{static_cast<FrameType>(t), GetU32(m.substr(1)), m.substr(kHeaderBytes)};
  if (f.type == FrameType::kWindow && f.payload.size() != 4) return std::nullopt;
  if (f.type != FrameType::kData && f.type != FrameType::kWindow && !f.payload.empty()) return std::nullopt;
  if (f.type == FrameType::kData && f.payload.size() > kMaxData) return std::nullopt;
  return f;
}

uint32_t WindowIncrement(const Frame& f) { return GetU32(f.payload); }

}  // namespace kolm::tunnel
