// The CUPS backend `tavik` run as cupsd runs it (argv, DEVICE_URI, the print
// images on a file) against the real module, from the PC of a test network
// (tests/support/TestNetwork): discovery listing, one- and two-sided cards, an empty hopper that
// the job waits out, a printer held by another client, a module that does
// not answer, print data the printer refuses, a jam, the account of a
// module that asks for one, TLS on the SDK port with the module's key kept
// at first contact and checked after (a changed key stops the queue, a
// pinned one), anonymous TLS on request. Every case reads the
// backend's CUPS messages and the virtual printer's own count of cards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/WireText.h"
#include "config/UserAccounts.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestNetwork.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

// One side of a card as the filter would send it: a coloured block and a
// black bar on a landscape card.
std::vector<uint8_t> cardSide(int side, cv::Scalar colour) {
  PrintPagePtr page(PageCreate());
  EXPECT_EQ(PageInit(page.get(), kOrientationLandscape, 0, 1), 1);
  page->prop.side = side;
  cv::rectangle(page->cvimg.pColor, cv::Rect(100, 100, 400, 300), colour, cv::FILLED);
  cv::rectangle(page->cvimg.pResin, cv::Rect(600, 100, 300, 60), cv::Scalar(0), cv::FILLED);
  EXPECT_EQ(PageMakePrn(page.get()), 1);
  std::vector<uint8_t> image;
  EXPECT_EQ(PagePrnBytes(page.get(), &image), 1);
  return image;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> images) {
  std::vector<uint8_t> out;
  for (const auto& i : images) out.insert(out.end(), i.begin(), i.end());
  return out;
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(net_.start(&error)) << error;  // this thread and its children on the PC
  }

  void startModule(FirmwareOptions options = {}) {
    options.network = &net_;
    module_ = std::make_unique<FirmwareProcess>(options);
    std::string error;
    ASSERT_TRUE(module_->start(&error)) << error;
    uri_ = "tavik://" + module_->address();
  }

  // Starts the backend on a job file holding `data`, as cupsd would.
  void start(const std::vector<uint8_t>& data, const std::string& env = "",
             const std::string& options = "", int copies = 1) {
    job_ = module_ ? module_->root() + "/job.prn" : "/tmp/tavik-backend-job-" +
                                                        std::to_string(getpid()) + ".prn";
    out_ = job_ + ".out";
    ASSERT_TRUE(writeFile(job_, std::string(data.begin(), data.end())));
    // As cupsd runs it: the module keys go to CUPS's cache folder.
    const std::string line = "env DEVICE_URI='" + uri_ + "' CUPS_CACHEDIR=" + cacheDir() + " " +
                             env + " " +
                             buildDir() + "/tools/cups/tavik 7 alice card " + std::to_string(copies) +
                             " '" + options + "' " +
                             job_ + " 2>" + out_;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }

  // Waits for the backend's exit status (-1 after the limit).
  int finish(std::chrono::seconds limit = 60s) {
    int status = -1;
    waitFor([&] {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }, limit);
    if (status < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return status;
  }

  int runJob(const std::vector<uint8_t>& data, const std::string& env = "",
             const std::string& options = "") {
    start(data, env, options);
    return finish();
  }

  std::string cacheDir() const { return module_->root() + "/cups-cache"; }
  std::string knownModules() const { return cacheDir() + "/tavik/known_modules"; }

  std::string messages() const { return readFile(out_); }
  bool said(const std::string& text) const { return messages().find(text) != std::string::npos; }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  TestNetwork net_;  // first: the modules on it go before it
  std::unique_ptr<FirmwareProcess> module_;
  std::string uri_;
  std::string job_, out_;
  pid_t pid_ = -1;
};

