/*
 * Tests how a drawn page becomes a print image, what its bytes look like, and how it is sent.
 * newPage, make and parsePrn run the whole path: initialise the page, build the image, serialise
 * it, then decode it the way the printer does. The tests then read panels through line and sample.
 * The sending tests pass the serialised bytes through a recording sink and through
 * PrintDataTransfer over a fake printer API. A page must be initialised before it is drawn and
 * made before it is serialised or sent, and it cannot be made again until it is cleared.
 */
#include "render/PrnImage.h"

#include "base/ByteOrder.h"
#include "base/ResultCodes.h"
#include "protocol/PrnDecoder.h"
#include "render/PageDraw.h"
#include "render/PrintPage.h"
#include "render/PrnCodec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavik {
namespace {

using PrnImageData = prn::PrnImage;
using PrnSection = prn::PrnPanel;

// Each panel id is one bit, and the header's panelFlags is their OR. For example Y|M|C|K|O =
// 1+2+4+8+0x10 = 0x1F, as the ribbon 0 case expects.
constexpr uint8_t kIdGrey = 0x20, kIdY = 0x01, kIdM = 0x02, kIdC = 0x04, kIdK = 0x08,
                  kIdF = 0x40, kIdO = 0x10;

// The helper uses EXPECT rather than ASSERT because gtest's ASSERT only works in functions
// returning void. A failed init is reported, but the page is still returned.
PrintPagePtr newPage(int orientation, int ribbon, int ribbonType = 1) {
  PrintPagePtr page(PageCreate());
  EXPECT_EQ(PageInit(page.get(), orientation, ribbon, ribbonType), 1);
  return page;
}

// Reads a print image back the way the printer does: "" or what was wrong.
std::string parsePrn(const std::vector<uint8_t>& bytes, PrnImageData* image) {
  std::string error;
  return prn::decodePrnImage(bytes.data(), bytes.size(), image, &error) ? "" : error;
}

// Makes the print image and parses it back.
PrnImageData make(PrintPage* page) {
  PrnImageData image;
  // EXPECT again, so the caller gets a (possibly empty) image back and its own checks report what
  // went wrong.
  EXPECT_EQ(PageMakePrn(page), 1);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(PagePrnBytes(page, &bytes), 1);
  EXPECT_EQ(parsePrn(bytes, &image), "");
  return image;
}

// Gives the panel ids in the order the decoder found them, which is the order they are sent.
std::vector<uint8_t> ids(const PrnImageData& image) {
  std::vector<uint8_t> out;
  for (const auto& s : image.panels) out.push_back(s.id);
  return out;
}

// Line i of a section's encoded window.
std::vector<uint8_t> line(const PrnImageData& image, const PrnSection& s, size_t i) {
  // image.line takes an absolute line number, so window index i is shifted by firstLine. Exactly
  // image.width bytes are copied.
  const uint8_t* first = image.line(s, static_cast<uint32_t>(s.firstLine + i));
  return std::vector<uint8_t>(first, first + image.width);
}

// Sample (x, y) of a section, 0 for lines outside its window.
int sample(const PrnImageData& image, const PrnSection& s, int x, int y) {
  return image.sample(s, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
}

// Builds a 44-byte line record: 28 zeros, seven 0x7F,0x00 pairs, then 0x47,0x00. A blank Y, M, C
// or K line must match it exactly, and an empty panel's data length is 1012 × 44 = 44528 bytes.
std::vector<uint8_t> whiteLineRecord() {
  std::vector<uint8_t> r(28, 0);
  for (int i = 0; i < 7; ++i) {
    r.push_back(0x7F);
    r.push_back(0x00);
  }
  r.push_back(0x47);
  r.push_back(0x00);
  return r;
}

TEST(PrnImage, WhitePageOnRibbonZero) {
  auto page = newPage(kOrientationPortrait, 0);
  page->oemdev.dwDocDither = kDitherThreshold;
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(PagePrnBytes(page.get(), &bytes), 1);
  PrnImageData image;
  ASSERT_EQ(parsePrn(bytes, &image), "");
  // Header byte 3 is 0x80 here, the same value as the front side without lamination in the
  // SideByte table.
  EXPECT_EQ(bytes[3], 0x80);
  EXPECT_EQ(image.optionFlags, 0);
  EXPECT_EQ(image.panelFlags, kIdY | kIdM | kIdC | kIdK | kIdO);
  EXPECT_EQ(image.width, 636);
  EXPECT_EQ(image.height, 1012);
  // Bytes 12 to 15 hold two little-endian 16-bit fields, and both must be zero on this page.
  EXPECT_EQ(loadU16(&bytes[12]), 0u);
  EXPECT_EQ(loadU16(&bytes[14]), 0u);
  ASSERT_EQ(ids(image), (std::vector<uint8_t>{kIdY, kIdM, kIdC, kIdK, kIdO}));

  // Y, M, C and K: every line is the white record, byte for byte.
  const std::vector<uint8_t> white = whiteLineRecord();
  // The file header is 20 bytes. Each section then has an 8-byte header (id, a zero byte, a zero
  // 16-bit field, a 32-bit data length) followed by its data, so pos moves forward by 8 and then
  // by 1012 records.
  size_t pos = 20;
  for (int s = 0; s < 4; ++s) {
    ASSERT_EQ(bytes[pos], image.panels[s].id);
    EXPECT_EQ(bytes[pos + 1], 0);
    EXPECT_EQ(loadU16(&bytes[pos + 2]), 0u);
    ASSERT_EQ(loadU32(&bytes[pos + 4]), 1012 * white.size());
    pos += 8;
    for (int line = 0; line < 1012; ++line) {
      ASSERT_TRUE(std::equal(white.begin(), white.end(), bytes.begin() + pos)) << s << ":" << line;
      pos += white.size();
    }
  }
  // Overlay: 255 everywhere before heat compensation, which leaves the two
  // first rows and the outer columns at 255 and takes 103 off the rest.
  const PrnSection& o = image.panels[4];
  // The overlay window covers the whole page height, even though no overlay was drawn.
  ASSERT_EQ(o.lineCount, 1012u);
  for (int y = 0; y < 1012; ++y) {
    for (int x = 0; x < 636; ++x) {
      // 152 is 255 − 103, the value heat compensation leaves in a full-strength interior sample.
      const bool kept = y < 2 || x == 0 || x == 635;
      ASSERT_EQ(sample(image, o, x, y), kept ? 255 : 152) << x << "," << y;
    }
  }
}

// Checks that each line's header agrees with its samples. lineSums is the byte sum. lineCounts has
// 12 counters: counters 0 to 6 count samples whose top three bits reach 7 − l, and counters 7 to
// 11 count bits 4 down to 0. For example, v = 200 gives v>>5 = 6, which bumps counters 1 to 6; 200
// is 11001000 in binary, so bit 3 bumps counter 8.
TEST(PrnImage, LineHeadersMatchTheirSamples) {
  auto page = newPage(kOrientationLandscape, 0);
  ASSERT_EQ(PageDrawCircle(page.get(), kPanelColor, 100, 100, 600, 500, 10, 120, 240, 1, 1), 1);
  ASSERT_EQ(PageDrawText(page.get(), kPanelResin, 50, 50, 900, 150, 0, 0, 0, "default",
                         kAlignLeft, 20, "", "TAVIK"),
            1);
  const PrnImageData image = make(page.get());
  for (const auto& s : image.panels) {
    for (size_t i = 0; i < s.lineCount; ++i) {
      uint32_t sum = 0;
      std::vector<uint16_t> counts(12, 0);
      for (uint8_t v : line(image, s, i)) {
        sum += v;
        for (int l = 0; l < 7; ++l) counts[l] += (v >> 5) >= 7 - l;
        for (int l = 7; l < 12; ++l) counts[l] += (v >> (11 - l)) & 1;
      }
      ASSERT_EQ(s.lineSums[i], sum) << int(s.id) << ":" << i;
      ASSERT_EQ(s.lineCounts[i], counts) << int(s.id) << ":" << i;
    }
  }
}

// With the overlay turned off, the overlay panel is still sent at full height. Every line is the
// blank record and decodes to 636 zeros.
TEST(PrnImage, OverlayNoGivesAnEmptyOverlayPanel) {
  auto page = newPage(kOrientationPortrait, 0);
  page->oemdev.dwDocLamiOverlay = 0;
  const PrnImageData image = make(page.get());
  const PrnSection* o = image.panel(kIdO);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->lineCount, 1012u);
  EXPECT_EQ(o->dataLength, 1012 * whiteLineRecord().size());
  for (size_t i = 0; i < o->lineCount; ++i) {
    const std::vector<uint8_t> samples = line(image, *o, i);
    ASSERT_EQ(std::count(samples.begin(), samples.end(), 0), 636);
  }
}

// Ribbon 4 yields a single K panel, so red drawn on the colour panel prints in black.
TEST(PrnImage, RibbonFourPrintsColourInBlack) {
  auto page = newPage(kOrientationPortrait, 4);
  page->oemdev.dwDocDither = kDitherThreshold;
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelColor, 100, 200, 300, 400, 255, 0, 0, 1, 1), 1);
  const PrnImageData image = make(page.get());
  ASSERT_EQ(ids(image), (std::vector<uint8_t>{kIdK}));
  EXPECT_EQ(image.panelFlags, kIdK);
  const PrnSection& k = image.panels[0];
  // Rows 0 and 1 of the content are kept at 255 because nothing printed comes before them. Columns
  // 99 and row 401 lie outside the rectangle.
  EXPECT_EQ(sample(image, k, 200, 200), 255);  // first rectangle line: nothing printed above it
  EXPECT_EQ(sample(image, k, 200, 300), 152);  // inside, after heat compensation
  EXPECT_EQ(sample(image, k, 99, 300), 0);
  EXPECT_EQ(sample(image, k, 200, 401), 0);

  // Grey level 170 stays under a threshold of 70 %.
  auto light = newPage(kOrientationPortrait, 4);
  // The second page is identical except for dwBPThreshold = 70, so the difference in the sample
  // comes from the threshold alone.
  light->oemdev.dwDocDither = kDitherThreshold;
  light->oemdev.dwBPThreshold = 70;
  ASSERT_EQ(PageDrawRectangle(light.get(), kPanelColor, 100, 200, 300, 400, 255, 0, 0, 1, 1), 1);
  const PrnImageData none = make(light.get());
  EXPECT_EQ(sample(none, none.panels[0], 200, 300), 0);
}

