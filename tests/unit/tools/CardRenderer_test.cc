// Cards made from a design and a row with the module's renderer: the
// checks that find what cannot be printed, the print images against the
// same page drawn by the renderer's own calls, and the preview against
// the virtual printer's picture of the same print image.
#include "tools/cards/CardRenderer.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>

#include "protocol/PrnDecoder.h"
#include "render/CardPreview.h"
#include "render/PageDraw.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "sim/printer/CardWriter.h"
#include "tests/support/TestSupport.h"

namespace tavik::cards {
namespace {

namespace fs = std::filesystem;

// Tests compare resolved paths against this exact folder plus a file name, so the renderer must
// turn a bare font name into this same string.
const std::string kFonts = kSystemFontFolder;

// A folder with a photo, a picture that is no image and the example badge.
class Cards : public ::testing::Test {
 protected:
  // Runs before each test: makes a decodable photo and a file that cannot be decoded, parses the
  // example badge from the source tree, and parses a one-row list; the photo source is opened
  // last, after both files exist.
  void SetUp() override {
    // The process id in the name keeps test binaries running side by side from sharing a folder;
    // TearDown removes the whole folder again.
    folder_ = fs::temp_directory_path() / ("cards-test-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    cv::Mat photo(200, 150, CV_8UC3, cv::Scalar(40, 160, 220));
    cv::circle(photo, {75, 90}, 40, cv::Scalar(20, 20, 120), cv::FILLED);
    ASSERT_TRUE(cv::imwrite(path("jane.jpg"), photo));
    // The file starts with a few marker bytes but the rest is plain text, so it is found by name
    // yet fails to decode; the row naming it expects "does not decode".
    ASSERT_TRUE(test::writeFile(path("broken.jpg"), "\xFF\xD8 this is no JPEG"));
    std::string error;
    ASSERT_TRUE(parseDesign(test::readFile(test::sourceDir() + "/tools/cards/examples/badge.json"),
                            &badge_, &error)) << error;
    ASSERT_TRUE(parseCsv("name,number,photo\nJane Doe,0012345,jane.jpg\n", &list_, &error));
    photos_ = openPhotoFolder(folder_.string(), false);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // A new renderer is built on each call from the font folder and the test folder, so the test
  // folder also serves as the image folder and fixed images such as jane.jpg are found there.
  CardRenderer renderer() const { return CardRenderer({{kFonts}, {folder_.string()}}); }

  // Fills the design from one row at index 0 and reports the first problem if filling fails; the
  // card is still returned, so a failed fill shows up in the caller's later checks.
  FilledCard filled(const CardDesign& d, const std::vector<std::string>& row) {
    CardList list;
    list.columns = {"name", "number", "photo"};
    list.rows.push_back({2, row, ""});
    FilledCard card;
    std::vector<Problem> problems;
    EXPECT_TRUE(renderer().fill(d, list.columns, &list.rows[0], 0, photos_.get(), &card, &problems))
        << (problems.empty() ? "" : problems[0].message);
    return card;
  }

  // Problems come from two stages: fill alone when it fails (a missing photo, for example),
  // otherwise fill followed by check, which appends to the same list.
  std::vector<Problem> problemsOf(const CardDesign& d, const std::vector<std::string>& row) {
    std::vector<std::string> columns = {"name", "number", "photo"};
    ListRow listRow{2, row, ""};
    FilledCard card;
    std::vector<Problem> problems;
    if (renderer().fill(d, columns, &listRow, 0, photos_.get(), &card, &problems)) {
      renderer().check(card, &problems);
    }
    return problems;
  }

  fs::path folder_;
  CardDesign badge_;
  CardList list_;
  std::unique_ptr<PhotoSource> photos_;
};

// A resin text box from (100, 100) to (ex, 180) at size 12; only the right edge varies, so tests
// can narrow the box a pixel at a time.
DesignObject textObject(const std::string& text, int ex, const std::string& font = "default") {
  DesignObject o;
  o.panel = Panel::kResin;
  o.sx = 100;
  o.sy = 100;
  o.ex = ex;
  o.ey = 180;
  o.size = 12;
  o.font = font;
  o.text = text;
  return o;
}

// Every row goes through problemsOf with row index 0, so each problem found must carry row 0.
TEST_F(Cards, ChecksFindEachRowThatCannotBePrintedAndSayWhy) {
  CardDesign d = badge_;
  struct Case {
    const char* why;
    std::vector<std::string> row;
    const char* says;  // "" for none
  } cases[] = {
      {"a good row", {"Jane Doe", "0012345", "jane.jpg"}, ""},
      {"a name too long for its box",
       {"Jane Alexandra Maximiliana Doe-Featherstonehaugh", "0012345", "jane.jpg"},
       "front object 4 (Name): the text does not fit its box"},
      {"a photo that is no image", {"Jane", "0012345", "broken.jpg"},
       "front object 3 (Photo): the picture does not decode"},
      {"a photo that is not there", {"Jane", "0012345", "nobody.jpg"},
       "there is no photo \"nobody.jpg\" in the photo folder"},
      {"a row without photo", {"Jane", "0012345", ""}, "the row names no photo"},
      {"letters the built-in font lacks", {"Jane", "\xC3\xA9\xC3\xA9", "jane.jpg"},
       "the built-in font draws ASCII letters only"},
      {"an empty barcode value", {"Jane", "", "jane.jpg"}, "the barcode has no value"},
  };
  for (const Case& c : cases) {
    std::vector<Problem> problems = problemsOf(d, c.row);
    if (*c.says == '\0') {
      // gtest builds the failure message only when the expectation fails, so problems[0] is read
      // only when the list is not empty.
      EXPECT_TRUE(problems.empty()) << c.why << ": " << problems[0].message;
      continue;
    }
    ASSERT_FALSE(problems.empty()) << c.why;
    bool found = false;
    // A row can yield several problems, so the expected phrase is searched for in all of them
    // rather than at a fixed position.
    for (const Problem& p : problems) found = found || p.message.find(c.says) != std::string::npos;
    EXPECT_TRUE(found) << c.why << ": " << problems[0].message;
    EXPECT_EQ(problems[0].row, 0);
  }
}

// One barcode box 800 pixels wide with module size 6: a seven-digit value fits, letters are
// refused by the symbology, and narrowing the box to 100 pixels turns the same digits into a fit
// problem; each case yields exactly one problem.
TEST_F(Cards, ABarcodeValueTheSymbologyRefusesIsFoundBeforePrinting) {
  CardDesign d;
  DesignObject ean;
  ean.kind = ObjectKind::kBarcode;
  ean.panel = Panel::kResin;
  ean.symbology = "EANX";
  ean.size = 6;
  ean.sx = 100;
  ean.sy = 100;
  ean.ex = 900;
  ean.ey = 300;
  // The placeholder is filled from the row's second field, so each row below sets only the
  // barcode's value.
  ean.text = "{number}";
  d.front = {ean};
  EXPECT_TRUE(problemsOf(d, {"x", "1234567", "x"}).empty());
  std::vector<Problem> problems = problemsOf(d, {"x", "12AB", "x"});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].message.find("refuses this value"), std::string::npos) << problems[0].message;
  // Too wide for its box at this module size.
  d.front[0].ex = 200;
  problems = problemsOf(d, {"x", "1234567", "x"});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].message.find("the barcode does not fit its box"), std::string::npos)
      << problems[0].message;
}

