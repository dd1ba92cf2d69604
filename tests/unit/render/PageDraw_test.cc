/*
 * Checks the page drawing calls against the OpenCV panels they paint into: lines, rectangles and
 * ellipses on the colour, resin and fluorescent panels, and image files scaled into a box. Each
 * test gets a fresh landscape page from the Drawing fixture, whose panels start white (255 in
 * every channel). Tests read pixels back through the fixture's panel accessors and count changed
 * samples with differing(). Images adds a scoped sysroot holding a 200 x 100 striped bitmap, and
 * PageDrawImage, given plain module paths, finds the files written there. HugeImages feeds files
 * whose headers claim oversized dimensions to imageSizeAllowed and PageDrawImage.
 */
#include "render/PageDraw.h"

#include "render/ImageFile.h"
#include "render/ImageProbe.h"
#include "render/PrintPage.h"
#include "tests/support/TestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <filesystem>
#include <string>

namespace tavik {
namespace {

// Samples (channel by channel) where two images differ.
int differing(const cv::Mat& a, const cv::Mat& b) {
  // a != b compares channel by channel and gives a mask with as many channels as the inputs;
  // reshape(1) views it as one channel, which countNonZero needs, so a pixel differing in two of
  // its three channels counts 2.
  return cv::countNonZero(cv::Mat(a != b).reshape(1));
}
int differing(const cv::Mat& a, const cv::Scalar& v) {
  cv::Mat diff;
  // absdiff is zero exactly where a sample equals the matching scalar component, so the count
  // after reshape(1) is the number of samples off that value.
  cv::absdiff(a, v, diff);
  return cv::countNonZero(diff.reshape(1));
}

class Drawing : public ::testing::Test {
 protected:
  // Every test starts from a newly created page; a fatal failure here stops gtest from running the
  // test body on an uninitialised page.
  void SetUp() override {
    page_.reset(PageCreate());
    ASSERT_EQ(PageInit(page_.get(), kOrientationLandscape, 0, 1), 1);
  }
  PrintPage* page() { return page_.get(); }
  cv::Mat& colour() { return page_->cvimg.pColor; }
  cv::Mat& resin() { return page_->cvimg.pResin; }
  // True only while all three panels hold nothing but white: 255 in each colour channel and 255 in
  // the resin and fluorescent panels.
  bool untouched() {
    return differing(colour(), cv::Scalar(255, 255, 255)) == 0 &&
           differing(resin(), cv::Scalar(255)) == 0 &&
           differing(page_->cvimg.pFluorescent, cv::Scalar(255)) == 0;
  }

