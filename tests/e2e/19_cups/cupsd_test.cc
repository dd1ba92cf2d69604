// The whole road from an application to a card: Debian's cupsd (with
// cups-filters for PDF and images) in a private namespace with the tree's
// backend, filter and PPD, and the real module with the virtual printer on
// the same network. What `lp` prints is compared with what the virtual
// printer printed.
//
// The expected card is made from the input itself: scaled to the card by
// the test, then through the renderer and the printer's own preview. The
// printed card differs from it only where CUPS rasterises the input (the
// image filters' resampling, the PDF rasteriser's anti-aliased edges), so
// the mean difference must stay within 4 levels of 255 and at most 1 % of
// the pixels may differ by more than 40 (edge pixels of shapes). A card
// printed in the wrong place, turned, with wrong colours or from the wrong
// page is off by far more than that (the cards here come out within 0.5
// levels, with 0.4 % of the pixels beyond 40).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PrnDecoder.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "sim/printer/CardWriter.h"
#include "tests/support/CardPictures.h"
#include "tests/support/CupsdProcess.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestNetwork.h"
#include "tests/support/TestSupport.h"
#include "tools/cups/CardRaster.h"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

constexpr double kPointsPerPixel = 72.0 / 300.0;

// A filled rectangle in card pixels (top-left origin) as PDF operators
// (bottom-left origin, points), in a colour given as blue-green-red.
std::string pdfRect(cv::Rect r, cv::Scalar bgr) {
  std::ostringstream s;
  s.precision(6);
  s << bgr[2] / 255 << " " << bgr[1] / 255 << " " << bgr[0] / 255 << " rg "
    << r.x * kPointsPerPixel << " " << (kCardShortSide - r.y - r.height) * kPointsPerPixel << " "
    << r.width * kPointsPerPixel << " " << r.height * kPointsPerPixel << " re f\n";
  return s.str();
}

class CupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(net_.start(&error)) << error;  // cupsd and the modules on one network
    ASSERT_TRUE(cups_.start(&error)) << error;
    work_ = cups_.dir() + "/work";
    std::filesystem::create_directories(work_);
  }

  std::unique_ptr<FirmwareProcess> startModule() {
    FirmwareOptions o;
    o.network = &net_;
    auto m = std::make_unique<FirmwareProcess>(o);
    std::string error;
    EXPECT_TRUE(m->start(&error)) << error;
    return m;
  }

  void addQueue(const std::string& name, const FirmwareProcess& m, const std::string& query = "") {
    std::string out;
    // As a person types it with the package installed.
    ASSERT_EQ(cups_.run("lpadmin -p " + name + " -E -v tavik://" + m.address() + query +
                            " -m tavik/tavik-card.ppd",
                        &out),
              0)
        << out;
  }

  std::string file(const std::string& name, const std::string& content) {
    const std::string path = work_ + "/" + name;
    EXPECT_TRUE(writeFile(path, content));
    return path;
  }

  int print(const std::string& args) {
    std::string out;
    const int job = cups_.submit(args, &out);
    EXPECT_GT(job, 0) << out;
    return job;
  }

  void expectDone(int job) {
    EXPECT_TRUE(cups_.waitJobState(job, "completed", 90s))
        << "job " << job << " is " << cups_.jobState(job) << "\n" << lastLog();
  }

  std::string lastLog() const {
    const std::string log = cups_.errorLog();
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
  }

  static cv::Mat card(const FirmwareProcess& m, const std::string& base) {
    const std::string path = m.root() + "/sim/printer/cards/" + base + ".png";
    waitFor([&] { return fileExists(path); }, 10s);
    return cv::imread(path, base.find("-K") != std::string::npos ? cv::IMREAD_GRAYSCALE
                                                                   : cv::IMREAD_COLOR);
  }

  std::string pngOf(const cv::Mat& image, const std::string& name) {
    std::vector<uchar> png;
    cv::imencode(".png", image, png);
    return file(name, std::string(png.begin(), png.end()));
  }

  // The backends cupsd runs now (this tree's `tavik`), by process id.
  std::vector<pid_t> backends() const {
    const std::string program = cups_.dir() + "/lib/backend/tavik";
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
      if (!ec && (exe == program || exe == buildDir() + "/tools/cups/tavik")) pids.push_back(pid);
    }
    if (proc != nullptr) ::closedir(proc);
    return pids;
  }

  // What the filter and the backend of `job` said, without cupsd's own
  // bookkeeping.
  std::string jobLog(int job) const {
    std::istringstream log(cups_.errorLog());
    const std::string mark = "[Job " + std::to_string(job) + "] ";
    std::string line, out;
    while (std::getline(log, line))
      if (line.find(mark) != std::string::npos && line.find("job-printer-state") == std::string::npos &&
          line.find("cupsd") == std::string::npos && line.find("sending the print") == std::string::npos)
        out += line + "\n";
    return out.substr(0, 8000);
  }

  // How often cupsd started a backend for `job`.
  int backendStarts(int job) const {
    const std::string log = cups_.errorLog();
    const std::string mark = "[Job " + std::to_string(job) + "] Started backend";
    int n = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  }

  TestNetwork net_;  // first: it outlives cupsd and the modules on it
  CupsdProcess cups_;
  std::string work_;
};