// The test measures the ink itself: it draws the same text with PageDrawText, takes the rightmost
// non-white column, and expects the check to accept a box ending exactly there and to reject one a
// pixel narrower.
TEST_F(Cards, TextFitsItsBoxExactlyWhenItsInkStaysInside) {
  CardDesign d;
  // The width the vector font needs for "WIDE TEXT" at size 12, found by
  // drawing it, decides: a box one pixel narrower does not hold it.
  d.front = {textObject("WIDE TEXT", 1000)};
  d.front[0].align = kAlignLeft;
  FilledCard card = filled(d, {"", "", ""});
  PrintPagePtr page(PageCreate());
  ASSERT_EQ(PageInit(page.get(), kOrientationLandscape, 0, 1), 1);
  ASSERT_EQ(PageDrawText(page.get(), kPanelResin, 100, 100, 1000, 180, 0, 0, 0, "default",
                         kAlignLeft, 12, "UTF-8", "WIDE TEXT"), 1);
  int right = 0;
  // Scans the whole resin plane and keeps the largest x of any pixel that is not white, which
  // gives the rightmost column of ink.
  for (int y = 0; y < page->cvimg.pResin.rows; ++y) {
    for (int x = 0; x < page->cvimg.pResin.cols; ++x) {
      if (page->cvimg.pResin.at<uint8_t>(y, x) != 255) right = std::max(right, x);
    }
  }
  // Makes sure text was really drawn well past its start at x 100, so the bounds test below is not
  // run against an empty plane.
  ASSERT_GT(right, 150);
  d.front[0].ex = right;
  EXPECT_TRUE(problemsOf(d, {"", "", ""}).empty());
  d.front[0].ex = right - 1;
  EXPECT_EQ(problemsOf(d, {"", "", ""}).size(), 1u);
  // Text that runs past the card's edge is said to.
  d.front[0] = textObject("RUNS OFF THE CARD", 1011);
  // Starting at 900, the text's width carries it past the card's last column, and the check
  // reports the card's edge rather than the box.
  d.front[0].sx = 900;
  std::vector<Problem> problems = problemsOf(d, {"", "", ""});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].message.find("runs off the edge of the card"), std::string::npos)
      << problems[0].message;
}

