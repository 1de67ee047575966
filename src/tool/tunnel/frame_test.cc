/*
 * Checks that encoded frames decode to the same values and that malformed messages are refused.
 */
#include "tool/tunnel/frame.h"

#include <gtest/gtest.h>

namespace kolm::tunnel {
namespace {

TEST(Frame, RoundTrips) {
  // Four different bytes in the id would expose a wrong byte order.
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

TEST(Frame, RejectsMalformed) {
  // In order: too short, unknown type 9, WINDOW with two bytes, OPEN with a payload, and DATA one
  // byte over the limit.
  for (const std::string& m : {std::string("\x02\x00\x00"), std::string("\x09\x00\x00\x00\x01", 5),
                               EncodeFrame(FrameType::kWindow, 1, "ab"), EncodeFrame(FrameType::kOpen, 1, "x"),
                               EncodeFrame(FrameType::kData, 1, std::string(kMaxData + 1, 'x'))})
    EXPECT_FALSE(DecodeFrame(m)) << m.size();
}

}  // namespace
}  // namespace kolm::tunnel