  // Owns the page for one test; page() hands out the raw pointer that the drawing calls take.
  PrintPagePtr page_;
};

TEST_F(Drawing, RedLineOnRowZero) {
  // Colour arguments are given as r, g, b but the panel stores BGR, so red 255 reads back as
  // Vec3b(0, 0, 255).
  ASSERT_EQ(PageDrawLine(page(), kPanelColor, 0, 0, 100, 0, 255, 0, 0, 1), 1);
  for (int x = 0; x <= 100; ++x) {
    ASSERT_EQ(colour().at<cv::Vec3b>(0, x), cv::Vec3b(0, 0, 255)) << x;
  }
  // End points are inclusive: x 0 to 100 is 101 pixels, and x 101 must still be white.
  EXPECT_EQ(colour().at<cv::Vec3b>(0, 101), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(differing(colour().row(1), cv::Scalar(255, 255, 255)), 0);
  // Each of the 101 pixels loses blue and green (255 to 0) and keeps red at 255, so 101 * 2 = 202
  // samples change; this also shows a 1-wide line touches no other row.
  EXPECT_EQ(differing(colour(), cv::Scalar(255, 255, 255)), 101 * 2);
}

// One colour given to a single-channel panel and the value that panel should hold inside the
// shape.
struct ResinCase {
  int r, g, b;
  uint8_t expected;
};

class ResinRectangle : public Drawing, public ::testing::WithParamInterface<ResinCase> {};

TEST_P(ResinRectangle, OnlyTheBArgumentReachesASingleChannelPanel) {
  const auto& c = GetParam();
  // Filled rectangle from (10, 10) to (20, 20), inclusive at both ends: 11 x 11 = 121 pixels. Only
  // c.b reaches the resin panel, so {255, 255, 0} still draws 0.
  ASSERT_EQ(PageDrawRectangle(page(), kPanelResin, 10, 10, 20, 20, c.r, c.g, c.b, 0, 1), 1);
  // Scanning two pixels beyond each edge shows that nothing leaks outside the rectangle.
  for (int y = 8; y <= 22; ++y) {
    for (int x = 8; x <= 22; ++x) {
      const bool inside = y >= 10 && y <= 20 && x >= 10 && x <= 20;
      ASSERT_EQ(resin().at<uint8_t>(y, x), inside ? c.expected : 255) << x << "," << y;
    }
  }
  // With b = 255 the shape matches the white panel and no pixel changes; otherwise all 121 do.
  EXPECT_EQ(cv::countNonZero(resin() != 255), c.expected == 255 ? 0 : 121);
}

INSTANTIATE_TEST_SUITE_P(Colours, ResinRectangle,
                         ::testing::Values(ResinCase{0, 0, 0, 0}, ResinCase{255, 255, 0, 0},
                                           ResinCase{0, 0, 128, 128},
                                           ResinCase{0, 0, 255, 255}),
                         [](const auto& info) {
                           // Test names must be unique identifiers, so the cases become R0G0B0,
                           // R255G255B0, R0G0B128 and R0G0B255.
                           const auto& c = info.param;
                           return "R" + std::to_string(c.r) + "G" + std::to_string(c.g) + "B" +
                                  std::to_string(c.b);
                         });

TEST_F(Drawing, RectangleOutline) {
  // Outline of width 1 on the same 11 x 11 box: its border is 4 * 11 - 4 = 40 pixels, and the 9 x
  // 9 inside stays white.
  ASSERT_EQ(PageDrawRectangle(page(), kPanelResin, 10, 10, 20, 20, 0, 0, 0, 1, 0), 1);
  EXPECT_EQ(resin().at<uint8_t>(10, 15), 0);
  EXPECT_EQ(resin().at<uint8_t>(20, 20), 0);
  EXPECT_EQ(resin().at<uint8_t>(15, 15), 255);
  EXPECT_EQ(cv::countNonZero(resin() != 255), 40);
}

TEST_F(Drawing, CircleWithNoWidthIsAVerticalSegment) {
  // A box 0 wide (x 50 to 50) gives a horizontal semi-axis of 0, so the ellipse reduces to one
  // column of ink from row 10 to row 30, height 21.
  ASSERT_EQ(PageDrawCircle(page(), kPanelResin, 50, 10, 50, 30, 0, 0, 0, 1, 0), 1);
  cv::Mat ink = resin() != 255;
  const cv::Rect box = cv::boundingRect(ink);
  EXPECT_EQ(box.x, 50);
  EXPECT_EQ(box.width, 1);
  EXPECT_EQ(box.y, 10);
  EXPECT_EQ(box.height, 21);
}

TEST_F(Drawing, FilledCircleIsInscribedInItsBox) {
  // r 0, g 0, b 255 is blue, stored as BGR (255, 0, 0); inRange masks exactly those pixels.
  ASSERT_EQ(PageDrawCircle(page(), kPanelColor, 100, 100, 200, 160, 0, 0, 255, 1, 1), 1);
  cv::Mat ink;
  cv::inRange(colour(), cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), ink);
  // Centre (150, 130), semi-axes 50 and 30.
  EXPECT_EQ(cv::boundingRect(ink), cv::Rect(100, 100, 101, 61));
  EXPECT_EQ(colour().at<cv::Vec3b>(130, 150), cv::Vec3b(255, 0, 0));
  // (101, 101) is inside the box but outside the ellipse near its corner, so it stays white.
  EXPECT_EQ(colour().at<cv::Vec3b>(101, 101), cv::Vec3b(255, 255, 255));
}

struct PanelCase {
  int panel;
  int expected;
};

class PanelChoice : public Drawing, public ::testing::WithParamInterface<PanelCase> {};

// For each panel all three shapes must return the same flag; refused calls must leave no trace on
// any panel.
TEST_P(PanelChoice, OverlayAndUnknownPanelsRefuseEveryShape) {
  const int p = GetParam().panel;
  const int want = GetParam().expected;
  EXPECT_EQ(PageDrawLine(page(), p, 0, 0, 10, 10, 0, 0, 0, 1), want);
  EXPECT_EQ(PageDrawRectangle(page(), p, 0, 0, 10, 10, 0, 0, 0, 1, 0), want);
  EXPECT_EQ(PageDrawCircle(page(), p, 0, 0, 10, 10, 0, 0, 0, 1, 1), want);
  // Accepted panels do draw, so untouched() only holds for the refusals.
  if (want == 0) {
    EXPECT_TRUE(untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(Panels, PanelChoice,
                         ::testing::Values(PanelCase{kPanelColor, 1}, PanelCase{kPanelResin, 1},
                                           PanelCase{kPanelFluorescent, 1},
                                           PanelCase{kPanelOverlay, 0}, PanelCase{-1, 0},
                                           PanelCase{7, 0}),
                         [](const auto& info) {
                           // A minus sign cannot appear in a test name, so -1 becomes Minus1 while
                           // 7 becomes Panel7.
                           const int p = info.param.panel;
                           return p < 0 ? std::string("Minus") + std::to_string(-p)
                                        : "Panel" + std::to_string(p);
                         });

TEST_F(Drawing, ArgumentsTheDrawingLibraryRejectsFailWithoutDrawing) {
  // Negative semi-axes: the end lies left of or above the start.
  EXPECT_EQ(PageDrawCircle(page(), kPanelColor, 100, 100, 50, 150, 0, 0, 0, 1, 0), 0);
  // The first call has its end left of the start (x 50 < 100), this one has it above (y 50 < 100)
  // with filling on.
  EXPECT_EQ(PageDrawCircle(page(), kPanelColor, 100, 100, 150, 50, 0, 0, 0, 1, 1), 0);
  // Strokes wider than 255.
  EXPECT_EQ(PageDrawLine(page(), kPanelColor, 0, 0, 10, 10, 0, 0, 0, 256), 0);
  EXPECT_EQ(PageDrawRectangle(page(), kPanelColor, 0, 0, 10, 10, 0, 0, 0, 256, 0), 0);
  EXPECT_EQ(PageDrawCircle(page(), kPanelColor, 0, 0, 10, 10, 0, 0, 0, 256, 0), 0);
  // Widths of 0 and below are refused as well as anything past 255, such as 40000.
  EXPECT_EQ(PageDrawLine(page(), kPanelColor, 0, 0, 10, 10, 0, 0, 0, 0), 0);
  EXPECT_EQ(PageDrawLine(page(), kPanelColor, 0, 0, 10, 10, 0, 0, 0, -3), 0);
  EXPECT_EQ(PageDrawRectangle(page(), kPanelColor, 0, 0, 10, 10, 0, 0, 0, 40000, 0), 0);
  // Checked after every call above: a refused call draws nothing, not even part of a stroke.
  EXPECT_TRUE(untouched());
}

TEST_F(Drawing, ExtremeCoordinatesAreClippedNotFatal) {
  // End points at the limits of int still return 1: the stroke is cut to the panel instead of
  // failing.
  EXPECT_EQ(PageDrawLine(page(), kPanelResin, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0, 0, 3), 1);
  // A 3-row filled band from x -5000000 to 5000000 crosses the whole panel, which the check at
  // (11, 500) reads back.
  EXPECT_EQ(PageDrawRectangle(page(), kPanelResin, -5000000, 10, 5000000, 12, 0, 0, 0, 1, 1), 1);
  EXPECT_EQ(PageDrawCircle(page(), kPanelFluorescent, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0,
                           0, 2, 0),
            1);
  EXPECT_EQ(resin().at<uint8_t>(11, 500), 0);
  // Filled shapes cost time by their size: a huge box is cut to the panel,
  // a huge filled ellipse is refused.
  EXPECT_EQ(PageDrawRectangle(page(), kPanelResin, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0, 7, 1,
                              1),
            1);
  // The full int range filled rectangle is cut to the panel and sets every resin sample to b = 7.
  EXPECT_EQ(differing(resin(), cv::Scalar(7)), 0);
  // An outline of width 3 along row 5 spreads to row 6 (now 9) but not to row 8 (still 7).
  EXPECT_EQ(PageDrawRectangle(page(), kPanelResin, INT_MIN, 5, INT_MAX, 5, 0, 0, 9, 3, 0), 1);
  EXPECT_EQ(resin().at<uint8_t>(6, 500), 9);
  EXPECT_EQ(resin().at<uint8_t>(8, 500), 7);
  // The same full range box as a filled ellipse is refused with 0.
  EXPECT_EQ(PageDrawCircle(page(), kPanelResin, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0, 0, 1, 1),
            0);
  // A filled ellipse 200000 pixels across is still accepted; centred on (0, 0) it covers the whole
  // panel, so every resin sample ends as 3.
  EXPECT_EQ(PageDrawCircle(page(), kPanelResin, -100000, -100000, 100000, 100000, 0, 0, 3, 1, 1),
            1);
  EXPECT_EQ(differing(resin(), cv::Scalar(3)), 0);
}

// --- images -------------------------------------------------------------------

// 200 x 100: left quarter blue, middle half green, right quarter red.
cv::Mat stripes() {
  // BGR throughout: a green base, blue over columns 0..49 and red over 150..199.
  cv::Mat m(100, 200, CV_8UC3, cv::Scalar(0, 255, 0));
  m.colRange(0, 50).setTo(cv::Scalar(255, 0, 0));
  m.colRange(150, 200).setTo(cv::Scalar(0, 0, 255));
  return m;
}

class Images : public Drawing {
 protected:
  // The base SetUp creates the page first; the bitmap goes under the scoped sysroot through
  // root_.path.
  void SetUp() override {
    Drawing::SetUp();
    std::filesystem::create_directories(root_.path("/flash/ocp/images"));
    ASSERT_TRUE(cv::imwrite(root_.path("/flash/ocp/images/stripes.bmp"), stripes()));
  }
  test::ScopedSysroot root_;
  // The PageDrawImage calls pass 10, 20, 30 as r, g, b, and the margins of the box read back as
  // this BGR triple.
  const cv::Vec3b background_{30, 20, 10};  // r 10, g 20, b 30
};

// A module has the codecs library only under its run-time name (no
// development package with the plain libopencv_imgcodecs.so): that name,
// versioned as the library itself says, is the one the firmware opens.
TEST(ImageCodecs, OpenedByTheLibrarysRunTimeName) {
  // The name must be the stem followed only by digits and dots, and a library of that name must
  // load.
  const std::string name = imageCodecsLibrary();
  // "libopencv_imgcodecs.so." and a version of digits and dots (without
  // <regex>, whose GCC 12 code warns in the sanitizer build).
  const std::string stem = "libopencv_imgcodecs.so.";
  // If name is shorter than the stem or starts differently, version stays empty and the
  // expectation below fails.
  const std::string version = name.substr(0, stem.size()) == stem ? name.substr(stem.size()) : "";
  EXPECT_TRUE(!version.empty() && version.find_first_not_of("0123456789.") == std::string::npos)
      << name;
  // RTLD_NOW resolves every symbol while loading, so a library missing one fails here too; dlerror
  // gives the reason, and the handle is closed again right away.
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  ::dlclose(library);
}

TEST_F(Images, FullShowsTheWholeImageWithMargins) {
  // kScaleFull fits the whole 200 x 100 image into the box: halved to 100 x 50 and centred in rows
  // 0..99, it fills rows 25..74 and columns 0..99, leaving the rest of the 101 x 101 box as
  // background.
  ASSERT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 100, 100, 10, 20, 30, kScaleFull,
                          "/flash/ocp/images/stripes.bmp"),
            1);
  for (int y = 0; y <= 100; ++y) {
    const bool band = y >= 25 && y <= 74;
    // Column 100 belongs to the box but lies past the 100 image columns, so it is background on
    // every row, band or not.
    EXPECT_EQ(colour().at<cv::Vec3b>(y, 100), background_) << y;
    // Rows outside the band are pure background across the whole box.
    if (!band) {
      for (int x = 0; x <= 100; ++x) ASSERT_EQ(colour().at<cv::Vec3b>(y, x), background_) << y;
      continue;
    }
    // At half scale blue spans columns 0..24, green 25..74 and red 75..99, so x 10, 50 and 90 each
    // sample one stripe.
    EXPECT_EQ(colour().at<cv::Vec3b>(y, 10), cv::Vec3b(255, 0, 0)) << y;
    EXPECT_EQ(colour().at<cv::Vec3b>(y, 50), cv::Vec3b(0, 255, 0)) << y;
    EXPECT_EQ(colour().at<cv::Vec3b>(y, 90), cv::Vec3b(0, 0, 255)) << y;
  }
  // Outside the box the page keeps its white.
  EXPECT_EQ(colour().at<cv::Vec3b>(0, 101), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(colour().at<cv::Vec3b>(101, 0), cv::Vec3b(255, 255, 255));
}

TEST_F(Images, BestFillsTheBoxWithTheMiddle) {
  // kScaleBest covers the box instead: the image already has the box's 100 rows, so only its
  // middle 100 columns, all green, remain.
  ASSERT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 100, 100, 10, 20, 30, kScaleBest,
                          "/flash/ocp/images/stripes.bmp"),
            1);
  const cv::Mat box = colour()(cv::Rect(0, 0, 100, 100));
  EXPECT_EQ(differing(box, cv::Scalar(0, 255, 0)), 0);
  // Row 100 and column 100 of the box stay background, as with kScaleFull.
  EXPECT_EQ(colour().at<cv::Vec3b>(100, 50), background_);
  EXPECT_EQ(colour().at<cv::Vec3b>(50, 100), background_);
}

TEST_F(Images, WidthIsFullAndHeightIsBestForAWideImage) {
  // Each call draws on its own fresh page; clone copies the pixels so the result stays valid after
  // p is destroyed on return.
  auto drawn = [&](int scale) {
    PrintPagePtr p(PageCreate());
    EXPECT_EQ(PageInit(p.get(), kOrientationLandscape, 0, 1), 1);
    EXPECT_EQ(PageDrawImage(p.get(), kPanelColor, 0, 0, 100, 100, 10, 20, 30, scale,
                            "/flash/ocp/images/stripes.bmp"),
              1);
    return p->cvimg.pColor.clone();
  };
  const cv::Mat full = drawn(kScaleFull);
  const cv::Mat best = drawn(kScaleBest);
  // For a wide image, fitting the width is the same limit as kScaleFull and fitting the height the
  // same as kScaleBest.
  EXPECT_EQ(differing(drawn(kScaleWidth), full), 0);
  EXPECT_EQ(differing(drawn(kScaleHeight), best), 0);
  // Without this, the two checks above would pass even if every mode drew the same thing.
  EXPECT_GT(differing(full, best), 0);
}

TEST_F(Images, TallImageInFullGetsSideMargins) {
  cv::Mat tall;
  // The transposed stripes are 100 wide and 200 high, green on rows 50..149.
  cv::transpose(stripes(), tall);  // 100 x 200
  ASSERT_TRUE(cv::imwrite(root_.path("/flash/ocp/images/tall.bmp"), tall));
  // Full fit halves it to 50 x 100, centred in columns 25..74: columns 24 and 75 are margin and
  // column 50 reads the green middle.
  ASSERT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 100, 100, 10, 20, 30, kScaleFull,
                          "/flash/ocp/images/tall.bmp"),
            1);
  EXPECT_EQ(colour().at<cv::Vec3b>(50, 24), background_);
  EXPECT_EQ(colour().at<cv::Vec3b>(50, 75), background_);
  EXPECT_EQ(colour().at<cv::Vec3b>(50, 50), cv::Vec3b(0, 255, 0));
}