// An uploaded font or image is read as the renderer reads it when it
// arrives: a file that would fail every card later is refused, and says so.
TEST_F(Cards, AnUploadIsReadAsTheRendererReadsItWhenItArrives) {
  std::vector<uint8_t> png;
  // A small valid PNG in memory; one copy is written unchanged, and the other has only header
  // bytes altered.
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(1, 2, 3)), png));
  std::string huge(png.begin(), png.end());
  // Four bytes are replaced at each of two offsets; the image data stays as encoded, so only the
  // claimed size makes the file too big.
  for (int at : {16, 20}) huge.replace(at, 4, std::string("\x00\x01\x00\x00", 4));  // 65536 x 65536
  ASSERT_TRUE(test::writeFile(path("logo.png"), std::string(png.begin(), png.end())));
  ASSERT_TRUE(test::writeFile(path("huge.png"), huge));
  // List text saved under an image name, to show that a name alone does not make a file
  // acceptable.
  ASSERT_TRUE(test::writeFile(path("fake.jpg"), "name,number\nJane,1\n"));
  ASSERT_TRUE(test::writeFile(path("fake.ttf"), "not a font at all\n"));
  // The name decides which reading is applied: photo.otf holds jane.jpg's bytes yet is judged as a
  // font, and an upper-case extension is still taken as a font.
  struct Case {
    std::string name, file;
    std::string problem;  // "" when accepted
  } cases[] = {
      {"DejaVuSans.ttf", kFonts + "/DejaVuSans.ttf", ""},
      {"DejaVuSans-Bold.TTF", kFonts + "/DejaVuSans-Bold.ttf", ""},
      {"logo.png", path("logo.png"), ""},
      {"jane.jpg", path("jane.jpg"), ""},
      {"fake.jpg", path("fake.jpg"), "fake.jpg is not an image: no image decoder reads it"},
      {"broken.jpg", path("broken.jpg"), "broken.jpg is not an image: "},
      {"huge.png", path("huge.png"), "huge.png is not an image: its header cannot be read or claims more than 4096 x 4096 pixels"},
      {"fake.ttf", path("fake.ttf"), "fake.ttf is not a font: FreeType knows no such font format"},
      {"photo.otf", path("jane.jpg"), "photo.otf is not a font: "},
      {"missing.png", path("missing.png"), "missing.png is not an image: "},
  };
  for (const Case& c : cases) {
    const std::string problem = uploadProblem(c.name, c.file);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      // rfind with position 0 tests for a prefix, so cases that end in ": " accept any detail the
      // decoder adds after it.
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.name << ": " << problem;
    }
  }
}