// Rectangle (0,0)-(9,19) maps through (635 − y, x) to columns 616 to 635 and rows 0 to 9. Rows 0
// and 1 stay at 255. Row 9 is only checked as nonzero because compensation lowers it. Column 615
// and row 10 are outside.
TEST(PrnImage, LandscapePageIsTurnedClockwise) {
  auto page = newPage(kOrientationLandscape, 4);
  page->oemdev.dwDocDither = kDitherThreshold;
  // A mark at the landscape page's top-left corner.
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelResin, 0, 0, 9, 19, 0, 0, 0, 1, 1), 1);
  const PrnImageData image = make(page.get());
  EXPECT_EQ(image.width, 636);
  EXPECT_EQ(image.height, 1012);
  // After making, the page's own size reads as portrait too, not only the image's.
  EXPECT_EQ(page->prop.width, 636);
  EXPECT_EQ(page->prop.height, 1012);
  const PrnSection& k = image.panels[0];
  ASSERT_EQ(k.lineCount, 1012u);
  // Old (x, y) lands at (635 - y, x): the top-right corner.
  EXPECT_EQ(sample(image, k, 630, 0), 255);
  EXPECT_EQ(sample(image, k, 616, 1), 255);
  EXPECT_EQ(sample(image, k, 615, 1), 0);
  EXPECT_GT(sample(image, k, 630, 9), 0);
  EXPECT_EQ(sample(image, k, 630, 10), 0);
  EXPECT_EQ(sample(image, k, 5, 0), 0);
}

