// The three readings of hexadecimal text that the module's users rely on:
// strict (control lines, tavikctl), leading pairs (cut transcript fields)
// and digits anywhere (OCP uploads with line breaks).
#include "base/HexText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(HexText, EncodesInEitherCase) {
  const Bytes b = {0x00, 0x9A, 0xFF};
  EXPECT_EQ(hex::encode(b), "009aff");
  EXPECT_EQ(hex::encode(b, hex::Case::kUpper), "009AFF");
  EXPECT_EQ(hex::encode(Bytes{}), "");
}

TEST(HexText, ReadingsDifferOnOddText) {
  struct Case {
    const char* text;
    bool strictOk;
    Bytes strict, leading, digits;
  };
  const Case cases[] = {
      {"0aFf", true, {0x0A, 0xFF}, {0x0A, 0xFF}, {0x0A, 0xFF}},
      {"0a0", false, {}, {0x0A}, {0x0A}},                       // a lone last digit
      // A cut transcript field: its tail has digits too.
      {"0a0b...(9 bytes)", false, {}, {0x0A, 0x0B}, {0x0A, 0x0B, 0x9B}},
      {"0a\r\n0b", false, {}, {0x0A}, {0x0A, 0x0B}},            // a line break between
      {"-", false, {}, {}, {}},
      {"+5", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Bytes strict = {0x77};
    EXPECT_EQ(hex::decode(c.text, &strict), c.strictOk) << c.text;
    EXPECT_EQ(strict, c.strict) << c.text;
    EXPECT_EQ(hex::decodeLeading(c.text), c.leading) << c.text;
    Bytes digits;
    hex::decodeDigits(c.text, &digits);
    EXPECT_EQ(digits, c.digits) << c.text;
  }
}

}  // namespace
}  // namespace tavik