TEST_F(BackendTest, WithoutArgumentsItListsTheModulesDiscoveryFinds) {
  startModule();
  std::string out;
  const std::string list = buildDir() + "/tmp-tavik-list-" + std::to_string(getpid());
  ASSERT_EQ(std::system((buildDir() + "/tools/cups/tavik >" + list).c_str()), 0);
  out = readFile(list);
  std::remove(list.c_str());
  EXPECT_NE(out.find("network tavik \"Unknown\""), std::string::npos) << out;
  EXPECT_NE(out.find("network tavik://" + module_->address() +
                     " \"TAVIK TC-D200\" \"TAVIK TC-D200 (module " + module_->address() +
                     ")\" \"MFG:TAVIK;MDL:TC-D200;CMD:CP;CLS:PRINTER;\""),
            std::string::npos)
      << out;
}

TEST_F(BackendTest, CardsArePrintedOneByOneAndCountedWhenTheyAreOut) {
  startModule();
  // Front and back of one card, then a one-sided card.
  ASSERT_EQ(runJob(join({cardSide(kSideFront, {0, 0, 255}), cardSide(kSideBack, {255, 0, 0}),
                         cardSide(kSideFront, {0, 255, 0})})),
            0)
      << messages();
  EXPECT_EQ(module_->cardsPrinted(), 3);  // printed sides
  const std::string cards = module_->root() + "/sim/printer/cards/";
  EXPECT_TRUE(waitFor([&] { return fileExists(cards + "card-0002-front.png"); }));
  EXPECT_TRUE(fileExists(cards + "card-0001-front.png"));
  EXPECT_TRUE(fileExists(cards + "card-0001-back.png"));
  EXPECT_FALSE(fileExists(cards + "card-0002-back.png"));
  EXPECT_TRUE(said("PAGE: 1 1\n")) << messages();
  EXPECT_TRUE(said("PAGE: 2 1\n")) << messages();
  EXPECT_FALSE(said("PAGE: 3")) << messages();
  // The printer is free again, out of step-by-step mode.
  const std::string state = module_->printer("state");
  EXPECT_NE(state.find("\"sbs\":false"), std::string::npos) << state;
  std::string out;
  EXPECT_EQ(module_->tavikctl("open close", &out), 0) << out;
}

TEST_F(BackendTest, EjectCardNoLeavesThePrintedCardInThePrinter) {
  startModule();
  ASSERT_EQ(runJob(cardSide(kSideFront, {0, 0, 255}), "", "EjectCard=False"), 0) << messages();
  EXPECT_TRUE(said("PAGE: 1 1\n")) << messages();
  EXPECT_EQ(module_->cardsPrinted(), 1);
  const std::string card = module_->printer("card");
  EXPECT_NE(card.find("\"where\":\"inside\""), std::string::npos) << card;
  EXPECT_NE(module_->printer("state").find("\"sbs\":false"), std::string::npos);
}

// The loaded ribbon shows as the queue's marker; a job made for another
// ribbon is held with both named, nothing printed.
TEST_F(BackendTest, TheRibbonIsTheQueuesMarkerAndAnotherRibbonHoldsTheJob) {
  startModule();
  ASSERT_EQ(module_->printer("ribbon 180 3").rfind("OK", 0), 0u);  // a KO ribbon
  const std::vector<uint8_t> card = cardSide(kSideFront, {0, 0, 255});
  struct Case {
    const char* options;
    int code;
    const char* message;
    int printed;
  } cases[] = {
      {"Ribbon=KO", 0, "ATTR: marker-colors=#000000 marker-levels=-3 marker-names=KO-ribbon "
                       "marker-types=ink-ribbon\n", 1},
      {"Ribbon=ymcko", 3,  // CUPS_BACKEND_HOLD
       "The printer holds a KO ribbon and the job is made for a YMCKO ribbon", 0},
  };
  for (const Case& c : cases) {
    const int before = module_->cardsPrinted();
    EXPECT_EQ(runJob(card, "", c.options), c.code) << c.options << "\n" << messages();
    EXPECT_TRUE(said(c.message)) << c.options << "\n" << messages();
    EXPECT_TRUE(said("prints left on the KO ribbon")) << messages();
    EXPECT_EQ(module_->cardsPrinted(), before + c.printed) << c.options;
  }
}