// Orientation is changed after init, so the page keeps its portrait size. Making the image still
// turns it into a 1012-wide by 636-high image.
TEST(PrnImage, PortraitPageSetToLandscapeIsTurnedToLandscapeShape) {
  auto page = newPage(kOrientationPortrait, 4);
  page->prop.orientation = kOrientationLandscape;
  const PrnImageData image = make(page.get());
  EXPECT_EQ(image.width, 1012);
  EXPECT_EQ(image.height, 636);
  EXPECT_EQ(image.panels[0].lineCount, 636u);
}

// In partial mode an empty colour panel is sent with encoding 2, no data and firstLine 0. K covers
// only drawn rows 500 to 520, which is 21 lines. The overlay still spans all 1012.
TEST(PrnImage, PartialModeWithAnEmptyPanel) {
  auto page = newPage(kOrientationPortrait, 0);
  page->oemdev.dwDocQuality = kQualityPartial;
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelResin, 10, 500, 100, 520, 0, 0, 0, 1, 1), 1);
  const PrnImageData image = make(page.get());
  ASSERT_EQ(ids(image), (std::vector<uint8_t>{kIdY, kIdM, kIdC, kIdK, kIdO}));
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(image.panels[s].encoding, 2);
    EXPECT_EQ(image.panels[s].dataLength, 0u);
    EXPECT_EQ(image.panels[s].firstLine, 0);
  }
  const PrnSection& k = image.panels[3];
  EXPECT_EQ(k.encoding, 2);
  EXPECT_EQ(k.firstLine, 500);
  EXPECT_EQ(k.lineCount, 21u);
  const PrnSection& o = image.panels[4];
  EXPECT_EQ(o.firstLine, 0);
  EXPECT_EQ(o.lineCount, 1012u);
}

