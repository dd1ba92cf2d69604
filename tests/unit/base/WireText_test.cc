// Wire text: 16-bit little-endian units ending with a 0 unit, reduced to
// their low bytes inside the module and widened going out.
#include "base/WireText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik {
namespace {

TEST(WireText, ReadsLittleEndianUnitsUpToTheZeroUnit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool terminated;
    std::u16string units;
  } const cases[] = {
      {"plain", {'a', 0, 'b', 0, 0, 0, 'c', 0}, true, u"ab"},
      {"high byte kept", {0x41, 0x01, 0x00, 0x00}, true, u"\u0141"},
      {"zero low byte is not the end", {'a', 0, 0x00, 0x01, 0, 0}, true, u"a\u0100"},
      {"no zero unit", {'a', 0, 'b', 0}, false, u"ab"},
      {"odd byte never read", {'a', 0, 0}, false, u"a"},
      {"empty", {}, false, u""},
  };
  for (const Case& c : cases) {
    std::u16string units = u"old";
    EXPECT_EQ(readWireText(c.bytes.data(), c.bytes.size(), &units), c.terminated) << c.what;
    EXPECT_EQ(units, c.units) << c.what;
  }
}

TEST(WireText, DecodeNeedsTheZeroUnitAndKeepsLowBytes) {
  const uint8_t good[] = {0x41, 0x01, 'b', 0, 0, 0};
  std::string out = "untouched";
  ASSERT_TRUE(decodeWireText(good, sizeof good, &out));
  EXPECT_EQ(out, "Ab");
  out = "untouched";
  EXPECT_FALSE(decodeWireText(good, 4, &out));
  EXPECT_EQ(out, "untouched");
}

// Names and passwords as the administrator operations take them: the units
// read within their bounds, reduced to their low bytes, ended at the first
// 0 byte.
TEST(WireText, NamesAreCStringsOfTheLowBytes) {
  struct Case {
    std::vector<uint16_t> units;
    size_t capacity;
    std::string text;
  } const cases[] = {
      {{'a', 'd', 0}, 3, "ad"},
      {{0x0141, 0xFF62, 0}, 3, "A\x62"},
      {{'a', 'b', 'c'}, 2, "ab"},        // unterminated: stops at the bound
      {{'a', 0x0100, 'b', 0}, 4, "a"},   // low byte 0 ends the 8-bit text
      {{'a', 0}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    for (uint16_t u : c.units) {
      bytes.push_back(static_cast<uint8_t>(u));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    std::u16string units;
    readWireText(bytes.data(), c.capacity * 2, &units);
    EXPECT_EQ(narrowCString(units), c.text);
  }
}

TEST(WireText, EncodeWidensAndEndsWithTheZeroUnit) {
  EXPECT_EQ(encodeWireText("a\xE9"), (std::vector<uint8_t>{'a', 0, 0xE9, 0, 0, 0}));
  EXPECT_EQ(encodeWireText(""), (std::vector<uint8_t>{0, 0}));
}

TEST(WireText, NarrowWidenAndCompare) {
  EXPECT_EQ(narrowText(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(narrowText(u"A\u0142z"), "ABz");
  EXPECT_EQ(widenText("a\xFF"), u"a\u00FF");
  EXPECT_TRUE(sameText("ab\xE9", u"ab\u00E9"));
  EXPECT_FALSE(sameText("ab", u"abc"));
  EXPECT_FALSE(sameText("a", u"\u0161"));  // 0x161 has low byte 'a' but is another unit
}

}  // namespace
}  // namespace tavik