// The PPD's commands: Clean waits for the operator (cover open, hopper
// empty for the cleaning card) and cleans; ReportLevels tells the marker.
TEST_F(BackendTest, ACommandJobCleansThePrinterAndReportsTheRibbon) {
  FirmwareOptions o;
  o.printerTimeScale = 0.5;  // the cleaning takes 2.5 s: "cleaned" only once it has ended
  startModule(o);
  const std::string commands = "#CUPS-COMMAND\nClean\nReportLevels\nSelfDestruct\n";
  start(std::vector<uint8_t>(commands.begin(), commands.end()));
  ASSERT_TRUE(waitFor([&] { return said("put the cleaning card in"); }, 30s)) << messages();
  ASSERT_EQ(module_->printer("hopper 0").rfind("OK", 0), 0u);
  ASSERT_EQ(module_->printer("cover open").rfind("OK", 0), 0u);
  EXPECT_EQ(finish(), 0) << messages();
  EXPECT_NE(module_->printer("state").find("\"cleanings\":1"), std::string::npos)
      << module_->printer("state");
  EXPECT_TRUE(said("The printer is cleaned")) << messages();
  EXPECT_TRUE(said("ATTR: marker-colors=")) << messages();
  EXPECT_TRUE(said("does not know the command \"SelfDestruct\"")) << messages();
  EXPECT_EQ(module_->cardsPrinted(), 0);
}

TEST_F(BackendTest, AnEmptyHopperShowsAsMediaEmptyAndTheJobWaitsForCards) {
  startModule();
  ASSERT_EQ(module_->printer("hopper 0").rfind("OK", 0), 0u);
  start(cardSide(kSideFront, {0, 0, 255}));
  ASSERT_TRUE(waitFor([&] { return said("STATE: +media-empty,media-needed"); }, 20s))
      << messages();
  EXPECT_EQ(module_->cardsPrinted(), 0);
  EXPECT_FALSE(said("PAGE:"));
  ASSERT_EQ(module_->printer("hopper 5").rfind("OK", 0), 0u);
  ASSERT_EQ(finish(), 0) << messages();
  EXPECT_TRUE(said("STATE: -media-empty,media-needed")) << messages();
  EXPECT_TRUE(said("PAGE: 1 1")) << messages();
  EXPECT_EQ(module_->cardsPrinted(), 1);
}

TEST_F(BackendTest, APrinterHeldByAnotherClientIsWaitedFor) {
  startModule();
  // Another PC tool holds the printer through the module's owner slot (the
  // SDK port speaks TLS by default).
  client::TvnpConnection other;
  client::Reply r;
  ASSERT_EQ(other.connect(module_->address(), 11110, true), 0) << other.error();
  ASSERT_EQ(other.request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &r), 0) << other.error();
  std::string name(r.args.at(1).begin(), r.args.at(1).end());
  ASSERT_EQ(other.request(tvcid::kOpenDevice, {encodeWireText(name.c_str())}, &r), 0);
  ASSERT_TRUE(r.ok());

  start(cardSide(kSideFront, {0, 0, 255}));
  const std::string busy =
      "INFO: printer busy, used by another client\nSTATE: +connecting-to-device";
  ASSERT_TRUE(waitFor([&] { return said(busy); }, 20s)) << messages();
  EXPECT_EQ(module_->cardsPrinted(), 0);
  other.close();
  ASSERT_EQ(finish(), 0) << messages();
  const std::string m = messages();
  EXPECT_NE(m.find("STATE: -connecting-to-device", m.find(busy)), std::string::npos) << m;
  EXPECT_EQ(module_->cardsPrinted(), 1);
}

TEST_F(BackendTest, AModuleThatDoesNotAnswerHandsTheJobBackToCups) {
  startModule();
  module_->stopServer();
  uri_ += "?timeout=2";
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(runJob(cardSide(kSideFront, {0, 0, 255})), 6) << messages();  // CUPS_BACKEND_RETRY
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  EXPECT_TRUE(said("ERROR: The card printer module at " + module_->address() +
                   " does not answer"))
      << messages();
  EXPECT_FALSE(said("PAGE:"));
}

