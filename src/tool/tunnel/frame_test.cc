/*
 * Checks the frame codec in three ways: encoding followed by decoding, a hand-written table
 * compared in both directions, and malformed messages that must be turned down. The table and the
 * size limits use literal numbers, so a changed constant or byte order shows up as a failure.
 */
#include "tool/tunnel/frame.h"

#include <gtest/gtest.h>

namespace kolm::tunnel {
namespace {

TEST(Frame, RoundTrips) {
  // Kept in a variable because the decoded payload points into it.
  const std::string data = EncodeFrame(FrameType::kData, 0x01020304, "abc");
  auto f = DecodeFrame(data);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::kData);
  EXPECT_EQ(f->stream, 0x01020304u);
  EXPECT_EQ(f->payload, "abc");
  const std::string window = EncodeWindow(7, 65536);
  auto w = DecodeFrame(window);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowIncrement(*w), 65536u);
}

// The wire as docs/tunnel-protocol.md writes it, byte for byte: type, stream id big-endian,
// payload. Written out by hand so that a change to both encoder and decoder cannot pass.
TEST(Frame, MatchesTheWrittenWire) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes of a literal. The third entry is split before "abc" because
  // the hex escape would otherwise swallow those letters as digits.
  struct Case {
    std::string bytes;
    FrameType type;
    uint32_t stream;
    std::string payload;
  } cases[] = {
      {"\x01\x00\x00\x00\x01"s, FrameType::kOpen, 1, ""},
      {"\x01\x00\x00\x00\x02"s, FrameType::kOpen, 2, ""},
      {"\x02\x01\x02\x03\x04" "abc"s, FrameType::kData, 0x01020304, "abc"},
      {"\x02\x00\x00\x01\x00\xff"s, FrameType::kData, 256, "\xff"},
      {"\x03\x00\x00\x00\x03\x00\x80\x00\x00"s, FrameType::kWindow, 3, "\x00\x80\x00\x00"s},
      {"\x04\xff\xff\xff\xfe"s, FrameType::kEnd, 0xfffffffe, ""},
      {"\x05\x80\x00\x00\x00"s, FrameType::kReset, 0x80000000, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeFrame(c.type, c.stream, c.payload), c.bytes) << c.stream;
    auto f = DecodeFrame(c.bytes);
    ASSERT_TRUE(f) << c.stream;
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->stream, c.stream);
    EXPECT_EQ(f->payload, c.payload);
  }
  EXPECT_EQ(EncodeWindow(3, 8388608), "\x03\x00\x00\x00\x03\x00\x80\x00\x00"s);
  EXPECT_EQ(WindowIncrement(*DecodeFrame("\x03\x00\x00\x00\x07\x01\x02\x03\x04"s)), 0x01020304u);
  // The largest DATA payload the document allows, and the starting window.
  EXPECT_TRUE(DecodeFrame("\x02\x00\x00\x00\x01"s + std::string(262144, 'x')));
  EXPECT_FALSE(DecodeFrame("\x02\x00\x00\x00\x01"s + std::string(262145, 'x')));
  EXPECT_EQ(kInitialWindow, 8388608u);
}

TEST(Frame, RejectsMalformed) {
  // One message per rule: too short, type 9, a WINDOW of two bytes, an OPEN with a payload, and
  // DATA one byte over the limit. The explicit length 5 keeps the zero bytes, so the second
  // message fails by its type alone.
  for (const std::string& m : {std::string("\x02\x00\x00"), std::string("\x09\x00\x00\x00\x01", 5),
                               EncodeFrame(FrameType::kWindow, 1, "ab"), EncodeFrame(FrameType::kOpen, 1, "x"),
                               EncodeFrame(FrameType::kData, 1, std::string(kMaxData + 1, 'x'))})
    EXPECT_FALSE(DecodeFrame(m)) << m.size();
}

}  // namespace
}  // namespace kolm::tunnel