TEST_F(Images, FailuresLeaveThePageUntouched) {
  const std::string file = "/flash/ocp/images/stripes.bmp";
  // A box of zero width (x 10 to 10), then zero height, then reversed corners, are refused.
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, 10, 10, 10, 100, 0, 0, 0, kScaleFull, file), 0);
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, 10, 10, 100, 10, 0, 0, 0, kScaleFull, file), 0);
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, 100, 100, 10, 10, 0, 0, 0, kScaleFull, file), 0);
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 100, 100, 0, 0, 0, kScaleFull,
                          "/flash/ocp/images/missing.bmp"),
            0);
  // The overlay panel and scale value 4, outside the known modes, are refused too.
  EXPECT_EQ(PageDrawImage(page(), kPanelOverlay, 0, 0, 100, 100, 0, 0, 0, kScaleFull, file), 0);
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 100, 100, 0, 0, 0, 4, file), 0);
  // A box wholly outside the page.
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, 2000, 2000, 2100, 2100, 0, 0, 0, kScaleBest, file),
            0);
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, -300, -300, -200, -200, 0, 0, 0, kScaleBest, file),
            0);
  // A text file is no image.
  ASSERT_TRUE(test::writeFile(root_.path("/flash/ocp/images/note.bmp"), "not an image"));
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 100, 100, 0, 0, 0, kScaleBest,
                          "/flash/ocp/images/note.bmp"),
            0);
  // The full int range box is accepted and draws, which is why the page is cleared before
  // untouched() is checked.
  EXPECT_EQ(PageDrawImage(page(), kPanelColor, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0, 0,
                          kScaleFull, file),
            1);  // extreme but valid: the band is cut to the page
  // PageClear returns every panel to white; without it the draw just above would fail the check.
  PageClear(page());
  EXPECT_TRUE(untouched());
}

