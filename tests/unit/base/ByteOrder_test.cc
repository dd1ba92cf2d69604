// Little-endian loads and stores, and the bounds-checked reader and writer.
#include "base/ByteOrder.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavik {
namespace {

TEST(ByteOrder, LoadsAndStoresAreLittleEndian) {
  uint8_t b[4] = {};
  // The 32-bit store fills all four bytes, lowest first, so bytes 2 and 3 still hold 0x22 and 0x11
  // for the later 16-bit check.
  storeU32(b, 0x11223344);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(loadU32(b), 0x11223344u);
  storeU16(b, 0xA1B2);
  EXPECT_EQ(b[0], 0xB2);
  EXPECT_EQ(b[1], 0xA1);
  EXPECT_EQ(loadU16(b), 0xA1B2);
  EXPECT_EQ(b[2], 0x22);  // a 16-bit store touches two bytes only

  uint8_t w[8] = {};
  storeU64(w, 0x0102030405060708ull);
  EXPECT_EQ(w[0], 0x08);
  EXPECT_EQ(w[7], 0x01);
  EXPECT_EQ(loadU64(w), 0x0102030405060708ull);
}

TEST(ByteReader, StopsAtTheEndAndLeavesTheOutputAlone) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader r(data, sizeof data);
  uint32_t v32 = 0;
  uint16_t v16 = 0;
  uint8_t v8 = 0;
  ASSERT_TRUE(r.readU32(&v32));
  EXPECT_EQ(v32, 0x04030201u);
  ASSERT_TRUE(r.readU16(&v16));
  EXPECT_EQ(v16, 0x0605);
  // A sentinel: with one byte left, a failed four-byte read must leave its output as it was.
  v32 = 0xDEADBEEF;
  EXPECT_FALSE(r.readU32(&v32));
  EXPECT_EQ(v32, 0xDEADBEEFu);
  EXPECT_FALSE(r.readU16(&v16));
  EXPECT_FALSE(r.skip(2));
  const uint8_t* p = nullptr;
  EXPECT_FALSE(r.readBytes(2, &p));
  // None of the failed reads moved the position, so the seventh byte is still there to read.
  EXPECT_EQ(r.remaining(), 1u);
  ASSERT_TRUE(r.readU8(&v8));
  EXPECT_EQ(v8, 0x07);
  EXPECT_FALSE(r.readU8(&v8));
  EXPECT_EQ(r.position(), sizeof data);
}

TEST(ByteWriter, AppendsLittleEndian) {
  // The writer appends after the 0xEE already in the vector instead of replacing it.
  std::vector<uint8_t> out = {0xEE};
  ByteWriter w(&out);
  // Only the low byte of 0x1FF is kept, giving 0xFF.
  w.putU8(0x1FF);
  w.putU16(0x0A0B);
  w.putU32(0x01020304);
  const uint8_t tail[] = {0x55, 0x66};
  w.putBytes(tail, sizeof tail);
  EXPECT_EQ(out,
            (std::vector<uint8_t>{0xEE, 0xFF, 0x0B, 0x0A, 0x04, 0x03, 0x02, 0x01, 0x55, 0x66}));
}

}  // namespace
}  // namespace tavik
