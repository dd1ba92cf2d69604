// The filter's raster side: the driver's options read from the page
// header, the raster placed on the card (exact, scaled and centred, half
// turned, padded or cropped within two pixels), near-black moved to the
// resin panel (all of it or thin strokes only), refused rasters, and the
// filter program itself against the renderer's own print image, with its
// copies as whole cards and a blank back left out.
#include "tools/cups/CardRaster.h"

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "protocol/PrnDecoder.h"
#include "render/PrnImage.h"
#include "tests/support/TestSupport.h"

namespace tavik::cups {
namespace {

cups_page_header2_t rgbHeader(unsigned w, unsigned h) { return rgbRasterHeader(w, h); }
LineSource linesOf(const cv::Mat& bgr) { return rgbLinesOf(bgr); }

cv::Mat pattern(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x * 255 / w), uint8_t(y * 255 / h), 200);
  return m;
}

struct Page {
  PrintPagePtr page{PageCreate()};
};

TEST(CardSettings, HeaderFieldsCarryTheChoicePlusOneAndZeroMeansTheDefault) {
  cups_page_header2_t h{};
  const CardSettings defaults = settingsFromHeader(h);
  EXPECT_EQ(defaults.ribbon, 0);
  EXPECT_TRUE(defaults.blackOnResin);
  EXPECT_TRUE(defaults.overlay);
  EXPECT_EQ(defaults.dither, kDitherDiffusion);
  EXPECT_EQ(defaults.side, kSideFront);

  h.cupsInteger[field::kRibbon] = 4;  // K only
  h.cupsInteger[field::kBlackOnResin] = 1;
  h.cupsInteger[field::kOverlay] = 1;
  h.cupsInteger[field::kDither] = 4;
  h.cupsInteger[field::kMode] = 2;
  h.cupsInteger[field::kLamination] = 3;
  h.cupsInteger[field::kEject] = 2;
  h.cupsInteger[field::kSide] = 2;
  const CardSettings s = settingsFromHeader(h);
  EXPECT_EQ(s.ribbon, 4);
  EXPECT_FALSE(s.blackOnResin);
  EXPECT_FALSE(s.overlay);
  EXPECT_EQ(s.dither, kDitherHalftone);
  EXPECT_EQ(s.quality, kQualityPartial);
  EXPECT_EQ(s.lamination, kLaminationBottom);
  EXPECT_EQ(s.eject, kEjectNo);
  EXPECT_EQ(s.side, kSideBack);

  h.cupsInteger[field::kRibbon] = 5;  // no such ribbon: the default stays
  h.cupsInteger[field::kDither] = 99;
  EXPECT_EQ(settingsFromHeader(h).ribbon, 0);
  EXPECT_EQ(settingsFromHeader(h).dither, kDitherDiffusion);
}

TEST(CardRaster, ACardSizedRasterLandsPixelForPixel) {
  struct Case {
    int w, h, orientation;
  } cases[] = {{kCardLongSide, kCardShortSide, kOrientationLandscape},
               {kCardShortSide, kCardLongSide, kOrientationPortrait}};
  for (const Case& c : cases) {
    const cv::Mat in = pattern(c.w, c.h);
    Page p;
    CardSettings s;
    s.blackOnResin = false;
    ASSERT_EQ(loadRasterPage(rgbHeader(c.w, c.h), linesOf(in), s, {}, p.page.get()), "");
    EXPECT_EQ(p.page->prop.orientation, c.orientation);
    ASSERT_EQ(p.page->cvimg.pColor.size(), in.size());
    EXPECT_EQ(cv::norm(p.page->cvimg.pColor, in, cv::NORM_INF), 0.0) << c.w;
  }
}