// The module dies while card 1 is being printed: the printer goes on and
// the card comes out, but the backend cannot know. CUPS runs the job again;
// card 1 must not be printed a second time (a second badge), and it is not
// counted as printed either.
TEST_F(BackendTest, ACardWhoseFateIsUnknownIsNotPrintedAgainWhenCupsRunsTheJobAgain) {
  FirmwareOptions o;
  o.printerTimeScale = 0.5;  // a card takes a few seconds
  startModule(o);
  const std::vector<uint8_t> job =
      join({cardSide(kSideFront, {0, 0, 255}), cardSide(kSideFront, {0, 255, 0})});
  // As cupsd runs it: the queue's name, so that the job's progress is kept.
  const std::string queue = "PRINTER=Card";
  start(job, queue);
  ASSERT_TRUE(waitFor([&] { return module_->printer("state").find("\"busy\":true") !=
                                   std::string::npos; }, 30s))
      << messages();
  ::kill(module_->serverPid(), SIGKILL);
  EXPECT_EQ(finish(), 6) << messages();  // CUPS_BACKEND_RETRY
  EXPECT_TRUE(said("whether it came out is unknown")) << messages();
  EXPECT_FALSE(said("PAGE:")) << messages();
  ASSERT_TRUE(waitFor([&] { return module_->cardsPrinted() == 1; }, 30s));

  std::string error;
  ASSERT_TRUE(module_->restartServer(&error)) << error;
  EXPECT_EQ(runJob(job, queue), 0) << messages();
  EXPECT_TRUE(said("WARNING: Card 1 may have come out")) << messages();
  EXPECT_FALSE(said("PAGE: 1 1")) << messages();
  EXPECT_TRUE(said("PAGE: 2 1")) << messages();
  EXPECT_TRUE(said("1 of 2 cards printed; 1 may have come out or not")) << messages();
  EXPECT_EQ(module_->cardsPrinted(), 2);
}

TEST_F(BackendTest, FailedCardsAreNeverCounted) {
  struct Case {
    const char* why;
    const char* control;  // to the virtual printer before the job
    bool corrupt;         // a broken print image
    const char* message;
  } cases[] = {
      {"refused print data", "", true, "refused the print data"},
      {"a jam on the way to print", "failnext 0x2", false, "card jam"},
  };
  startModule();
  for (const Case& c : cases) {
    if (*c.control) {
      ASSERT_EQ(module_->printer(c.control).rfind("OK", 0), 0u) << c.why;
    }
    std::vector<uint8_t> image = cardSide(kSideFront, {0, 0, 255});
    if (c.corrupt) image[28] ^= 0x55;  // the first line's sample sum
    const int before = module_->cardsPrinted();
    EXPECT_EQ(runJob(image), 1) << c.why << "\n" << messages();  // CUPS_BACKEND_FAILED
    EXPECT_TRUE(said(c.message)) << c.why << "\n" << messages();
    EXPECT_FALSE(said("PAGE:")) << c.why;
    EXPECT_EQ(module_->cardsPrinted(), before) << c.why;
    module_->printer("clear");
  }
}

// A raw job sent with copies: every copy's cards are numbered and counted
// in one job, so that a jam in the second copy says how many of all the
// copies came out.
TEST_F(BackendTest, ARawJobsCopiesAreCountedTogether) {
  startModule();
  // One card in the hopper: the job waits after the first copy's card.
  ASSERT_EQ(module_->printer("hopper 1").rfind("OK", 0), 0u);
  start(cardSide(kSideFront, {0, 0, 255}), "", "", 3);
  ASSERT_TRUE(waitFor([&] { return said("PAGE: 1 1\n") && said("Card 2 waits: out of cards"); },
                      30s))
      << messages();
  ASSERT_EQ(module_->printer("failnext 0x2").rfind("OK", 0), 0u);  // the next card sticks
  ASSERT_EQ(module_->printer("hopper 5").rfind("OK", 0), 0u);
  EXPECT_EQ(finish(), 1) << messages();  // CUPS_BACKEND_FAILED
  EXPECT_TRUE(said("ERROR: 1 of 3 cards printed")) << messages();
  EXPECT_FALSE(said("PAGE: 2")) << messages();
  EXPECT_EQ(module_->cardsPrinted(), 1);
}

