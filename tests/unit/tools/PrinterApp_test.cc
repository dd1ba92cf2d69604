// The printer application's decisions without PAPPL running: what a job's
// options make of a card, what the printer's status words make of
// printer-state-reasons, how a page PAPPL hands over in any orientation
// becomes the card as designed, how pages pair into cards, how a module's
// printer is named and when a printer may clean.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/PrinterStatus.h"
#include "render/PrintPage.h"
#include "tools/printer-app/CardAssembler.h"
#include "tools/printer-app/CardOptions.h"
#include "tools/printer-app/CleaningPage.h"
#include "tools/printer-app/ModuleAdder.h"
#include "tools/printer-app/RasterPage.h"

namespace tavik::printerapp {
namespace {

using Vendor = std::vector<std::pair<std::string, std::string>>;

// Each case pairs vendor attributes and a colour mode with the five settings settingsFor must
// derive. The first case, with no attributes and colour mode, fixes the defaults: ribbon 0, black
// on resin, no strokes-only, overlay on, kEjectYes. The monochrome case asks for "ymckok" but
// expects ribbon 4, so the colour mode decides over card-ribbon. The last case shows that an
// unrecognised value falls back to the default instead of failing.
TEST(PrinterAppOptions, VendorAttributesAndColourModeMakeTheCardSettings) {
  struct Case {
    const char* why;
    Vendor vendor;
    pappl_color_mode_t mode;
    int ribbon;
    bool blackOnResin, strokesOnly, overlay;
    uint32_t eject;
  };
  const Case cases[] = {
      {"defaults: YMCKO, black on resin, overlay, eject", {}, PAPPL_COLOR_MODE_COLOR, 0, true,
       false, true, kEjectYes},
      {"a KO ribbon", {{"card-ribbon", "ko"}}, PAPPL_COLOR_MODE_COLOR, 3, true, false, true,
       kEjectYes},
      {"monochrome prints on the resin panel alone, whatever the ribbon says",
       {{"card-ribbon", "ymckok"}}, PAPPL_COLOR_MODE_MONOCHROME, 4, true, false, true, kEjectYes},
      {"resin black for text and barcodes only", {{"card-resin-black", "text-and-barcodes"}},
       PAPPL_COLOR_MODE_COLOR, 0, true, true, true, kEjectYes},
      {"resin black off", {{"card-resin-black", "off"}}, PAPPL_COLOR_MODE_COLOR, 0, false, false,
       true, kEjectYes},
      {"no overlay, card kept inside", {{"card-overlay", "off"}, {"card-eject", "off"}},
       PAPPL_COLOR_MODE_COLOR, 0, true, false, false, kEjectNo},
      {"an unknown ribbon keeps the default", {{"card-ribbon", "rainbow"}}, PAPPL_COLOR_MODE_COLOR,
       0, true, false, true, kEjectYes},
  };
  // Each field gets its own check, so a failure names the field that differs as well as the case's
  // why.
  for (const Case& c : cases) {
    const tavik::cups::CardSettings s = settingsFor(c.vendor, c.mode);
    EXPECT_EQ(s.ribbon, c.ribbon) << c.why;
    EXPECT_EQ(s.blackOnResin, c.blackOnResin) << c.why;
    EXPECT_EQ(s.resinStrokesOnly, c.strokesOnly) << c.why;
    EXPECT_EQ(s.overlay, c.overlay) << c.why;
    EXPECT_EQ(s.eject, c.eject) << c.why;
  }
}

// What of a card's settings the printer's own attributes decide.
std::tuple<int, bool, bool, bool, uint32_t> decided(const tavik::cups::CardSettings& s) {
  // Packing the decided fields into a tuple lets one EXPECT_EQ or EXPECT_NE compare all five at
  // once; any single field that differs makes two tuples unequal.
  return {s.ribbon, s.blackOnResin, s.resinStrokesOnly, s.overlay, s.eject};
}

// For every attribute the module advertises, the value at index 0 must give exactly the settings
// of an empty vendor list, and each later value must change at least one decided field. An
// advertised value that settingsFor ignores therefore fails here.
TEST(PrinterAppOptions, EachAdvertisedValueIsUnderstoodAndTheFirstIsTheDefault) {
  const auto defaults = decided(settingsFor({}, PAPPL_COLOR_MODE_COLOR));
  for (const VendorAttribute& v : vendorAttributes()) {
    // An attribute with no values has no default to compare against, so the check stops at it.
    ASSERT_FALSE(v.values.empty()) << v.name;
    for (size_t i = 0; i < v.values.size(); ++i) {
      const auto got = decided(settingsFor({{v.name, v.values[i]}}, PAPPL_COLOR_MODE_COLOR));
      if (i == 0)
        EXPECT_EQ(got, defaults) << v.name << "=" << v.values[i] << " is the default";
      else
        EXPECT_NE(got, defaults) << v.name << "=" << v.values[i] << " changes nothing";
    }
  }
}

// Status word a and status word b become a PAPPL reason bitmask; a cover opening sets both the
// cover and door reasons.
TEST(PrinterAppOptions, StatusWordsBecomePrinterStateReasons) {
  // Every case but the empty-hopper one sets this bit, because a word without kCardInHopper reads
  // as an empty hopper and would add media-empty and media-needed to the expected reasons.
  constexpr uint32_t kHopper = status_a::kCardInHopper;
  struct Case {
    const char* why;
    uint32_t a, b;
    pappl_preason_t reasons;
  };
  const Case cases[] = {
      {"ready", kHopper, 0, PAPPL_PREASON_NONE},
      {"cover open", kHopper | status_a::kCoverOpen, 0,
       PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_DOOR_OPEN},
      {"a jam", kHopper, status_b::kCardStuck, PAPPL_PREASON_MEDIA_JAM},
      {"hopper empty", 0, 0, PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_NEEDED},
      {"ribbon out", kHopper, status_b::kRibbonEmpty, PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
      {"a head fault has no bit of its own", kHopper, status_b::kHeadFaults, PAPPL_PREASON_OTHER},
  };
  for (const Case& c : cases) EXPECT_EQ(reasonsFor(c.a, c.b), c.reasons) << c.why;
}

// ribbonLevel gives a percentage of kFullRibbonPrints: half of that count gives 50, and three
// times that count gives 100 rather than 300, so the value is capped.
TEST(PrinterAppOptions, RibbonLevelIsAShareOfAFullRollCappedAtAHundred) {
  EXPECT_EQ(ribbonLevel(0), 0);
  EXPECT_EQ(ribbonLevel(kFullRibbonPrints / 2), 50);
  EXPECT_EQ(ribbonLevel(kFullRibbonPrints * 3), 100);
}

TEST(PrinterAppNames, AModuleIsNamedByItsNameOrItsPrinterAndByItsAddressWhenTheNameIsTaken) {
  const FoundModule m{"TAVIK TC-D200 (10.0.0.7)", "tavik://10.0.0.7", "MFG:Tavik;", "", ""};
  EXPECT_EQ(printerNameFor(m, {}), "TAVIK TC-D200");
  EXPECT_EQ(printerNameFor(m, {"TAVIK TC-D200"}), "TAVIK TC-D200 (10.0.0.7)");
  // A module a person named on this PC is called so.
  const FoundModule named{"TAVIK TC-D200 (10.0.0.7)", "tavik://10.0.0.7", "MFG:Tavik;",
                          "Front desk", "Hall"};
  // A name set on this PC wins over the module's own name even when that own name is taken; only
  // when the set name is itself taken does the address follow in parentheses.
  EXPECT_EQ(printerNameFor(named, {"TAVIK TC-D200"}), "Front desk");
  EXPECT_EQ(printerNameFor(named, {"Front desk"}), "Front desk (10.0.0.7)");
}

// A white card with a block on it, as raster lines.
cv::Mat page(bool blank) {
  // The image is a landscape card of kCardShortSide rows by kCardLongSide columns, all white.
  // Blank pages stay white, so the assembler can recognise a blank back and leave it out.
  cv::Mat m(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  if (!blank) m(cv::Rect(100, 100, 200, 200)).setTo(cv::Scalar(30, 60, 200));
  return m;
}

// The blank flags give one entry per page in order; the expected list gives the number of sides in
// each card delivered to the sink.
TEST(PrinterAppCards, PagesPairIntoCards) {
  struct Case {
    const char* why;
    bool twoSided;
    std::vector<bool> blankPages;
    std::vector<size_t> sidesPerCard;
  };
  const Case cases[] = {
      {"one-sided: each page a card", false, {false, false, true}, {1, 1, 1}},
      {"two-sided: front and back of one card", true, {false, false}, {2}},
      {"two-sided: a blank back is left out", true, {false, true}, {1}},
      {"two-sided: a last front alone is printed at the end", true, {false, false, false}, {2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sides;
    // The sink records how many sides each card has, checks that none is empty, and returns true
    // so that the job goes on.
    CardAssembler cards({}, c.twoSided, [&](const client::CardImages& card) {
      sides.push_back(card.sides.size());
      for (const auto& side : card.sides) EXPECT_FALSE(side.empty()) << c.why;
      return true;
    });
    // In the last case, pages one and two pair into a card and the third front waits; only finish
    // delivers it, which gives {2, 1}.
    for (bool blank : c.blankPages) {
      const cv::Mat m = page(blank);
      ASSERT_EQ(cards.addPage(tavik::cups::rgbRasterHeader(m.cols, m.rows),
                              tavik::cups::rgbLinesOf(m)),
                "")
          << c.why;
    }
    ASSERT_EQ(cards.finish(), "") << c.why;
    EXPECT_EQ(sides, c.sidesPerCard) << c.why;
    // The count of cards printed must match the number of cards the sink received.
    EXPECT_EQ(cards.cardsPrinted(), int(c.sidesPerCard.size())) << c.why;
  }
}

// IPP images a card onto the portrait medium as the job's orientation
// says; whichever way it came, the card printed is the one designed: the
// print image of the landscape card given straight to the card's
// assembler, as the CUPS filter gives it. The card is a pixel off the
// card's size each way, as PWG's 300 dpi card is.
TEST(PrinterAppCards, APageInAnyOrientationPrintsTheCardAsDesigned) {
  // The card image is one row taller and one column narrower than the card. Its first channel
  // rises with x, its second with y and its third stays at 90, so any turn or mirror gives
  // different bytes and cannot pass as the designed card.
  cv::Mat card(kCardShortSide + 1, kCardLongSide - 1, CV_8UC3);
  for (int y = 0; y < card.rows; ++y)
    for (int x = 0; x < card.cols; ++x)
      card.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x * 255 / card.cols), uint8_t(y * 255 / card.rows), 90);
  // A one-sided assembler takes a single page, and the bytes of the first side it hands over are
  // what the card prints.
  auto printImage = [](const cups_page_header2_t& header, const tavik::cups::LineSource& lines,
                       bool halfTurned) {
    std::vector<uint8_t> image;
    CardAssembler cards({}, false, [&](const client::CardImages& c) {
      image = c.sides.front();
      return true;
    });
    EXPECT_EQ(cards.addPage(header, lines, halfTurned), "");
    return image;
  };
  // This reference is the landscape card given directly, with no half turn, as the CUPS filter
  // gives it.
  const std::vector<uint8_t> designed =
      printImage(tavik::cups::rgbRasterHeader(card.cols, card.rows), tavik::cups::rgbLinesOf(card),
                 false);
  ASSERT_FALSE(designed.empty());

  struct Case {
    const char* how;
    ipp_orient_t orientation;
    int turn;  // how the medium holds the card; -1: as it is
    bool halfTurned;
  };
  // The medium holds the card turned one way or the other. RasterPage must report halfTurned for
  // the landscape and reverse-portrait holdings, and its header, lines and that flag must rebuild
  // the reference bytes exactly.
  const Case cases[] = {
      {"landscape", IPP_ORIENT_LANDSCAPE, cv::ROTATE_90_COUNTERCLOCKWISE, true},
      {"reverse landscape", IPP_ORIENT_REVERSE_LANDSCAPE, cv::ROTATE_90_CLOCKWISE, false},
      {"portrait", IPP_ORIENT_PORTRAIT, cv::ROTATE_90_CLOCKWISE, false},
      {"reverse portrait", IPP_ORIENT_REVERSE_PORTRAIT, cv::ROTATE_90_COUNTERCLOCKWISE, true},
      {"landscape on a landscape page", IPP_ORIENT_LANDSCAPE, -1, false},
  };
  for (const Case& c : cases) {
    cv::Mat held = card;
    if (c.turn >= 0) cv::rotate(card, held, c.turn);
    RasterPage page;
    ASSERT_EQ(page.start(tavik::cups::rgbRasterHeader(held.cols, held.rows), c.orientation), "")
        << c.how;
    EXPECT_EQ(page.halfTurned(), c.halfTurned) << c.how;
    const tavik::cups::LineSource from = tavik::cups::rgbLinesOf(held);
    // The buffer holds one RGB line, three bytes for each pixel of the held width.
    std::vector<uint8_t> line(size_t(held.cols) * 3);
    for (int y = 0; y < held.rows; ++y) {
      ASSERT_TRUE(from(line.data(), line.size()));
      ASSERT_TRUE(page.writeLine(unsigned(y), line.data())) << c.how;
    }
    // Rows are numbered from 0, so row held.rows lies one past the last row and must be refused.
    EXPECT_FALSE(page.writeLine(unsigned(held.rows), line.data())) << c.how;  // past the end
    EXPECT_TRUE(printImage(page.header(), page.lines(), page.halfTurned()) == designed) << c.how;
  }
}

// The cases are a zero width, a height one over kMaxRasterSide, and 801 bytes for a 100-pixel
// line, one more than the 800 allowed at eight bytes a pixel. start must refuse each one, and
// writeLine must then accept nothing.
TEST(PrinterAppCards, APageHeaderOutOfBoundsIsRefusedBeforeAnythingIsAllocated) {
  struct Case {
    const char* why;
    unsigned width, height, bytesPerLine;
  };
  const Case cases[] = {
      {"no width", 0, 100, 0},
      {"too tall", 100, tavik::cups::kMaxRasterSide + 1, 300},
      {"lines longer than 8 bytes a pixel", 100, 100, 801},
  };
  for (const Case& c : cases) {
    cups_page_header2_t h = tavik::cups::rgbRasterHeader(c.width, c.height);
    h.cupsBytesPerLine = c.bytesPerLine;
    RasterPage page;
    EXPECT_NE(page.start(h, IPP_ORIENT_LANDSCAPE).find("refused"), std::string::npos) << c.why;
    const uint8_t line[1] = {0};
    EXPECT_FALSE(page.writeLine(0, line)) << c.why;
  }
}

// PAPPL hands a page's lines in order; a page cut short (or a line out of
// its place) is never printed with what happened to be in memory.
TEST(PrinterAppCards, APageWithLinesMissingGivesNoLine) {
  // The page is 10 by 20 RGB, so each line is 30 bytes. Rows 0 to 18 arrive, a repeated row 5 is
  // rejected, and the incomplete page gives no line. Row 19 completes it, after which the first
  // line read back is the thirty 7s written.
  for (ipp_orient_t orientation : {IPP_ORIENT_PORTRAIT, IPP_ORIENT_LANDSCAPE}) {
    RasterPage page;
    ASSERT_EQ(page.start(tavik::cups::rgbRasterHeader(10, 20), orientation), "");
    const std::vector<uint8_t> line(30, 7);
    for (unsigned y = 0; y < 19; ++y) ASSERT_TRUE(page.writeLine(y, line.data()));
    EXPECT_FALSE(page.writeLine(5, line.data()));  // again
    EXPECT_FALSE(page.complete());
    EXPECT_EQ(page.linesKept(), 19u);
    std::vector<uint8_t> out(30);
    EXPECT_FALSE(page.lines()(out.data(), out.size()));
    ASSERT_TRUE(page.writeLine(19, line.data()));
    EXPECT_TRUE(page.complete());
    EXPECT_TRUE(page.lines()(out.data(), out.size()));
    EXPECT_EQ(out, line);
  }
}

TEST(PrinterAppCards, ASinkThatStopsStopsTheJobAndTheCardIsNotCounted) {
  // A sink that returns false stops the job.
  CardAssembler cards({}, false, [](const client::CardImages&) { return false; });
  const cv::Mat m = page(false);
  // addPage reports "stopped", and the refused card does not count as printed.
  EXPECT_EQ(cards.addPage(tavik::cups::rgbRasterHeader(m.cols, m.rows), tavik::cups::rgbLinesOf(m)),
            "stopped");
  EXPECT_EQ(cards.cardsPrinted(), 0);
}

TEST(PrinterAppCards, APageThatEndsEarlyIsRefusedNotPrinted) {
  bool printed = false;
  // The assignment both records that the sink was reached and returns true.
  CardAssembler cards({}, false, [&](const client::CardImages&) { return printed = true; });
  const cv::Mat m = page(false);
  int lines = 0;
  // The source succeeds nine times (calls 1 to 9) and fails on the tenth, giving fewer lines than
  // the header promises.
  const auto shortSource = [&](uint8_t*, size_t) { return ++lines < 10; };
  EXPECT_NE(cards.addPage(tavik::cups::rgbRasterHeader(m.cols, m.rows), shortSource), "");
  EXPECT_FALSE(printed);
}

// The cleaning card goes in by hand through the open cover, with the
// hopper empty and nothing moving; anything else is said, not cleaned.
TEST(PrinterAppCleaning, OnlyAnOpenCoverAnEmptyHopperAndAStillPrinterClean) {
  struct Case {
    const char* why;
    uint32_t a;
    const char* says;  // "" ready
  };
  const Case cases[] = {
      {"cover open, hopper empty", status_a::kCoverOpen, ""},
      {"cover closed", 0, "the cover is closed"},
      {"cards still in the hopper", status_a::kCoverOpen | status_a::kCardInHopper,
       "the hopper holds cards"},
      {"printing", status_a::kCoverOpen | status_a::kPrinting, "busy with a card"},
  };
  for (const Case& c : cases) {
    // Only status word a varies here; word b is zero, so none of its faults play a part.
    const std::string why = cleaningNotReadyReason(c.a, 0);
    // An empty expected fragment means the printer is ready and the reason must be empty;
    // otherwise the returned sentence must contain the fragment.
    if (*c.says == '\0')
      EXPECT_EQ(why, "") << c.why;
    else
      EXPECT_NE(why.find(c.says), std::string::npos) << c.why << ": " << why;
  }
}

}  // namespace
}  // namespace tavik::printerapp