// first and lines are the window expected on Y, M and C for black drawn over rows top to bottom.
struct WindowCase {
  const char* name;
  uint32_t quality;
  int top, bottom;  // rows of black drawn on the colour panel
  int first, lines;
};

class RibbonTwoWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(RibbonTwoWindow, ColourPanelsSpan450Lines) {
  const auto& c = GetParam();
  auto page = newPage(kOrientationPortrait, 2);
  page->oemdev.dwDocQuality = c.quality;
  page->oemdev.dwDocDither = kDitherThreshold;
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelColor, 100, c.top, 300, c.bottom, 0, 0, 0, 1, 1),
            1);
  // A resin mark over rows 20 to 40 fixes K's window at 20 with 21 lines, independent of the
  // colour window.
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelResin, 10, 20, 30, 40, 0, 0, 0, 1, 1), 1);
  const PrnImageData image = make(page.get());
  ASSERT_EQ(ids(image), (std::vector<uint8_t>{kIdY, kIdM, kIdC, kIdK, kIdO}));
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(image.panels[s].encoding, 2);
    EXPECT_EQ(image.panels[s].firstLine, c.first) << s;
    EXPECT_EQ(static_cast<int>(image.panels[s].lineCount), c.lines) << s;
  }
  // Black is not a colour panel: its window is its content.
  EXPECT_EQ(image.panels[3].firstLine, 20);
  EXPECT_EQ(image.panels[3].lineCount, 21u);
}

// StandardCentred: rows 600 to 700 are 101 lines; 450 − 101 = 349, half is 174, and 600 − 174 =
// 426. NearTop would start at −75, so it starts at 0. AtBottom and OddCentring (663 − 100 = 563,
// and 563 + 450 = 1013) both end at 1012 − 450 = 562. Content taller than 450 lines starts at its
// top row.
INSTANTIATE_TEST_SUITE_P(
    Cases, RibbonTwoWindow,
    ::testing::Values(
        WindowCase{"StandardNearTop", kQualityStandard, 100, 199, 0, 450},
        WindowCase{"StandardCentred", kQualityStandard, 600, 700, 426, 450},
        WindowCase{"StandardAtBottom", kQualityStandard, 900, 1000, 562, 450},
        // Centring would end one line past the page: the bottom window instead.
        WindowCase{"StandardOddCentring", kQualityStandard, 663, 911, 562, 450},
        WindowCase{"StandardTooTall", kQualityStandard, 100, 700, 100, 450},
        WindowCase{"PartialSpan", kQualityPartial, 600, 700, 600, 101},
        WindowCase{"PartialTooTall", kQualityPartial, 100, 700, 100, 450}),
    [](const auto& info) { return std::string(info.param.name); });

// Ribbon 8 places F before K for ribbon type 1 and after K for type 0. panelFlags are the same
// either way.
TEST(PrnImage, RibbonEightOfTypeOneSendsFluorescentBeforeBlack) {
  auto first = newPage(kOrientationPortrait, 8, 1);
  const PrnImageData a = make(first.get());
  EXPECT_EQ(ids(a), (std::vector<uint8_t>{kIdY, kIdM, kIdC, kIdF, kIdK, kIdO}));
  EXPECT_EQ(a.panelFlags, kIdY | kIdM | kIdC | kIdK | kIdF | kIdO);
  auto second = newPage(kOrientationPortrait, 8, 0);
  const PrnImageData b = make(second.get());
  EXPECT_EQ(ids(b), (std::vector<uint8_t>{kIdY, kIdM, kIdC, kIdK, kIdF, kIdO}));
}