TEST_F(BackendTest, AModuleThatAsksForAnAccountGetsTheOneCupsHolds) {
  FirmwareOptions o;
  ServiceConfig service = FirmwareProcess::defaultService();
  service.sdk_auth = 1;
  service.sdk_ssl = 1;  // and TLS, found by discovery
  o.service = service;
  o.userFile = "clerk:" + UserAccounts::passwordDigest("s3cret-pw") + "\n";
  startModule(o);
  const std::vector<uint8_t> card = cardSide(kSideFront, {0, 0, 255});

  EXPECT_EQ(runJob(card), 2) << messages();  // CUPS_BACKEND_AUTH_REQUIRED
  EXPECT_TRUE(said("ATTR: auth-info-required=username,password")) << messages();

  EXPECT_EQ(runJob(card, "AUTH_USERNAME=clerk AUTH_PASSWORD=wrong-pw"), 2) << messages();
  EXPECT_TRUE(said("refused the account \"clerk\"")) << messages();
  EXPECT_FALSE(said("wrong-pw"));

  EXPECT_EQ(runJob(card, "AUTH_USERNAME=clerk AUTH_PASSWORD=s3cret-pw"), 0) << messages();
  EXPECT_FALSE(said("s3cret-pw"));
  EXPECT_EQ(module_->cardsPrinted(), 1);
}

TEST_F(BackendTest, TheModulesKeyIsKeptAtFirstContactAndAnotherKeyStopsTheQueue) {
  startModule();  // its SDK port speaks TLS
  const std::vector<uint8_t> card = cardSide(kSideFront, {0, 0, 255});
  const std::string host = module_->address();
  ASSERT_EQ(runJob(card), 0) << messages();
  EXPECT_TRUE(said("NOTICE: First contact with the module at " + host + ": its key SHA256:"))
      << messages();
  // Kept in CUPS's cache folder, not in the home of whoever runs it.
  const std::string stored = readFile(knownModules());
  const size_t line = stored.find("\n" + host + " SHA256:");
  ASSERT_NE(line, std::string::npos) << stored;
  const std::string key = stored.substr(line + 1 + host.size() + 1, 50);
  const std::string other = "SHA256:" + std::string(43, 'Q');
  const std::string base = uri_;

  struct Case {
    const char* why;
    std::string storedKey;  // "" leaves the store as it is
    std::string query;
    int code;
    std::string message;
  } cases[] = {
      {"the key met before", "", "", 0, "PAGE: 1 1"},
      {"another key stored: the module changed", other, "", 4,
       "ERROR: The key of the module at " + host + " has changed: " + other},
      {"the right key pinned", "", "?pin=" + key, 0, "PAGE: 1 1"},
      {"another key pinned", "", "?pin=" + other, 4, "not the one in the device URI"},
      {"anonymous TLS, nothing checked", "", "?tls=anonymous", 0, "PAGE: 1 1"},
  };
  for (const Case& c : cases) {
    if (!c.storedKey.empty()) {
      ASSERT_TRUE(writeFile(knownModules(), host + " " + c.storedKey + "\n"));
    }
    uri_ = base + c.query;
    const int before = module_->cardsPrinted();
    EXPECT_EQ(runJob(card), c.code) << c.why << "\n" << messages();
    EXPECT_TRUE(said(c.message)) << c.why << "\n" << messages();
    EXPECT_EQ(module_->cardsPrinted(), before + (c.code == 0 ? 1 : 0)) << c.why;
    if (c.code != 0) {
      // Nothing reached the module: not even the printer's identification.
      EXPECT_FALSE(said("Connected to the card printer module")) << c.why << "\n" << messages();
      EXPECT_FALSE(said("PAGE:")) << c.why;
    }
  }
}

}  // namespace
}  // namespace tavik::test
