/*
 * Turns tunnel frames into bytes and back: a type byte, the stream id as four big-endian bytes,
 * then the payload. Frames are built either as strings or in pooled Beast buffers, with the same
 * layout. DecodeFrame checks a message before its fields are used, and WindowIncrement relies on
 * that check. MaskBinary comes last, since a masked buffer no longer holds a readable frame. The
 * mutex-guarded pool is the only state shared between threads here.
 */
#include "tool/tunnel/frame.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace kolm::tunnel {

namespace {

void PutU32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint32_t GetU32(std::string_view s) {
  uint32_t v = 0;
  // The unsigned cast stops a byte such as 0xFF from being sign-extended over the bits already
  // read.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// Enough for the messages in flight on the busy streams. Shared by the threads: buffers filled
// by the local side come back from the link's.
constexpr size_t kPoolSize = 32;

struct Pool {
  std::mutex mu;
  std::vector<Buffer> free;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: threads may still give back at exit
  return *pool;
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
  // The length check above leaves at least four bytes after the type, so GetU32 stays in range.
  // The payload is a view, so the message must outlive the frame.
  Frame f{static_cast<FrameType>(t), GetU32(m.substr(1)), m.substr(kHeaderBytes)};
  if (f.type == FrameType::kWindow && f.payload.size() != 4) return std::nullopt;
  if (f.type != FrameType::kData && f.type != FrameType::kWindow && !f.payload.empty()) return std::nullopt;
  if (f.type == FrameType::kData && f.payload.size() > kMaxData) return std::nullopt;
  return f;
}

Buffer TakeBuffer() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  if (pool.free.empty()) return Buffer();
  Buffer b = std::move(pool.free.back());
  pool.free.pop_back();
  return b;
}

void GiveBack(Buffer b) {
  // A buffer above 524298 bytes is freed instead, so that the pool does not hold on to outsized
  // memory.
  if (b.capacity() > 2 * (kMaxData + kHeaderBytes)) return;
  b.clear();
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  if (pool.free.size() < kPoolSize) pool.free.push_back(std::move(b));
}

std::string_view View(const Buffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

void PutHeader(char* at, FrameType type, uint32_t stream) {
  at[0] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) at[1 + i] = static_cast<char>((stream >> (24 - 8 * i)) & 0xFF);
}

Buffer FrameBuffer(FrameType type, uint32_t stream, std::string_view payload) {
  Buffer b = TakeBuffer();
  auto* p = static_cast<char*>(b.prepare(kHeaderBytes + payload.size()).data());
  PutHeader(p, type, stream);
  if (!payload.empty()) std::memcpy(p + kHeaderBytes, payload.data(), payload.size());
  b.commit(kHeaderBytes + payload.size());
  return b;
}

// Needs a WINDOW frame from DecodeFrame, which guarantees the four payload bytes read here.
uint32_t WindowIncrement(const Frame& f) { return GetU32(f.payload); }

// For n = 300 (0x012C) the head is 0x82, 0xFE, 0x01, 0x2C and the four key bytes; with an
// eight-byte length it fills all 14 bytes.
MaskedHead MaskBinary(Buffer& message, uint32_t key) {
  auto data = message.data();
  auto* p = static_cast<unsigned char*>(data.data());
  const uint64_t n = data.size();
  MaskedHead h;
  auto put = [&h](uint64_t byte) { h.bytes[h.size++] = static_cast<unsigned char>(byte); };
  put(0x82);  // FIN, binary
  if (n < 126) {
    put(0x80 | n);
  } else if (n < 65536) {
    put(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) put(n >> shift);
  } else {
    put(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) put(n >> shift);
  }
  unsigned char k[8];
  // The key stands twice in k, so eight bytes can be masked at a time. That loop leaves i at a
  // multiple of 8, which keeps k[i % 4] in step for the rest.
  for (int i = 0; i < 4; ++i) k[i] = k[i + 4] = static_cast<unsigned char>(key >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) put(k[i]);
  uint64_t k8;
  std::memcpy(&k8, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k8;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= k[i % 4];
  return h;
}

}  // namespace kolm::tunnel