// sections is the expected id order and flags the expected panelFlags for a ribbon code on a side.
struct RibbonCase {
  int ribbon;
  int side;
  std::vector<uint8_t> sections;
  uint16_t flags;
};

class RibbonPanels : public ::testing::TestWithParam<RibbonCase> {};

TEST_P(RibbonPanels, SectionsFollowTheRibbon) {
  const auto& c = GetParam();
  auto page = newPage(kOrientationPortrait, c.ribbon);
  page->prop.side = c.side;
  const PrnImageData image = make(page.get());
  EXPECT_EQ(ids(image), c.sections);
  EXPECT_EQ(image.panelFlags, c.flags);
}

// Flags are the OR of the ids, for example {K,O} = 0x18 and {Grey,O} = 0x30. Ribbon 9 expects
// 0x100 even though its only panel is K. Ribbon 1 on the back sends K alone, and ribbons 10 and 31
// (on the back) send nothing.
INSTANTIATE_TEST_SUITE_P(
    Codes, RibbonPanels,
    ::testing::Values(RibbonCase{0, 0, {kIdY, kIdM, kIdC, kIdK, kIdO}, 0x1F},
                      RibbonCase{1, 0, {kIdY, kIdM, kIdC, kIdK, kIdO}, 0x1F},
                      RibbonCase{1, 1, {kIdK}, 0x08},
                      RibbonCase{2, 1, {kIdY, kIdM, kIdC, kIdK, kIdO}, 0x1F},
                      RibbonCase{3, 0, {kIdK, kIdO}, 0x18}, RibbonCase{4, 0, {kIdK}, 0x08},
                      RibbonCase{5, 0, {kIdGrey, kIdO}, 0x30}, RibbonCase{6, 0, {kIdGrey}, 0x20},
                      RibbonCase{7, 0, {kIdGrey, kIdY, kIdM, kIdC, kIdK, kIdO}, 0x3F},
                      RibbonCase{9, 0, {kIdK}, 0x100}, RibbonCase{10, 0, {}, 0},
                      RibbonCase{31, 1, {}, 0}),
    [](const auto& info) {
      return "Ribbon" + std::to_string(info.param.ribbon) +
             (info.param.side == 0 ? "Front" : "Back");
    });

TEST(PrnImage, RibbonNineMergesTheOverlayIntoBlack) {
  auto page = newPage(kOrientationPortrait, 9);
  page->oemdev.dwDocDither = kDitherThreshold;
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelResin, 100, 100, 200, 200, 0, 0, 0, 1, 1), 1);
  const PrnImageData image = make(page.get());
  const PrnSection& k = image.panels[0];
  // The overlay (heat-compensated with e = 1.5: 255 - (4444 + 1111 + 986) * 255 / 10000 = 89)
  // shows wherever black is lighter.
  EXPECT_EQ(sample(image, k, 50, 50), 89);
  // Inside the resin rectangle the compensated black (152) is darker than the overlay's 89, so
  // black wins. Column 0 keeps 255.
  EXPECT_EQ(sample(image, k, 150, 150), 152);
  EXPECT_EQ(sample(image, k, 0, 50), 255);
}

TEST(PrnImage, GreyPanelIsTheMeanOfTheSeparations) {
  auto page = newPage(kOrientationPortrait, 6);
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelColor, 0, 0, 635, 1011, 255, 0, 0, 1, 1), 1);
  const PrnImageData image = make(page.get());
  const PrnSection& g = image.panels[0];
  // Red: Y 255 and M 255 through the curve (255), C 0: grey 170.
  EXPECT_EQ(sample(image, g, 300, 0), 170);
  EXPECT_EQ(sample(image, g, 300, 1), 170);
}

// byte is the expected header[3] for a side and a lamination setting.
struct SideCase {
  int side;
  uint32_t lamination;
  uint8_t byte;
};

class SideByte : public ::testing::TestWithParam<SideCase> {};

