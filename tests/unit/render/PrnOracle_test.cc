// The print images the renderer makes, read back by the virtual printer's
// decoder: an independent check of the encoder.
#include "protocol/PrnDecoder.h"
#include "render/PageDraw.h"
#include "render/PrintPage.h"
#include "render/PrnCodec.h"
#include "render/PrnImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tavik {
namespace {

// Builds the 20-byte image header the decoder reads: height little-endian in bytes 16 and 17,
// width in 18 and 19, with bytes 4 to 7 left zero for the total length, which the caller fills in
// once the image is complete; e.g. width 1012 gives the bytes 0xF4, 0x03.
std::vector<uint8_t> header(int width, int height) {
  std::vector<uint8_t> h(20, 0);
  h[0] = 'C';
  h[1] = 'P';
  h[2] = 2;
  h[3] = 0x80;
  h[10] = 0x08;
  h[16] = static_cast<uint8_t>(height);
  h[17] = static_cast<uint8_t>(height >> 8);
  h[18] = static_cast<uint8_t>(width);
  h[19] = static_cast<uint8_t>(width >> 8);
  return h;
}

// Encodes a synthetic panel line by line at two widths, wraps the code in one hand-built section
// and expects the decoder to return the exact samples, so encoder and decoder are checked against
// each other without the renderer.
TEST(PrnOracle, RandomPanelsComeBackFromTheVirtualPrinter) {
  std::mt19937 rng(31);
  for (int width : {636, 1012}) {
    const int height = 48;
    std::vector<uint8_t> panel(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < panel.size(); ++i) {
      // Blocks of 89 samples alternate: every third block is noise from the seeded generator, and
      // the rest follow i / 700, which changes only every 700 samples, so long equal runs meet
      // random data; at width 1012 the ramp tops out at 48576 / 700 = 69 and never wraps the byte.
      panel[i] = (i / 89) % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 700);
    }
    std::vector<uint8_t> code;
    // One planes buffer, sized for the width, is passed to each line's encoding in turn and is
    // never reset between lines.
    std::vector<uint8_t> planes(prn::planeBytes(width));
    for (int y = 0; y < height; ++y) {
      // A fresh buffer of the worst-case size for a line; only its first n bytes are kept.
      std::vector<uint8_t> line(prn::maxLineBytes(width));
      const size_t n = prn::encodeLine(&panel[static_cast<size_t>(y) * width], width,
                                       planes.data(), line.data(), line.size());
      // A byte count of zero from encodeLine fails the test at once.
      ASSERT_GT(n, 0u);
      code.insert(code.end(), line.begin(), line.begin() + n);
    }
    std::vector<uint8_t> image = header(width, height);
    const uint32_t len = static_cast<uint32_t>(code.size());
    // Section header: first byte 0x08, the panel id the decoder reports, then three zero bytes,
    // then the code length as a 32-bit little-endian count.
    const uint8_t section[8] = {0x08, 0, 0, 0, static_cast<uint8_t>(len),
                                static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16),
                                static_cast<uint8_t>(len >> 24)};
    image.insert(image.end(), section, section + 8);
    image.insert(image.end(), code.begin(), code.end());
    // The total length includes the header itself, so it can only be patched into bytes 4 to 7
    // after the section and code are appended.
    const uint32_t total = static_cast<uint32_t>(image.size());
    for (int b = 0; b < 4; ++b) image[4 + b] = static_cast<uint8_t>(total >> (8 * b));

    prn::PrnImage decoded;
    std::string error;
    ASSERT_TRUE(prn::decodePrnImage(image.data(), image.size(), &decoded, &error)) << error;
    // One section was written, so exactly one panel must come back.
    ASSERT_EQ(decoded.panels.size(), 1u);
    EXPECT_EQ(decoded.panels[0].samples, panel) << width;
  }
}

TEST(PrnOracle, WholeCardsDecodeAlike) {
  // A busy card on every ribbon that makes panels: the virtual printer
  // reads every panel, and reads back exactly the samples that were encoded.
  for (int ribbon : {0, 2, 5, 7, 8, 9}) {
    PrintPagePtr page(PageCreate());
    ASSERT_EQ(PageInit(page.get(), kOrientationLandscape, ribbon, 1), 1);
    // Ribbon 2 is made in partial quality and the others in standard, so the card is encoded in
    // both qualities.
    page->oemdev.dwDocQuality = ribbon == 2 ? kQualityPartial : kQualityStandard;
    ASSERT_EQ(PageDrawCircle(page.get(), kPanelColor, 100, 100, 600, 500, 10, 120, 240, 1, 1), 1);
    ASSERT_EQ(PageDrawBarcode(page.get(), kPanelResin, 600, 300, 1000, 600, 0, 0, 0, "QRCODE",
                              kAlignRight, 8, "TAVIK", -1, 0),
              1);
    ASSERT_EQ(PageDrawRectangle(page.get(), kPanelFluorescent, 50, 50, 200, 200, 0, 0, 0, 1, 1),
              1);
    ASSERT_EQ(PageMakePrn(page.get()), 1);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(PagePrnBytes(page.get(), &bytes), 1);
    prn::PrnImage decoded;
    std::string error;
    // The ribbon is printed first, so a failure names the case.
    ASSERT_TRUE(prn::decodePrnImage(bytes.data(), bytes.size(), &decoded, &error))
        << ribbon << ": " << error;
    // Each line the printer read, encoded again, gives the bytes that were
    // sent for it.
    size_t pos = 20;
    // The planes and record buffers are sized from the decoded width and shared by every panel and
    // line, in the order the image holds them.
    std::vector<uint8_t> planes(prn::planeBytes(decoded.width));
    std::vector<uint8_t> record(prn::maxLineBytes(decoded.width));
    for (const prn::PrnPanel& p : decoded.panels) {
      // Each section opens with its panel id; its 8-byte header is skipped to reach the line
      // records.
      ASSERT_EQ(bytes[pos], p.id) << ribbon;
      pos += 8;
      for (size_t i = 0; i < p.lineCount; ++i) {
        // Lines are addressed by card row, so a panel whose firstLine is 100 is read at rows 100,
        // 101 and onward.
        const size_t y = p.firstLine + i;
        const size_t n = prn::encodeLine(decoded.line(p, static_cast<uint32_t>(y)), decoded.width,
                                         planes.data(), record.data(), record.size());
        // Stops before comparing past the end if the re-encoded record is longer than what
        // remains.
        ASSERT_LE(pos + n, bytes.size());
        ASSERT_TRUE(std::equal(record.begin(), record.begin() + n, bytes.begin() + pos))
            << ribbon << " panel " << int(p.id) << " line " << y;
        pos += n;
      }
    }
    // After the last panel the cursor must sit exactly at the end, with no bytes left over.
    EXPECT_EQ(pos, bytes.size()) << ribbon;
  }
}

}  // namespace
}  // namespace tavik
