// The request block the gadget driver and the bridge exchange.
#include "platform/UsbGadget.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavik::gadget {
namespace {

// Encodes a valid request, then overwrites the frame-length field with n, least significant byte
// first. decodeRequest therefore still accepts the block, and only buildFrame judges the length.
std::vector<uint8_t> blockWithLength(uint32_t n) {
  std::vector<uint8_t> block;
  EXPECT_TRUE(encodeRequest(0x40, 0x50, 0x0300, {1, 2, 3, 4}, &block));
  for (int i = 0; i < 4; ++i) block[kFrameLengthOffset + i] = uint8_t(n >> (8 * i));
  return block;
}

// The head bytes read: a 32-bit 1, request type 0xC0 (vendor, device to host), request 0x02, value
// 0x1234 low byte first, and frame length 5, which is the 3-byte frame head plus 2 data bytes.
// Data starts at offset 16.
TEST(GadgetProtocol, RequestBlockLayout) {
  std::vector<uint8_t> block;
  ASSERT_TRUE(encodeRequest(0xC0, 0x02, 0x1234, {0xAA, 0xBB}, &block));
  ASSERT_EQ(block.size(), kBlockSize);
  EXPECT_EQ(kBlockSize, 12304u);
  const uint8_t head[] = {1, 0, 0, 0, 0xC0, 0x02, 0x34, 0x12, 5, 0, 0, 0};
  EXPECT_EQ(std::memcmp(block.data(), head, sizeof head), 0);
  EXPECT_EQ(block[16], 0xAA);
  EXPECT_EQ(block[17], 0xBB);
  ControlRequest r;
  ASSERT_TRUE(decodeRequest(block, &r));
  EXPECT_EQ(r.kind, kKindVendor);
  EXPECT_TRUE(r.deviceToHost());
  EXPECT_EQ(r.request, 0x02);
  EXPECT_EQ(r.value, 0x1234);
  EXPECT_EQ(r.frameLength, 5u);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(buildFrame(block, r, &frame));
  // The head carries wValue high byte first.
  EXPECT_EQ(frame, (std::vector<uint8_t>{0x02, 0x12, 0x34, 0xAA, 0xBB}));
}

struct LengthCase {
  uint32_t frameLength;
  bool accepted;
  const char* why;
};

class FrameLength : public ::testing::TestWithParam<LengthCase> {};

// A frame must hold at least its 3-byte head and no more than the head plus the 8192 data bytes
// from offset 16 to 8208. 0xFFFFFFFF is refused rather than wrapping past that bound. A refused
// frame stays empty.
TEST_P(FrameLength, StaysInsideTheDataArea) {
  const LengthCase& c = GetParam();
  std::vector<uint8_t> block = blockWithLength(c.frameLength);
  ControlRequest r;
  ASSERT_TRUE(decodeRequest(block, &r));
  std::vector<uint8_t> frame;
  EXPECT_EQ(buildFrame(block, r, &frame), c.accepted) << c.why;
  EXPECT_EQ(frame.size(), c.accepted ? c.frameLength : 0u) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameLength,
    ::testing::Values(LengthCase{3, true, "the head alone"},
                      LengthCase{7, true, "head and four data bytes"},
                      LengthCase{3 + 8192, true, "the whole data area"},
                      LengthCase{3 + 8193, false, "one byte past the data area"},
                      LengthCase{0xFFFFFFFF, false, "a length that would wrap"},
                      LengthCase{2, false, "shorter than the head"},
                      LengthCase{0, false, "no frame at all"}));

// Status reads back as 4. The reply starts at offset 8208, so the reply area is the last 12304 −
// 8208 = 4096 bytes of the block.
TEST(GadgetProtocol, CompletionCarriesStatusLengthAndReply) {
  std::vector<uint8_t> block(kBlockSize, 0xEE);
  const uint8_t reply[] = {9, 8, 7};
  encodeCompletion(kStatusSuccess, 3, reply, sizeof reply, &block);
  uint32_t status = 0, length = 0;
  ASSERT_TRUE(decodeCompletion(block, &status, &length));
  EXPECT_EQ(status, 4u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(block[kReplyOffset], 9);
  EXPECT_EQ(block[kReplyOffset + 2], 7);
  EXPECT_EQ(kReplyOffset, 8208u);
  // A reply longer than the reply area is cut at its end.
  std::vector<uint8_t> big(kReplySize + 100, 0x55);
  // block2 starts empty; encodeCompletion gives it the full block size even though the reply is
  // 100 bytes too long.
  std::vector<uint8_t> block2;
  encodeCompletion(kStatusSuccess, uint32_t(big.size()), big.data(), big.size(), &block2);
  EXPECT_EQ(block2.size(), kBlockSize);
  // A 100-byte block, far shorter than kBlockSize, is not decoded.
  EXPECT_FALSE(decodeRequest(std::vector<uint8_t>(100), nullptr));
}

}  // namespace
}  // namespace tavik::gadget