TEST_P(SideByte, SideAndLamination) {
  auto page = newPage(kOrientationPortrait, 4);
  page->prop.side = GetParam().side;
  page->oemdev.dwDocLamiSide = GetParam().lamination;
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  EXPECT_EQ(page->prn.header[3], GetParam().byte);
}

// On the front, lamination 1 adds 0x20 and 2 adds 0x10 to 0x80. On the back the two bits swap: 1
// adds 0x10 and 2 adds 0x20 to 0x01. 3 sets both bits, and 9 sets neither.
INSTANTIATE_TEST_SUITE_P(Table, SideByte,
                         ::testing::Values(SideCase{0, 0, 0x80}, SideCase{0, 1, 0xA0},
                                           SideCase{0, 2, 0x90}, SideCase{0, 3, 0xB0},
                                           SideCase{1, 0, 0x01}, SideCase{1, 1, 0x11},
                                           SideCase{1, 2, 0x21}, SideCase{1, 3, 0x31},
                                           SideCase{0, 9, 0x80}),
                         [](const auto& info) {
                           return std::string(info.param.side == 0 ? "Front" : "Back") +
                                  "Lamination" + std::to_string(info.param.lamination);
                         });

// The fixed seed makes the noise, and therefore the coded size, the same on every run.
TEST(PrnImage, BusyCardOutgrowsTheOverflowBufferWithoutOverrunningIt) {
  // Noise on every panel of a six-panel ribbon: each continuous-tone panel
  // codes to more than its own buffer holds.
  auto page = newPage(kOrientationLandscape, 7);
  page->oemdev.dwDocDither = kDitherRandom;
  std::mt19937 rng(9);
  // Every byte of every channel of the colour and resin images is overwritten, so no panel has
  // smooth runs.
  for (cv::Mat* m : {&page->cvimg.pColor, &page->cvimg.pResin}) {
    for (size_t i = 0; i < m->total() * m->channels(); ++i) m->data[i] = static_cast<uint8_t>(rng());
  }
  const PrnImageData image = make(page.get());
  // The overflow must grow past its nominal size while usage stays within the vector that holds
  // it.
  EXPECT_GT(page->prn.overflowUsed, kPrnOverflowSize);
  EXPECT_LE(page->prn.overflowUsed, page->prn.overflow.size());
  ASSERT_EQ(image.panels.size(), 6u);
  for (const auto& s : image.panels) EXPECT_EQ(s.lineCount, 1012u);
}

// --- sending ---------------------------------------------------------------------

class RecordingSink : public PrintDataSink {
 public:
  // pieces.size() is counted after the push, so failAt is 1-based and the default 0 never matches.
  uint32_t sendPrintData(const uint8_t* data, size_t length) override {
    pieces.emplace_back(data, data + length);
    return pieces.size() == failAt ? failure : rc::kSuccess;
  }
  uint32_t waitPrintEnd() override {
    ++waits;
    return waitResult;
  }
  std::vector<std::vector<uint8_t>> pieces;
  size_t failAt = 0;
  uint32_t failure = rc::kErrCommunication;
  int waits = 0;
  uint32_t waitResult = rc::kSuccess;
};

// Ribbon 3 gives K and O. The pieces joined in order must equal the serialised image, which shows
// that sending adds and reorders nothing.
TEST(PrnSend, HeaderThenEachSectionInOrder) {
  auto page = newPage(kOrientationPortrait, 3);
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  RecordingSink sink;
  EXPECT_EQ(PageSendPrn(page.get(), sink, 0), rc::kSuccess);
  EXPECT_EQ(sink.waits, 0);
  // Header, K header, K data, O header, O data (each under 643 KB).
  ASSERT_EQ(sink.pieces.size(), 5u);
  EXPECT_EQ(sink.pieces[0].size(), 20u);
  EXPECT_EQ(sink.pieces[1].size(), 8u);
  EXPECT_EQ(sink.pieces[1][0], kIdK);
  EXPECT_EQ(sink.pieces[3][0], kIdO);
  std::vector<uint8_t> joined;
  for (const auto& p : sink.pieces) joined.insert(joined.end(), p.begin(), p.end());
  std::vector<uint8_t> whole;
  ASSERT_EQ(PagePrnBytes(page.get(), &whole), 1);
  EXPECT_EQ(joined, whole);
}

