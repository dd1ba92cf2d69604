// The print image's writer and reader agree: headers written by the one
// are read back by the other, side and lamination included.
#include "protocol/PrnFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/PrnDecoder.h"

namespace tavik::prn {
namespace {

TEST(PrnFormat, SideByteReadsBackAsItsSideAndLamination) {
  struct Case {
    bool front;
    uint32_t lamination;
    uint8_t byte;
    const char* side;
    const char* reads;
  } cases[] = {
      {true, 0, 0x80, "front", "none"},  {true, 1, 0xA0, "front", "top"},
      {true, 2, 0x90, "front", "bottom"}, {true, 3, 0xB0, "front", "both"},
      {false, 0, 0x01, "back", "none"},  {false, 1, 0x11, "back", "top"},
      {false, 2, 0x21, "back", "bottom"}, {false, 3, 0x31, "back", "both"},
      // An unknown lamination is none.
      {true, 7, 0x80, "front", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.front ? "front" : "back") << " " << c.lamination);
    const uint8_t side = sideByte(c.front, c.lamination);
    EXPECT_EQ(side, c.byte);
    EXPECT_EQ(isBackSide(side), !c.front);
    EXPECT_FALSE(namesNoSide(side));
    // A header and one empty whole-panel section: the reader sees the same.
    std::vector<uint8_t> image(kHeaderSize + kSectionHeaderSize);
    writeHeader(image.data(), side, uint32_t(image.size()), kPanelK, 3, 8);
    writeSectionHeader(image.data() + kHeaderSize, kPanelK, kEncodingWhole, 0, 0);
    PrnImage read;
    std::string error;
    ASSERT_TRUE(decodePrnImage(image.data(), image.size(), &read, &error)) << error;
    EXPECT_EQ(read.format, kFormat);
    EXPECT_EQ(read.sideName(), c.side);
    EXPECT_EQ(read.lamination(), c.reads);
    EXPECT_EQ(read.width, 8);
    EXPECT_EQ(read.height, 3);
    EXPECT_EQ(read.panelFlags, kPanelK);
    ASSERT_EQ(read.panels.size(), 1u);
    EXPECT_EQ(read.panels[0].name, "K");
    EXPECT_TRUE(read.warnings.empty());
  }
  EXPECT_TRUE(namesNoSide(0x00));
  EXPECT_TRUE(namesNoSide(0x81));
  EXPECT_STREQ(panelName(0x03), "");
}

}  // namespace
}  // namespace tavik::prn