TEST_F(Images, BoxReachingPastThePageIsCutToIt) {
  // Only the part of the box that lands on the page is drawn: (600, 1000) is inside it and shows
  // the green middle.
  ASSERT_EQ(PageDrawImage(page(), kPanelColor, 962, 586, 1062, 686, 10, 20, 30, kScaleBest,
                          "/flash/ocp/images/stripes.bmp"),
            1);
  // Row 585 is one above the box's top edge at 586, so it stays white.
  EXPECT_EQ(colour().at<cv::Vec3b>(600, 1000), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(colour().at<cv::Vec3b>(585, 1000), cv::Vec3b(255, 255, 255));
}

struct FormatCase {
  const char* file;
  // False lets lossy formats differ from the written colour by a tolerance.
  bool exact;  // lossless
};

class ImageFormats : public Images, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ImageFormats, LoadsTheFileFormatsOfTheStore) {
  const std::string module = std::string("/flash/ocp/images/") + GetParam().file;
  cv::Mat grey(100, 200, CV_8UC1, cv::Scalar(90));
  // The greymap format holds one channel, so .pgm files get a flat grey 90 image and every other
  // format gets the stripes.
  const bool colourFile = std::string(GetParam().file).find(".pgm") == std::string::npos;
  ASSERT_TRUE(cv::imwrite(root_.path(module), colourFile ? stripes() : grey));
  // Best fit puts the image middle at (50, 50): green for the stripes, grey 90 copied into all
  // three channels for the greymap.
  ASSERT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 100, 100, 10, 20, 30, kScaleBest, module), 1);
  const cv::Vec3b got = colour().at<cv::Vec3b>(50, 50);
  const cv::Vec3b want = colourFile ? cv::Vec3b(0, 255, 0) : cv::Vec3b(90, 90, 90);
  // JPEG is lossy; 12 per channel allows for its compression error.
  const int tolerance = GetParam().exact ? 0 : 12;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << c;
}