// The third piece (header, first section header, first section data) fails. Sending stops there,
// and the wait flag of 1 is ignored, so no end wait happens.
TEST(PrnSend, StopsAtTheFirstErrorAndReturnsIt) {
  auto page = newPage(kOrientationPortrait, 0);
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  RecordingSink sink;
  sink.failAt = 3;
  sink.failure = rc::kErrCaseOpen;
  EXPECT_EQ(PageSendPrn(page.get(), sink, 1), rc::kErrCaseOpen);
  EXPECT_EQ(sink.pieces.size(), 3u);
  EXPECT_EQ(sink.waits, 0);
}

// With the wait flag set and every piece succeeding, the end-wait result becomes the send result.
TEST(PrnSend, WaitsForTheEndOfPrintingWhenAsked) {
  auto page = newPage(kOrientationPortrait, 4);
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  RecordingSink sink;
  sink.waitResult = rc::kErrRibbonEmpty;
  EXPECT_EQ(PageSendPrn(page.get(), sink, 1), rc::kErrRibbonEmpty);
  EXPECT_EQ(sink.waits, 1);
}

// Ribbon 6 sends only grey. Noise makes the grey data larger than the panel's own 636 × 1012
// bytes, so it goes out in two pieces, the second from the overflow.
TEST(PrnSend, BusyCardSectionsComeFromPanelAndOverflow) {
  auto page = newPage(kOrientationPortrait, 6);
  std::mt19937 rng(4);
  cv::Mat& c = page->cvimg.pColor;
  for (size_t i = 0; i < c.total() * 3; ++i) c.data[i] = static_cast<uint8_t>(rng());
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  RecordingSink sink;
  ASSERT_EQ(PageSendPrn(page.get(), sink, 0), rc::kSuccess);
  ASSERT_EQ(sink.pieces.size(), 4u);  // header, grey header, own part, overflow part
  EXPECT_EQ(sink.pieces[2].size(), 636u * 1012u);
  EXPECT_GT(sink.pieces[3].size(), 0u);
}

// Before making, sending fails with kFail and nothing sent, and PagePrnBytes clears its output. An
// uninitialised page and a null page fail as well.
TEST(PrnSend, RefusesAPageWithoutAPrintImage) {
  auto page = newPage(kOrientationPortrait, 0);
  RecordingSink sink;
  EXPECT_EQ(PageSendPrn(page.get(), sink, 0), rc::kFail);
  EXPECT_TRUE(sink.pieces.empty());
  std::vector<uint8_t> bytes = {1, 2};
  EXPECT_EQ(PagePrnBytes(page.get(), &bytes), 0);
  EXPECT_TRUE(bytes.empty());
  PrintPagePtr empty(PageCreate());
  EXPECT_EQ(PageMakePrn(empty.get()), 0);
  EXPECT_EQ(PageMakePrn(nullptr), 0);
  EXPECT_EQ(PageSendPrn(nullptr, sink, 0), rc::kFail);
}

// --- round trip ----------------------------------------------------------------------