TEST(CardRaster, OtherSizesAreScaledAndCentredWithoutLosingAnEdge) {
  // Half the card: scaled up to fill it exactly.
  const cv::Mat half = pattern(kCardLongSide / 2, kCardShortSide / 2);
  Page p;
  ASSERT_EQ(loadRasterPage(rgbHeader(half.cols, half.rows), linesOf(half), {}, {}, p.page.get()),
            "");
  cv::Mat expected;
  cv::resize(half, expected, cv::Size(kCardLongSide, kCardShortSide), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(cv::norm(p.page->cvimg.pColor, expected, cv::NORM_INF), 0.0);

  // A square page: the card's height, centred, white on both sides.
  cv::Mat square(600, 600, CV_8UC3, cv::Scalar(10, 200, 30));
  ASSERT_EQ(loadRasterPage(rgbHeader(600, 600), linesOf(square), {}, {}, p.page.get()), "");
  const cv::Mat& c = p.page->cvimg.pColor;
  ASSERT_EQ(c.size(), cv::Size(kCardShortSide, kCardLongSide));  // portrait: not wider
  const int top = (kCardLongSide - kCardShortSide) / 2;
  EXPECT_EQ(c.at<cv::Vec3b>(top - 1, 300), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(c.at<cv::Vec3b>(top, 0), cv::Vec3b(10, 200, 30));
  EXPECT_EQ(c.at<cv::Vec3b>(top + kCardShortSide - 1, kCardShortSide - 1), cv::Vec3b(10, 200, 30));
  EXPECT_EQ(c.at<cv::Vec3b>(top + kCardShortSide, 300), cv::Vec3b(255, 255, 255));
}

TEST(CardRaster, TheBackOfATumbledCardIsTurnedHalfARound) {
  cv::Mat in(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  in.at<cv::Vec3b>(0, 0) = cv::Vec3b(31, 62, 93);
  Page p;
  PagePlacement back{kSideBack, true};
  ASSERT_EQ(loadRasterPage(rgbHeader(in.cols, in.rows), linesOf(in), {}, back, p.page.get()), "");
  EXPECT_EQ(p.page->prop.side, kSideBack);
  EXPECT_EQ(p.page->cvimg.pColor.at<cv::Vec3b>(kCardShortSide - 1, kCardLongSide - 1),
            cv::Vec3b(31, 62, 93));
  EXPECT_EQ(p.page->bmp.pColor, p.page->cvimg.pColor.data);  // the page's own buffer still
}

TEST(CardRaster, NearBlackMovesToTheResinPanelUpToTheLevelAsked) {
  cv::Mat in(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  in.at<cv::Vec3b>(10, 10) = cv::Vec3b(0, 0, 0);
  in.at<cv::Vec3b>(10, 11) = cv::Vec3b(3, 1, 2);     // what resampling leaves of black
  in.at<cv::Vec3b>(10, 12) = cv::Vec3b(40, 40, 40);  // a dark grey
  in.at<cv::Vec3b>(10, 13) = cv::Vec3b(0, 0, 90);    // a dark red
  struct Case {
    bool on;
    int level;
    bool toResin[4];  // the four pixels above
  } cases[] = {
      {true, kNearBlack, {true, true, false, false}},
      {true, 0, {true, false, false, false}},
      {true, 48, {true, true, true, false}},
      {false, kNearBlack, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    Page p;
    CardSettings s;
    s.blackOnResin = c.on;
    s.blackLevel = c.level;
    ASSERT_EQ(loadRasterPage(rgbHeader(in.cols, in.rows), linesOf(in), s, {}, p.page.get()), "");
    for (int i = 0; i < 4; ++i) {
      const int x = 10 + i;
      EXPECT_EQ(p.page->cvimg.pResin.at<uint8_t>(10, x), c.toResin[i] ? 0 : 255)
          << c.on << " " << c.level << " pixel " << i;
      EXPECT_EQ(p.page->cvimg.pColor.at<cv::Vec3b>(10, x),
                c.toResin[i] ? cv::Vec3b(255, 255, 255) : in.at<cv::Vec3b>(10, x))
          << c.on << " " << c.level << " pixel " << i;
    }
  }
}

TEST(CardRaster, TextAndBarcodesOnlyLeavesWideBlackAreasInColour) {
  cv::Mat in(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int i = 0; i < 8; ++i)  // barcode bars 3 to 24 pixels wide
    cv::rectangle(in, cv::Rect(100 + 60 * i, 50, 3 + 3 * i, 200), cv::Scalar(0, 0, 0), cv::FILLED);
  cv::rectangle(in, cv::Rect(100, 350, 600, 4), cv::Scalar(0, 0, 0), cv::FILLED);  // a rule
  cv::rectangle(in, cv::Rect(750, 300, 200, 200), cv::Scalar(5, 5, 5), cv::FILLED);  // a shadow
  Page p;
  CardSettings s;
  s.resinStrokesOnly = true;
  ASSERT_EQ(loadRasterPage(rgbHeader(in.cols, in.rows), linesOf(in), s, {}, p.page.get()), "");
  const cv::Mat& resin = p.page->cvimg.pResin;
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(resin.at<uint8_t>(150, 100 + 60 * i + 1), 0) << "bar " << i;
  EXPECT_EQ(resin.at<uint8_t>(352, 400), 0);
  EXPECT_EQ(cv::countNonZero(resin(cv::Rect(750, 300, 200, 200)) == 0), 0);
  EXPECT_EQ(p.page->cvimg.pColor.at<cv::Vec3b>(400, 850), cv::Vec3b(5, 5, 5));
  // Without the option the shadow goes to the resin panel too.
  s.resinStrokesOnly = false;
  ASSERT_EQ(loadRasterPage(rgbHeader(in.cols, in.rows), linesOf(in), s, {}, p.page.get()), "");
  EXPECT_EQ(p.page->cvimg.pResin.at<uint8_t>(400, 850), 0);
}

TEST(CardRaster, ARasterWithinTwoPixelsOfTheCardIsPaddedOrCroppedNeverResampled) {
  struct Case {
    int w, h;
    int dx, dy;  // where the raster's pixel (0, 0) lands on the card
  } cases[] = {
      {kCardLongSide - 1, kCardShortSide - 1, 0, 0},  // 1011 x 635 from the image filter
      {kCardLongSide - 2, kCardShortSide, 1, 0},
      {kCardLongSide + 1, kCardShortSide + 2, 0, -1},  // 1013 x 638: cropped
      {kCardShortSide - 1, kCardLongSide + 1, 1, 0},   // portrait: the odd column on the left
      {kCardShortSide + 1, kCardLongSide - 1, -1, 0},  // 637 x 1011, IPP's card
  };
  for (const Case& c : cases) {
    const cv::Mat in = pattern(c.w, c.h);
    Page p;
    CardSettings s;
    s.blackOnResin = false;
    ASSERT_EQ(loadRasterPage(rgbHeader(c.w, c.h), linesOf(in), s, {}, p.page.get()), "");
    const cv::Mat& card = p.page->cvimg.pColor;
    const cv::Rect onCard = cv::Rect(c.dx, c.dy, c.w, c.h) & cv::Rect(0, 0, card.cols, card.rows);
    const cv::Mat from = in(cv::Rect(onCard.x - c.dx, onCard.y - c.dy, onCard.width,
                                     onCard.height));
    EXPECT_EQ(cv::norm(card(onCard), from, cv::NORM_INF), 0.0) << c.w << "x" << c.h;
    // Where the raster does not reach, the card stays white.
    cv::Mat outside(card.size(), CV_8UC1, cv::Scalar(255));
    outside(onCard).setTo(0);
    EXPECT_EQ(cv::countNonZero(outside), card.cols * card.rows - onCard.area());
    cv::Mat white;
    cv::inRange(card, cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
    EXPECT_EQ(cv::countNonZero(outside & ~white), 0) << c.w << "x" << c.h;
  }
}

// A client may send the card held landscape or turned a quarter onto a
// portrait medium; a pixel off the card's size either way, the card that
// comes out is the same: the odd row or column lands on the same edge.
TEST(CardRaster, APageAndTheSamePageTurnedMakeTheSamePrintImage) {
  struct Case {
    int w, h;  // the landscape page
  } cases[] = {
      {kCardLongSide, kCardShortSide},
      {kCardLongSide - 1, kCardShortSide + 1},  // 1011 x 637, PWG's 300 dpi card
      {kCardLongSide + 1, kCardShortSide - 1},
      {kCardLongSide - 2, kCardShortSide + 2},
  };
  CardSettings s;
  s.blackOnResin = false;
  for (const Case& c : cases) {
    const cv::Mat landscape = pattern(c.w, c.h);
    cv::Mat portrait;
    cv::rotate(landscape, portrait, cv::ROTATE_90_CLOCKWISE);
    std::vector<std::string> images;
    for (const cv::Mat* in : {&landscape, static_cast<const cv::Mat*>(&portrait)}) {
      Page p;
      ASSERT_EQ(loadRasterPage(rgbHeader(in->cols, in->rows), linesOf(*in), s, {}, p.page.get()), "");
      char* data = nullptr;
      size_t size = 0;
      std::FILE* memory = open_memstream(&data, &size);
      ASSERT_NE(memory, nullptr);
      EXPECT_EQ(writePrintImage(p.page.get(), memory), "");
      std::fclose(memory);
      images.emplace_back(data, size);
      std::free(data);
    }
    EXPECT_GT(images[0].size(), 0u);
    EXPECT_TRUE(images[0] == images[1]) << c.w << "x" << c.h;
  }
}

TEST(CardRaster, RastersTheDriverCannotTakeAreRefusedWithAReason) {
  Page p;
  const cv::Mat in = pattern(64, 40);
  struct Case {
    const char* name;
    cups_page_header2_t header;
    const char* reason;
  };
  std::vector<Case> cases;
  cups_page_header2_t h = rgbHeader(64, 40);
  h.cupsBitsPerColor = 16;
  cases.push_back({"16 bits", h, "unsupported raster"});
  h = rgbHeader(64, 40);
  h.cupsColorSpace = CUPS_CSPACE_CMYK;
  h.cupsBitsPerPixel = 32;
  cases.push_back({"CMYK", h, "unsupported raster"});
  h = rgbHeader(64, 40);
  h.cupsColorOrder = CUPS_ORDER_PLANAR;
  cases.push_back({"planar", h, "unsupported raster"});
  h = rgbHeader(kMaxRasterSide + 1, 40);
  cases.push_back({"huge", h, "out of range"});
  h = rgbHeader(64, 40);
  h.cupsBytesPerLine = 100;
  cases.push_back({"short lines", h, "too short"});
  h = rgbHeader(64, 80);
  cases.push_back({"ends early", h, "ends at line 40"});
  for (const Case& c : cases) {
    const std::string error = loadRasterPage(c.header, linesOf(in), {}, {}, p.page.get());
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

// A raster file as pdftoraster would write it: pages of the card's size
// with the driver's option fields set.
std::string writeRaster(const std::vector<cv::Mat>& pages, bool duplex, unsigned ribbonField) {
  const std::string path = test::buildDir() + "/tools-cups-test-" + std::to_string(getpid()) +
                           ".ras";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
  for (const cv::Mat& page : pages) {
    cups_page_header2_t h = rgbHeader(page.cols, page.rows);
    h.Duplex = duplex ? CUPS_TRUE : CUPS_FALSE;
    h.cupsInteger[field::kRibbon] = ribbonField;
    cupsRasterWriteHeader2(r, &h);
    std::vector<uint8_t> line(h.cupsBytesPerLine);
    LineSource src = linesOf(page);
    for (int y = 0; y < page.rows; ++y) {
      src(line.data(), line.size());
      cupsRasterWritePixels(r, line.data(), unsigned(line.size()));
    }
  }
  cupsRasterClose(r);
  ::close(fd);
  return path;
}

std::vector<uint8_t> runFilter(const std::string& raster, int* status, int copies = 1) {
  const std::string cmd = test::buildDir() + "/tools/cups/rastertotavik 1 user title " +
                          std::to_string(copies) + " '' " +
                          raster + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  const int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The filter adds nothing of its own to the print image: each page comes
// out exactly as the renderer makes it for the same card, front then back.
TEST(RasterFilter, TwoSidedPagesComeOutAsTheRenderersOwnImages) {
  const std::vector<cv::Mat> pages = {pattern(kCardLongSide, kCardShortSide),
                                      pattern(kCardLongSide, kCardShortSide) / 2};
  const std::string raster = writeRaster(pages, true, 2 /* YMCKO-K */);
  int status = -1;
  const std::vector<uint8_t> out = runFilter(raster, &status);
  std::remove(raster.c_str());
  ASSERT_EQ(status, 0);

  std::vector<uint8_t> expected;
  for (size_t i = 0; i < pages.size(); ++i) {
    Page p;
    CardSettings s;
    s.ribbon = 1;
    PagePlacement where{i == 0 ? kSideFront : kSideBack, false};
    ASSERT_EQ(loadRasterPage(rgbHeader(kCardLongSide, kCardShortSide), linesOf(pages[i]), s,
                             where, p.page.get()),
              "");
    ASSERT_EQ(PageMakePrn(p.page.get()), 1);
    std::vector<uint8_t> image;
    ASSERT_EQ(PagePrnBytes(p.page.get(), &image), 1);
    expected.insert(expected.end(), image.begin(), image.end());
  }
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);

  // What the printer reads: a front with colour, a back in black only.
  prn::PrnImage front, back;
  std::string error;
  const uint32_t frontLength = uint32_t(out[4]) | uint32_t(out[5]) << 8 | uint32_t(out[6]) << 16 |
                               uint32_t(out[7]) << 24;
  ASSERT_TRUE(prn::decodePrnImage(out.data(), frontLength, &front, &error)) << error;
  ASSERT_TRUE(prn::decodePrnImage(out.data() + frontLength, out.size() - frontLength, &back,
                                  &error))
      << error;
  EXPECT_EQ(front.sideName(), "front");
  EXPECT_NE(front.panel(prn::kPanelY), nullptr);
  EXPECT_EQ(back.sideName(), "back");
  EXPECT_EQ(back.panel(prn::kPanelY), nullptr);
  EXPECT_NE(back.panel(prn::kPanelK), nullptr);
}

// Copies are whole cards, and a blank back is no side to print: `lp -n 2`
// of one page is two one-sided cards, never one card printed on both
// sides.
TEST(RasterFilter, CopiesAreWholeCardsAndABlankBackIsLeftOut) {
  const cv::Mat front = pattern(kCardLongSide, kCardShortSide);
  const cv::Mat blank(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  Page p;
  ASSERT_EQ(loadRasterPage(rgbHeader(front.cols, front.rows), linesOf(front), {}, {},
                           p.page.get()), "");
  ASSERT_EQ(PageMakePrn(p.page.get()), 1);
  std::vector<uint8_t> one;
  ASSERT_EQ(PagePrnBytes(p.page.get(), &one), 1);
  struct Case {
    const char* why;
    std::vector<cv::Mat> pages;
    bool duplex;
    int copies;
  } cases[] = {
      {"one page, two copies", {front}, false, 2},
      {"a front and a blank back, three copies", {front, blank}, true, 3},
      {"a front of a two-sided job without its back", {front}, true, 1},
  };
  for (const Case& c : cases) {
    const std::string raster = writeRaster(c.pages, c.duplex, 0);
    int status = -1;
    const std::vector<uint8_t> out = runFilter(raster, &status, c.copies);
    std::remove(raster.c_str());
    ASSERT_EQ(status, 0) << c.why;
    std::vector<uint8_t> expected;
    for (int i = 0; i < c.copies; ++i) expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(out.size(), expected.size()) << c.why;
    EXPECT_TRUE(out == expected) << c.why;
  }
}

TEST(RasterFilter, AnEmptyOrBrokenRasterFailsTheJob) {
  const std::string path = test::buildDir() + "/tools-cups-empty-" + std::to_string(getpid());
  ASSERT_TRUE(test::writeFile(path, "not a raster"));
  int status = 0;
  EXPECT_TRUE(runFilter(path, &status).empty());
  EXPECT_EQ(status, 1);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tavik::cups