TEST_F(Cards, FontsAndImagesAreFoundByNameInTheirFolders) {
  CardDesign d;
  d.front = {textObject("x", 900, "DejaVuSans.ttf"), textObject("y", 900, "NoSuchFont.ttf")};
  DesignObject logo;
  logo.kind = ObjectKind::kImage;
  logo.ex = 50;
  logo.ey = 50;
  logo.source = "jane.jpg";  // a fixed image, found in the image folder
  d.front.push_back(logo);
  d.front.push_back(logo);
  d.front.back().source = "nologo.jpg";
  FilledCard card;
  std::vector<Problem> problems;
  // Filling with no columns, no row, index -1 and no photo source uses only fixed content; both
  // missing names are reported, in design order, and fill fails.
  EXPECT_FALSE(renderer().fill(d, {}, nullptr, -1, nullptr, &card, &problems));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].message.find("there is no font \"NoSuchFont.ttf\""), std::string::npos);
  EXPECT_NE(problems[1].message.find("there is no image \"nologo.jpg\""), std::string::npos);
  // Names that were found are still resolved to full paths in the filled card, even though fill
  // failed overall.
  EXPECT_EQ(card.design.front[0].font, kFonts + "/DejaVuSans.ttf");
  EXPECT_EQ(card.design.front[2].source, path("jane.jpg"));
}

// The page the OCP commands of the example badge draw, by the renderer's
// own calls: the design must make exactly this print image.
std::vector<uint8_t> badgeByHand(const std::string& photo, uint32_t ribbon) {
  // Each call here must match an object in the example badge, in the same order and with the same
  // boxes, colours, fonts and sizes, because the result is compared byte for byte.
  PrintPagePtr page(PageCreate());
  // Ribbon code and ribbon type both come from the single ribbon value, as the renderer is
  // expected to derive them.
  PageInit(page.get(), kOrientationLandscape, PageRibbonCode(ribbon), PageRibbonType(ribbon));
  // Dither affects the encoded panels, so it is set to the value the renderer's output is expected
  // to use.
  page->oemdev.dwDocDither = kDitherDiffusion;
  PageDrawRectangle(page.get(), kPanelColor, 0, 0, 1011, 150, 0x28, 0x50, 0x8c, 1, 1);
  PageDrawText(page.get(), kPanelColor, 40, 40, 980, 130, 255, 255, 255,
               kFonts + "/DejaVuSans-Bold.ttf", kAlignLeft, 20, "UTF-8", "TAVIK STAFF");
  PageDrawImage(page.get(), kPanelColor, 40, 190, 320, 560, 255, 255, 255, kScaleBest, photo);
  PageDrawText(page.get(), kPanelResin, 360, 190, 990, 290, 0, 0, 0, kFonts + "/DejaVuSans.ttf",
               kAlignLeft, 16, "UTF-8", "Jane Doe");
  PageDrawText(page.get(), kPanelResin, 360, 300, 990, 360, 0, 0, 0, "default", kAlignLeft, 12,
               "UTF-8", "No. 0012345");
  PageDrawBarcode(page.get(), kPanelResin, 360, 400, 990, 580, 0, 0, 0, "code128", kAlignCenter, 9,
                  "0012345", -1, 0);
  PageDrawLine(page.get(), kPanelFluorescent, 0, 610, 1011, 610, 0, 0, 0, 12);
  std::vector<uint8_t> prn;
  // EXPECT rather than ASSERT because the helper returns a value; on failure prn stays empty and
  // the caller's comparison fails.
  EXPECT_EQ(PageMakePrn(page.get()), 1);
  EXPECT_EQ(PagePrnBytes(page.get(), &prn), 1);
  return prn;
}

TEST_F(Cards, TheDesignMakesThePrintImageItsCommandsMake) {
  FilledCard card = filled(badge_, {"Jane Doe", "0012345", "jane.jpg"});
  // Three ribbon values each give one image, since the badge has no back side.
  for (uint32_t ribbon : {0u, 0x25u, 4u}) {
    std::vector<std::vector<uint8_t>> sides;
    std::vector<Problem> problems;
    ASSERT_TRUE(renderer().printImages(card, ribbon, &sides, &problems));
    ASSERT_EQ(sides.size(), 1u);
    EXPECT_TRUE(sides[0] == badgeByHand(path("jane.jpg"), ribbon)) << "ribbon " << ribbon;
  }
}