TEST(PrnRoundTrip, RandomPanelsComeBackFromTheDecoder) {
  // Panels straight through the line encoder (no dithering or compensation
  // in the way), decoded as the printer reads them.
  std::mt19937 rng(21);
  // Builds the file by hand around one K section and checks that the decoder returns the panel
  // exactly. Every third 97-byte block is noise and the others rise slowly with i/500 (at most
  // 80).
  for (int width : {636, 1012}) {
    const int height = 40;
    std::vector<uint8_t> panel(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < panel.size(); ++i) {
      // Mix of smooth runs and noise, as photos and text give.
      panel[i] = (i / 97) % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 500);
    }
    std::vector<uint8_t> data(20, 0);
    data[0] = 'C';
    data[1] = 'P';
    data[2] = 2;
    // The plane scratch buffer is allocated once and passed to every line. Each line gets a fresh
    // buffer of the worst-case size, and only the n bytes encodeLine returns are kept.
    std::vector<uint8_t> planes(prn::planeBytes(width));
    std::vector<uint8_t> code;
    for (int y = 0; y < height; ++y) {
      std::vector<uint8_t> line(prn::maxLineBytes(width));
      const size_t n = prn::encodeLine(&panel[static_cast<size_t>(y) * width], width,
                                       planes.data(), line.data(), line.size());
      ASSERT_GT(n, 0u);
      code.insert(code.end(), line.begin(), line.begin() + n);
    }
    // The section header stores the data length in three little-endian bytes.
    const uint8_t head[8] = {kIdK, 0, 0, 0, static_cast<uint8_t>(code.size()),
                             static_cast<uint8_t>(code.size() >> 8),
                             static_cast<uint8_t>(code.size() >> 16), 0};
    data.insert(data.end(), head, head + 8);
    data.insert(data.end(), code.begin(), code.end());
    const uint32_t total = static_cast<uint32_t>(data.size());
    // Bytes 4 to 7 hold the total file length, little-endian, written after everything has been
    // appended. Height fits in byte 16 alone because it is 40.
    for (int b = 0; b < 4; ++b) data[4 + b] = static_cast<uint8_t>(total >> (8 * b));
    data[16] = static_cast<uint8_t>(height);
    data[18] = static_cast<uint8_t>(width);
    data[19] = static_cast<uint8_t>(width >> 8);
    PrnImageData image;
    ASSERT_EQ(parsePrn(data, &image), "");
    ASSERT_EQ(image.panels.size(), 1u);
    ASSERT_EQ(image.panels[0].lineCount, static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      const std::vector<uint8_t> got = line(image, image.panels[0], y);
      ASSERT_TRUE(std::equal(got.begin(), got.end(),
                             panel.begin() + static_cast<size_t>(y) * width))
          << width << ":" << y;
    }
  }
}

}  // namespace
}  // namespace tavik

#include "render/PrintDataTransfer.h"

namespace tavik {
namespace {

// Stands in for the printer's command set (which the OCP passes in).
struct FakePrinterApi {
  // Records the wait flag of each piece and returns 0 for every piece. waitPrintEnd always reports
  // kErrPrinting.
  uint32_t printData(const uint8_t* data, size_t length, bool wait) {
    waits.push_back(wait);
    bytes.insert(bytes.end(), data, data + length);
    return 0;
  }
  uint32_t waitPrintEnd() {
    ++endWaits;
    return rc::kErrPrinting;
  }
  std::vector<uint8_t> bytes;
  std::vector<bool> waits;
  int endWaits = 0;
};

// PrintDataTransfer sends each of the three pieces with wait = false and waits once at the end.
// That single wait is where kErrPrinting comes from.
TEST(PrnSend, ThroughThePrintDataTransferWithoutWaitingPerPiece) {
  auto page = newPage(kOrientationPortrait, 4);
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  FakePrinterApi api;
  PrintDataTransfer<FakePrinterApi> transfer(api);
  EXPECT_EQ(PageSendPrn(page.get(), transfer, 1), rc::kErrPrinting);
  EXPECT_EQ(api.endWaits, 1);
  EXPECT_EQ(api.waits, std::vector<bool>(3, false));  // header, K header, K data
  std::vector<uint8_t> whole;
  ASSERT_EQ(PagePrnBytes(page.get(), &whole), 1);
  EXPECT_EQ(api.bytes, whole);
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A second make fails and leaves the bytes unchanged. After PageClear and the same drawing, making
// succeeds again and the bytes are identical.
TEST(PrnImage, APageIsMadeOnceUntilClearedOrInitialised) {
  auto page = newPage(kOrientationPortrait, 4);
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelResin, 10, 10, 100, 100, 0, 0, 0, 1, 1), 1);
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  std::vector<uint8_t> first;
  ASSERT_EQ(PagePrnBytes(page.get(), &first), 1);
  // Its panels now hold the encoded data: making it again would print that.
  EXPECT_EQ(PageMakePrn(page.get()), 0);
  std::vector<uint8_t> still;
  ASSERT_EQ(PagePrnBytes(page.get(), &still), 1);
  EXPECT_EQ(still, first);
  ASSERT_EQ(PageClear(page.get()), 1);
  ASSERT_EQ(PageDrawRectangle(page.get(), kPanelResin, 10, 10, 100, 100, 0, 0, 0, 1, 1), 1);
  EXPECT_EQ(PageMakePrn(page.get()), 1);
  std::vector<uint8_t> again;
  ASSERT_EQ(PagePrnBytes(page.get(), &again), 1);
  EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace tavik