// The name generator skips the leading "a.", so the tests are named bmp, jpg, pgm, ppm and ras.
INSTANTIATE_TEST_SUITE_P(Files, ImageFormats,
                         ::testing::Values(FormatCase{"a.bmp", true}, FormatCase{"a.jpg", false},
                                           FormatCase{"a.pgm", true}, FormatCase{"a.ppm", true},
                                           FormatCase{"a.ras", true}),
                         [](const auto& info) { return std::string(info.param.file + 2); });

TEST_F(Images, ImageOnASingleChannelPanelIsGrey) {
  // On a single-channel panel the image is drawn as grey; b = 200 becomes the margin value.
  ASSERT_EQ(PageDrawImage(page(), kPanelResin, 0, 0, 100, 100, 0, 0, 200, kScaleBest,
                          "/flash/ocp/images/stripes.bmp"),
            1);
  EXPECT_NEAR(resin().at<uint8_t>(50, 50), 150, 1);  // green's grey value
  // (100, 100) is the box's last row and column, outside the 100 x 100 image area, so it holds the
  // background 200.
  EXPECT_EQ(resin().at<uint8_t>(100, 100), 200);
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// Patches the stated size of an image file in place.
void patch(const std::string& file, size_t offset, const std::string& bytes) {
  // The whole file is read, overwritten at offset and written back; the ASSERT stops before
  // writing when the file is too short to hold the new bytes.
  std::string data = test::readFile(file);
  ASSERT_GE(data.size(), offset + bytes.size());
  data.replace(offset, bytes.size(), bytes);
  ASSERT_TRUE(test::writeFile(file, data));
}

class HugeImages : public Images {};

// Every oversized file must be refused both by the header check and by PageDrawImage without
// touching the page, while real 200 x 100 files in six formats pass.
TEST_F(HugeImages, HeadersClaimingHugeImagesAreRefusedBeforeDecoding) {
  const std::string dir = "/flash/ocp/images/";
  // BMP: width and height at 18 and 22, little-endian: 60000 x 60000.
  ASSERT_TRUE(cv::imwrite(root_.path(dir + "big.bmp"), stripes()));
  patch(root_.path(dir + "big.bmp"), 18, std::string("\x60\xEA\x00\x00\x60\xEA\x00\x00", 8));
  // JPEG: the frame header after FF C0 (length, precision, height, width).
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", stripes(), jpeg));
  const std::string j(jpeg.begin(), jpeg.end());
  // The encoded JPEG must contain this frame marker for the patch below to have a place to go.
  const size_t sof = j.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  ASSERT_TRUE(test::writeFile(root_.path(dir + "big.jpg"), j));
  // Offset 5 past the marker skips the marker itself (2 bytes), the length (2) and the precision
  // (1), landing on height, then width.
  patch(root_.path(dir + "big.jpg"), sof + 5, std::string("\xEA\x60\xEA\x60", 4));
  // PGM and Sun raster.
  ASSERT_TRUE(test::writeFile(root_.path(dir + "big.pgm"), "P5\n# huge\n100000 100000\n255\n"));
  // Dimensions too large for any 32-bit integer.
  ASSERT_TRUE(test::writeFile(root_.path(dir + "overflow.pgm"),
                              "P5 999999999999 999999999999 255\n"));
  // Only the first 12 bytes are set; resize pads the 32-byte header with zeros.
  std::string ras("\x59\xA6\x6A\x95\x00\x01\x00\x00\x00\x01\x00\x00", 12);
  ras.resize(32, '\0');
  ASSERT_TRUE(test::writeFile(root_.path(dir + "big.ras"), ras));
  // 4097 x 4097 BMP: just over the limit, well under the decoder's own.
  ASSERT_TRUE(cv::imwrite(root_.path(dir + "over.bmp"), stripes()));
  patch(root_.path(dir + "over.bmp"), 18, std::string("\x01\x10\x00\x00\x01\x10\x00\x00", 8));
  // Each claimed size is judged from the header alone; the drawing call must also return 0 for
  // every one of them.
  for (const char* name : {"big.bmp", "big.jpg", "big.pgm", "overflow.pgm", "big.ras", "over.bmp"}) {
    EXPECT_FALSE(imageSizeAllowed(root_.path(dir + name))) << name;
    EXPECT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 100, 100, 0, 0, 0, kScaleBest, dir + name),
              0)
        << name;
  }
  // None of the refused draws may have changed the page.
  EXPECT_TRUE(untouched());
  // The real files of the store pass: 200 x 100 in every format.
  for (const char* name : {"a.bmp", "a.jpg", "a.pgm", "a.ppm", "a.ras", "a.png"}) {
    cv::Mat image = stripes();
    // The greymap holds one channel, so the stripes are turned grey before it is written.
    if (std::string(name) == "a.pgm") cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(cv::imwrite(root_.path(dir + name), image)) << name;
    EXPECT_TRUE(imageSizeAllowed(root_.path(dir + name))) << name;
  }
  // 4096 x 4096 is allowed.
  patch(root_.path(dir + "a.bmp"), 18, std::string("\x00\x10\x00\x00\x00\x10\x00\x00", 8));
  // Patched to claim 4096 x 4096, the bitmap passes, while over.bmp at 4097 x 4097 failed: the
  // limit lies between the two.
  EXPECT_TRUE(imageSizeAllowed(root_.path(dir + "a.bmp")));
  // A file that cannot be read is never allowed.
  EXPECT_FALSE(imageSizeAllowed(root_.path(dir + "missing.bmp")));
}

TEST_F(HugeImages, HandWrittenGreymapWithCommentsLoads) {
  // Comments follow the magic number and sit between the size and the maximum value, so the reader
  // must skip both.
  std::string pgm = "P5\n# drawn by hand\n4 2\n# max\n255\n";
  // 4 x 2 = 8 raw samples of one value.
  pgm += std::string(8, '\x40');
  ASSERT_TRUE(test::writeFile(root_.path("/flash/ocp/images/hand.pgm"), pgm));
  // The image's 2:1 shape matches the 40 x 20 box, so full fit covers it and (10, 20) lies in the
  // image.
  ASSERT_EQ(PageDrawImage(page(), kPanelColor, 0, 0, 40, 20, 0, 0, 0, kScaleFull,
                          "/flash/ocp/images/hand.pgm"),
            1);
  // One grey sample becomes the same value, 0x40 = 64, in all three channels.
  EXPECT_EQ(colour().at<cv::Vec3b>(10, 20), cv::Vec3b(64, 64, 64));
}

}  // namespace
}  // namespace tavik