TEST_F(Cards, ATwoSidedCardHasAFrontAndABackImage) {
  CardDesign d = badge_;
  d.page.overlay = false;
  // Setting lamination and turning the overlay off should show in the side flags and in the back's
  // overlay panel.
  d.page.lamination = 3;
  d.back = std::vector<DesignObject>{textObject("BACK", 900)};
  FilledCard card = filled(d, {"Jane Doe", "0012345", "jane.jpg"});
  std::vector<std::vector<uint8_t>> sides;
  std::vector<Problem> problems;
  ASSERT_TRUE(renderer().printImages(card, 0, &sides, &problems));
  ASSERT_EQ(sides.size(), 2u);
  prn::PrnImage front, back;
  std::string error;
  ASSERT_TRUE(prn::decodePrnImage(sides[0].data(), sides[0].size(), &front, &error)) << error;
  ASSERT_TRUE(prn::decodePrnImage(sides[1].data(), sides[1].size(), &back, &error)) << error;
  EXPECT_EQ(front.sideFlags, 0xB0);  // front, lamination both
  EXPECT_EQ(back.sideFlags, 0x31);   // back, lamination both
  const prn::PrnPanel* overlay = back.panel(prn::kPanelO);
  ASSERT_NE(overlay, nullptr);
  // With the overlay off, every sample of the back's overlay panel must be zero.
  for (uint8_t v : overlay->samples) ASSERT_EQ(v, 0);  // overlay NO
}

TEST_F(Cards, ThePreviewIsTheVirtualPrintersPictureOfThePrintImage) {
  FilledCard card = filled(badge_, {"Jane Doe", "0012345", "jane.jpg"});
  std::vector<uint8_t> png;
  std::vector<Problem> problems;
  // The preview comes back as PNG bytes, decoded here for pixel comparison.
  ASSERT_TRUE(renderer().preview(card, 0, false, prn::kShowAsPrinted, &png, &problems));
  cv::Mat shown = cv::imdecode(png, cv::IMREAD_COLOR);
  ASSERT_EQ(shown.cols, 1012);
  ASSERT_EQ(shown.rows, 636);

  // What the virtual printer writes for the same print image.
  const std::vector<uint8_t> prn = badgeByHand(path("jane.jpg"), 0);
  prn::PrnImage image;
  std::string error;
  ASSERT_TRUE(prn::decodePrnImage(prn.data(), prn.size(), &image, &error)) << error;
  // The virtual printer writes printed.png into the test folder from the decoded image; the
  // preview must match it exactly.
  ASSERT_TRUE(sim::writeCardFiles(folder_.string(), "printed", image, ""));
  cv::Mat printed = cv::imread(path("printed.png"), cv::IMREAD_COLOR);
  ASSERT_EQ(printed.size(), shown.size());
  EXPECT_EQ(cv::norm(printed, shown, cv::NORM_INF), 0);

  // The band is blue, the card white elsewhere.
  const cv::Vec3b band = shown.at<cv::Vec3b>(75, 5);
  // OpenCV stores pixels as BGR, so index 0 is blue and index 2 is red: a blue band has blue well
  // above red.
  EXPECT_GT(band[0], band[2] + 50);
  EXPECT_EQ(shown.at<cv::Vec3b>(630, 1005), cv::Vec3b(255, 255, 255));
}