TEST_F(CupsTest, LpinfoListsTheModuleOnTheNetwork) {
  auto m = startModule();
  // Each listing waits out the backend's discovery: both at once.
  std::string out, longOut;
  auto longList = std::async(std::launch::async, [&] {
    return cups_.run("lpinfo -l -v --include-schemes tavik", &longOut);
  });
  ASSERT_EQ(cups_.run("lpinfo -v", &out), 0) << out;
  EXPECT_NE(out.find("network tavik://" + m->address()), std::string::npos) << out;
  ASSERT_EQ(longList.get(), 0) << longOut;
  EXPECT_NE(longOut.find("make-and-model = TAVIK TC-D200"), std::string::npos) << longOut;
  // The driver for what discovery found.
  ASSERT_EQ(cups_.run("lpinfo -m --device-id 'MFG:TAVIK;MDL:TC-D200;CMD:CP;CLS:PRINTER;'", &out), 0)
      << out;
  EXPECT_NE(out.find("tavik/tavik-card.ppd TAVIK TC-D200"), std::string::npos) << out;
}

TEST_F(CupsTest, APngAndAPdfComeOutAsTheCardsTheyShow) {
  auto m = startModule();
  addQueue("Card", *m);
  const cv::Mat input = sampleCard();
  std::vector<uchar> png;
  cv::imencode(".png", input, png);
  expectDone(print("-d Card " + file("card.png", std::string(png.begin(), png.end()))));
  compareCards(card(*m, "card-0001-front"), expectedCard(input), "PNG");
  // The backend, run as CUPS's user, kept the module's key in CUPS's cache.
  const std::string known = readFile(cups_.dir() + "/cache/tavik/known_modules");
  EXPECT_NE(known.find("\n" + m->address() + " SHA256:"), std::string::npos) << known << lastLog();

  std::string page = pdfRect({0, 0, kCardLongSide, kCardShortSide}, {255, 255, 255});
  for (auto [rect, colour] : std::vector<std::pair<cv::Rect, cv::Scalar>>{
           {{60, 60, 120, 120}, {60, 40, 40}},
           {{240, 120, 240, 240}, {40, 40, 220}},
           {{528, 120, 216, 240}, {40, 200, 40}},
           {{792, 60, 168, 360}, {220, 80, 30}}})
    page += pdfRect(rect, colour);
  cv::Mat drawn(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(drawn, cv::Rect(60, 60, 120, 120), cv::Scalar(60, 40, 40), cv::FILLED);
  cv::rectangle(drawn, cv::Rect(240, 120, 240, 240), cv::Scalar(40, 40, 220), cv::FILLED);
  cv::rectangle(drawn, cv::Rect(528, 120, 216, 240), cv::Scalar(40, 200, 40), cv::FILLED);
  cv::rectangle(drawn, cv::Rect(792, 60, 168, 360), cv::Scalar(220, 80, 30), cv::FILLED);
  expectDone(print("-d Card " + file("card.pdf", pdfOfDrawings({page}))));
  compareCards(card(*m, "card-0002-front"), expectedCard(drawn), "PDF");
}

TEST_F(CupsTest, ATwoPagePdfPrintsTheFrontAndTheBackOfOneCard) {
  auto m = startModule();
  addQueue("Card", *m);
  const cv::Rect whole(0, 0, kCardLongSide, kCardShortSide);
  const std::string front =
      pdfRect(whole, {255, 255, 255}) + pdfRect({100, 100, 300, 300}, {40, 40, 220});
  const std::string back =
      pdfRect(whole, {255, 255, 255}) + pdfRect({600, 200, 300, 300}, {220, 80, 30});
  const std::string pdf = file("fb.pdf", pdfOfDrawings({front, back}));
  expectDone(print("-d Card -o sides=two-sided-long-edge " + pdf));
  EXPECT_EQ(m->cardsPrinted(), 2);  // two sides
  cv::Mat drawnFront(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(drawnFront, cv::Rect(100, 100, 300, 300), cv::Scalar(40, 40, 220), cv::FILLED);
  cv::Mat drawnBack(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(drawnBack, cv::Rect(600, 200, 300, 300), cv::Scalar(220, 80, 30), cv::FILLED);
  compareCards(card(*m, "card-0001-front"), expectedCard(drawnFront), "front");
  compareCards(card(*m, "card-0001-back"), expectedCard(drawnBack), "back");
  EXPECT_FALSE(fileExists(m->root() + "/sim/printer/cards/card-0002-front.png"));
}

TEST_F(CupsTest, BlackTextLandsOnTheResinPanelOnlyWhenAskedFor) {
  auto m = startModule();
  addQueue("Card", *m);
  // Black text and black bars (a barcode's kind of black) on a white card.
  std::string page = pdfRect({0, 0, kCardLongSide, kCardShortSide}, {255, 255, 255});
  page += "0 0 0 rg BT /F1 28 Tf 20 90 Td (TAVIK 0123) Tj ET\n";
  for (int i = 0; i < 10; ++i)
    page += pdfRect({100 + 30 * i, 420, 12 + 3 * (i % 3), 150}, {0, 0, 0});
  const std::string pdf = file("black.pdf", pdfOfDrawings({page}));
  expectDone(print("-d Card -o BlackResin=True " + pdf));
  expectDone(print("-d Card -o BlackResin=False " + pdf));
  // Ink on the K panel shows dark in its file.
  const cv::Mat kOn = card(*m, "card-0001-front-K");
  const cv::Mat kOff = card(*m, "card-0002-front-K");
  ASSERT_FALSE(kOn.empty());
  ASSERT_FALSE(kOff.empty());
  EXPECT_GT(cv::countNonZero(kOn < 128), 20000);  // bars and glyph strokes
  EXPECT_EQ(cv::countNonZero(kOff < 128), 0);
  // Off, the same black is printed with the colour inks instead.
  const cv::Mat seen = card(*m, "card-0002-front");
  EXPECT_LT(seen.at<cv::Vec3b>(500, 106)[1], 100);
}

TEST_F(CupsTest, AnEmptyHopperShowsInLpstatTheJobWaitsAndTheReasonClears) {
  auto m = startModule();
  addQueue("Card", *m);
  ASSERT_EQ(m->printer("hopper 0").rfind("OK", 0), 0u);
  std::vector<uchar> png;
  cv::imencode(".png", sampleCard(), png);
  const int job = print("-d Card " + file("card.png", std::string(png.begin(), png.end())));
  std::string out;
  ASSERT_TRUE(waitFor([&] {
    cups_.run("lpstat -l -p Card", &out);
    return out.find("media-empty") != std::string::npos;
  }, 60s)) << out << lastLog();
  EXPECT_EQ(cups_.jobState(job), "processing");
  EXPECT_EQ(m->cardsPrinted(), 0);
  ASSERT_EQ(m->printer("hopper 3").rfind("OK", 0), 0u);
  expectDone(job);
  EXPECT_EQ(m->cardsPrinted(), 1);
  cups_.run("lpstat -l -p Card", &out);
  EXPECT_EQ(out.find("media-empty"), std::string::npos) << out;
}

TEST_F(CupsTest, AClassOfTwoModulesPrintsEveryJobOnBoth) {
  auto a = startModule();
  auto b = startModule();
  addQueue("CardA", *a);
  addQueue("CardB", *b);
  std::string out;
  ASSERT_EQ(cups_.run("lpadmin -p CardA -c Pool && lpadmin -p CardB -c Pool && "
                      "cupsaccept Pool && cupsdisable Pool", &out), 0) << out;
  std::vector<uchar> png;
  cv::imencode(".png", sampleCard(), png);
  const std::string path = file("card.png", std::string(png.begin(), png.end()));
  std::vector<int> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(print("-d Pool " + path));
  // Both modules idle when the class starts: the jobs spread over them.
  ASSERT_EQ(cups_.run("cupsenable Pool", &out), 0) << out;
  for (int job : jobs) expectDone(job);
  EXPECT_EQ(a->cardsPrinted() + b->cardsPrinted(), 4);
  EXPECT_GE(a->cardsPrinted(), 1);
  EXPECT_GE(b->cardsPrinted(), 1);
}

TEST_F(CupsTest, AJobForAModuleThatIsNotRunningIsRetriedNotLost) {
  auto m = startModule();
  addQueue("Card", *m, "?timeout=2");
  m->stopServer();
  std::vector<uchar> png;
  cv::imencode(".png", sampleCard(), png);
  const int job = print("-d Card " + file("card.png", std::string(png.begin(), png.end())));
  // The backend gives the job back; CUPS keeps it and tries again.
  ASSERT_TRUE(waitFor([&] {
    return cups_.errorLog().find("does not answer") != std::string::npos;
  }, 60s)) << lastLog();
  const std::string state = cups_.jobState(job);
  EXPECT_TRUE(state == "pending" || state == "pending-held" || state == "processing") << state;
  std::string error;
  ASSERT_TRUE(m->restartServer(&error)) << error;
  expectDone(job);
  EXPECT_EQ(m->cardsPrinted(), 1);
}

// Cards are the unit of copies: two copies of a picture are two
// one-sided cards, never one card with the picture on both sides, and a
// one-page PDF three times is three one-sided cards without a back.
TEST_F(CupsTest, CopiesAreWholeOneSidedCards) {
  auto m = startModule();
  addQueue("Card", *m);
  std::string page = pdfRect({0, 0, kCardLongSide, kCardShortSide}, {255, 255, 255}) +
                     pdfRect({100, 100, 300, 300}, {40, 40, 220});
  struct Case {
    const char* why;
    std::string args;
    int cards;
  } cases[] = {
      {"lp -n 2 card.png", "-n 2 " + pngOf(sampleCard(), "card.png"), 2},
      {"lp -n 3 onepage.pdf", "-n 3 " + file("onepage.pdf", pdfOfDrawings({page})), 3},
  };
  int cards = 0;
  for (const Case& c : cases) {
    expectDone(print("-d Card " + c.args));
    EXPECT_EQ(m->cardsPrinted(), cards + c.cards) << c.why;  // one side each
    for (int i = 1; i <= c.cards; ++i) {
      char base[32];
      std::snprintf(base, sizeof base, "card-%04d-", cards + i);
      const std::string dir = m->root() + "/sim/printer/cards/";
      EXPECT_TRUE(fileExists(dir + base + "front.png")) << c.why << " card " << i;
      EXPECT_FALSE(fileExists(dir + base + "back.png")) << c.why << " card " << i;
    }
    cards += c.cards;
  }
}

// The card size by its PWG name selects the ID-1 page (85.60 x 53.98 mm:
// 1011 dots by 638 at 300 dpi, which the filter pads and crops to the
// printer's 1012 x 636 without scaling); a job made for a queue of before
// (PageSize=CR80) prints on the same card.
TEST_F(CupsTest, TheCardSizeByItsPwgNameAndTheOldNameBothPrint) {
  auto m = startModule();
  addQueue("Card", *m);
  const cv::Rect block(240, 120, 240, 240);
  const std::string pdf = file("card.pdf", pdfOfDrawings({pdfRect({0, 0, kCardLongSide, kCardShortSide},
                                                           {255, 255, 255}) +
                                                   pdfRect(block, {40, 40, 220})}));
  cv::Mat drawn(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(drawn, block, cv::Scalar(40, 40, 220), cv::FILLED);
  struct Case {
    const char* why;
    const char* option;
    const char* page;  // as the filter reads it
  } cases[] = {
      {"the PWG name", "-o media=om_cr80_85.6x53.98mm", "front, 1011 x 638 pixels"},
      {"an old queue's size", "-o PageSize=CR80", "front, 1011 x 638 pixels"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const int job = print("-d Card " + std::string(c.option) + " " + pdf);
    expectDone(job);
    const std::string log = cups_.errorLog();
    const std::string mark = "[Job " + std::to_string(job) + "] Card side 1: ";
    const size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos) << c.why << "\n" << lastLog();
    EXPECT_EQ(log.substr(at + mark.size(), std::string(c.page).size()), c.page) << c.why;
    char base[32];
    std::snprintf(base, sizeof base, "card-%04d-front", ++n);
    compareCards(card(*m, base), expectedCard(drawn), c.why);
  }
}

// The filter asks the backend, through CUPS's side channel, which ribbon
// the printer holds, and refuses a job for another ribbon in words before
// it makes a card; the queue set for the loaded ribbon prints.
TEST_F(CupsTest, TheFilterRefusesAJobForAnotherRibbonThroughTheSideChannel) {
  auto m = startModule();
  ASSERT_EQ(m->printer("ribbon 180 3").rfind("OK", 0), 0u);  // a KO ribbon
  addQueue("Card", *m);
  const std::string png = pngOf(sampleCard(), "card.png");
  const int refused = print("-d Card " + png);  // the queue's default: YMCKO
  ASSERT_TRUE(waitFor([&] {
    // (cupsd's log escapes the apostrophe of "queue's")
    return cups_.errorLog().find("Ribbon setting is YMCKO: load a YMCKO ribbon") !=
           std::string::npos;
  }, 60s)) << lastLog();
  ASSERT_TRUE(waitFor([&] { return cups_.jobState(refused) != "processing"; }, 60s));
  EXPECT_NE(cups_.jobState(refused), "completed");
  EXPECT_EQ(m->cardsPrinted(), 0);
  std::string out;
  ASSERT_EQ(cups_.run("cancel -a Card; cupsenable Card; lpadmin -p Card -o Ribbon=KO", &out), 0)
      << out;
  expectDone(print("-d Card " + png));
  EXPECT_EQ(m->cardsPrinted(), 1);
}

// A jam after the first card of three: the backend fails the job, cupsd
// runs it again (retry-job), and the job ends with each card once.
TEST_F(CupsTest, AJobRunAgainAfterAJamPrintsNoCardTwice) {
  auto m = startModule();
  addQueue("Card", *m);
  // One card in the hopper: the job waits after the first card, and the
  // next card jams on its way in.
  ASSERT_EQ(m->printer("hopper 1").rfind("OK", 0), 0u);
  const std::vector<cv::Scalar> colours = {{40, 40, 220}, {40, 200, 40}, {220, 80, 30}};
  std::vector<std::string> pages;
  for (const cv::Scalar& c : colours)
    pages.push_back(pdfRect({0, 0, kCardLongSide, kCardShortSide}, c));
  const int job = print("-d Card " + file("three.pdf", pdfOfDrawings(pages)));
  std::string out;
  ASSERT_TRUE(waitFor([&] {
    cups_.run("lpstat -l -p Card", &out);
    return m->cardsPrinted() == 1 && out.find("media-empty") != std::string::npos;
  }, 90s)) << out << lastLog();
  ASSERT_EQ(m->printer("failnext 0x2").rfind("OK", 0), 0u);  // a card stuck on its way
  ASSERT_EQ(m->printer("hopper 5").rfind("OK", 0), 0u);
  ASSERT_TRUE(waitFor([&] {
    return cups_.errorLog().find("cards printed") != std::string::npos;
  }, 90s)) << lastLog();
  EXPECT_NE(cups_.errorLog().find(" of 3 cards printed"), std::string::npos) << lastLog();
  expectDone(job);  // cleared and run again by cupsd
  EXPECT_GE(backendStarts(job), 2);
  EXPECT_EQ(m->cardsPrinted(), 3) << lastLog();
  for (int i = 0; i < 3; ++i) {
    char base[32];
    std::snprintf(base, sizeof base, "card-%04d-front", i + 1);
    const cv::Mat printed = card(*m, base);
    ASSERT_FALSE(printed.empty()) << base;
    // The page it shows: the colour its mean is nearest to.
    const cv::Scalar mean = cv::mean(printed);
    size_t nearest = 0;
    for (size_t c = 1; c < colours.size(); ++c)
      if (cv::norm(mean - colours[c]) < cv::norm(mean - colours[nearest])) nearest = c;
    EXPECT_EQ(nearest, size_t(i)) << base << " " << mean;
  }
  EXPECT_FALSE(fileExists(m->root() + "/sim/printer/cards/card-0004-front.png"));
  // The job's record is gone with the job.
  std::error_code ec;
  int records = 0;
  for (const auto& e : std::filesystem::directory_iterator(cups_.dir() + "/cache/tavik/jobs", ec))
    records += e.path().extension() == ".progress";
  EXPECT_EQ(records, 0);
}

// A backend killed between the two sides of a card (cupsd's kill delay, a
// restart) leaves the card inside and the printer in step-by-step mode;
// the next job ejects that card with a word and prints on a new one.
TEST_F(CupsTest, AfterABackendKilledBetweenTheSidesTheNextCardComesOut) {
  FirmwareOptions o;
  o.network = &net_;
  o.printerTimeScale = 0.5;
  auto m = std::make_unique<FirmwareProcess>(o);
  std::string error;
  ASSERT_TRUE(m->start(&error)) << error;
  addQueue("Card", *m);
  std::string out;
  ASSERT_EQ(cups_.run("lpadmin -p Card -o printer-error-policy=abort-job", &out), 0) << out;
  const cv::Rect whole(0, 0, kCardLongSide, kCardShortSide);
  const std::string front = pdfRect(whole, {255, 255, 255}) + pdfRect({100, 100, 300, 300}, {40, 40, 220});
  const std::string back = pdfRect(whole, {255, 255, 255}) + pdfRect({600, 200, 300, 300}, {220, 80, 30});
  const int job =
      print("-d Card -o sides=two-sided-long-edge " + file("fb.pdf", pdfOfDrawings({front, back})));
  ASSERT_TRUE(waitFor([&] { return m->cardsPrinted() >= 1; }, 90s)) << lastLog();
  std::vector<pid_t> pids = backends();
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return cups_.jobState(job) != "processing"; }, 60s));
  ASSERT_NE(m->printer("card").find("\"where\":\"inside\""), std::string::npos)
      << m->printer("card");

  const int next = print("-d Card " + pngOf(sampleCard(), "card.png"));
  expectDone(next);
  const std::string card = m->printer("card");
  EXPECT_EQ(card.find("\"where\":\"inside\""), std::string::npos) << card;
  EXPECT_NE(card.find("\"frontPrinted\":true"), std::string::npos) << card;
  EXPECT_NE(card.find("\"backPrinted\":false"), std::string::npos) << card;  // a new card
  EXPECT_NE(cups_.errorLog().find("left inside the printer"), std::string::npos) << lastLog();
}

// -o EjectCard=False reaches the backend as "noEjectCard": the card stays
// inside, and the next job says so and ejects it before printing.
TEST_F(CupsTest, EjectCardFalseKeepsTheCardAndTheNextJobSaysSo) {
  auto m = startModule();
  addQueue("Card", *m);
  const std::string png = pngOf(sampleCard(), "card.png");
  const int kept = print("-d Card -o EjectCard=False " + png);
  expectDone(kept);
  std::string card = m->printer("card");
  EXPECT_NE(card.find("\"where\":\"inside\""), std::string::npos) << card << lastLog();
  const int next = print("-d Card " + png);
  expectDone(next);
  card = m->printer("card");
  EXPECT_EQ(card.find("\"where\":\"inside\""), std::string::npos) << card;
  EXPECT_NE(card.find("\"number\":2"), std::string::npos) << card;  // not printed over
  EXPECT_NE(cups_.errorLog().find("left inside the printer"), std::string::npos)
      << jobLog(kept) << jobLog(next);
}

// Data that can never print is cancelled with what it is, and cupsd does
// not try it again.
TEST_F(CupsTest, ARawTextFileIsCancelledWithWhatItIsAndNotRetried) {
  auto m = startModule();
  addQueue("Card", *m);
  const int job = print("-d Card -o raw " + file("hello.txt", "hello, card printer\n"));
  ASSERT_TRUE(waitFor([&] {
    const std::string state = cups_.jobState(job);
    return state == "canceled" || state == "aborted" || state == "completed";
  }, 60s)) << cups_.jobState(job) << lastLog();
  EXPECT_EQ(cups_.jobState(job), "canceled");
  EXPECT_NE(cups_.errorLog().find("The job is plain text, not card print images"),
            std::string::npos)
      << lastLog();
  std::this_thread::sleep_for(3s);  // past cupsd's retry interval
  EXPECT_EQ(backendStarts(job), 1) << lastLog();
  EXPECT_EQ(m->cardsPrinted(), 0);
}

}  // namespace
}  // namespace tavik::test