TEST_F(Cards, ThePanelsOfThePreviewAreShownOnlyWhenAskedFor) {
  FilledCard card = filled(badge_, {"Jane Doe", "0012345", "jane.jpg"});
  // Each picture shows only the panels in the mask, so the sampled points below tell which panel
  // holds what.
  auto picture = [&](unsigned panels) {
    std::vector<uint8_t> png;
    std::vector<Problem> problems;
    // Ribbon code 8 prints every panel: Y, M, C, K, F and O.
    EXPECT_TRUE(renderer().preview(card, 8, false, panels, &png, &problems));
    return cv::imdecode(png, cv::IMREAD_COLOR);
  };
  const cv::Mat colour = picture(prn::kShowColour);
  const cv::Mat black = picture(prn::kShowBlack);
  const cv::Mat uv = picture(prn::kShowFluorescent);
  const cv::Mat overlay = picture(prn::kShowOverlay);
  // The barcode is resin: black shows it, colour does not.
  int darkInBlack = 0, darkInColour = 0;
  // Samples row 490 inside the barcode's box; the black view counts pure black pixels and the
  // colour view counts anything darker than mid-grey.
  for (int x = 400; x < 950; ++x) {
    darkInBlack += black.at<cv::Vec3b>(490, x)[0] == 0;
    darkInColour += colour.at<cv::Vec3b>(490, x)[0] < 128;
  }
  EXPECT_GT(darkInBlack, 100);
  EXPECT_EQ(darkInColour, 0);
  EXPECT_EQ(black.at<cv::Vec3b>(75, 5), cv::Vec3b(255, 255, 255));  // the band is colour
  // The fluorescent stripe glows where it is, and only there.
  EXPECT_NE(uv.at<cv::Vec3b>(610, 500), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(uv.at<cv::Vec3b>(300, 500), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(colour.at<cv::Vec3b>(610, 500), cv::Vec3b(255, 255, 255));
  // The overlay covers the card but its edges.
  EXPECT_NE(overlay.at<cv::Vec3b>(300, 500), cv::Vec3b(255, 255, 255));
}

TEST_F(Cards, APortraitCardIsShownUpright) {
  CardDesign d;
  d.orientation = kOrientationPortrait;
  DesignObject r;
  r.kind = ObjectKind::kRectangle;
  r.filled = true;
  r.color = {255, 0, 0};
  r.ex = 100;
  r.ey = 50;
  d.front = {r};
  FilledCard card = filled(d, {"", "", ""});
  std::vector<uint8_t> png;
  std::vector<Problem> problems;
  ASSERT_TRUE(renderer().preview(card, 0, false, prn::kShowAsPrinted, &png, &problems));
  cv::Mat shown = cv::imdecode(png, cv::IMREAD_COLOR);
  // Portrait output is the landscape size turned: 636 wide and 1012 tall.
  ASSERT_EQ(shown.cols, 636);
  ASSERT_EQ(shown.rows, 1012);
  // Red where the rectangle is (the head's heat compensation lightens the
  // inside of solid areas, as the printer prints them), white beside it.
  const cv::Vec3b red = shown.at<cv::Vec3b>(25, 50);
  // The colour is given as red, green, blue; in the BGR picture a full channel 2 with low channels
  // 0 and 1 means red, even though solid areas come out lightened.
  EXPECT_EQ(red[2], 255);
  EXPECT_LT(red[0], 128);
  EXPECT_LT(red[1], 128);
  EXPECT_EQ(shown.at<cv::Vec3b>(25, 150), cv::Vec3b(255, 255, 255));
}

TEST_F(Cards, FilesAreReachedWhenTheProcessHasAModuleSysroot) {
  // Under TAVIK_ROOT the renderer reads module paths; this machine's files
  // must still be the ones drawn.
  FilledCard card = filled(badge_, {"Jane Doe", "0012345", "jane.jpg"});
  std::vector<std::vector<uint8_t>> plain, rooted;
  std::vector<Problem> problems;
  // The images are made once without a root, as the baseline the rooted run must equal byte for
  // byte.
  ASSERT_TRUE(renderer().printImages(card, 0, &plain, &problems));
  // The sysroot stays in effect until the end of the test, so only the second printImages runs
  // under it.
  test::ScopedSysroot root;
  ASSERT_TRUE(renderer().printImages(card, 0, &rooted, &problems))
      << (problems.empty() ? "" : problems[0].message);
  EXPECT_TRUE(plain == rooted);
}

}  // namespace
}  // namespace tavik::cards
