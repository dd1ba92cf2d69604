// One printer session against the real module and its virtual printer: a
// table of cases, each from a fresh module, through the session's steps
// (open under a busy policy, the printer put in order, one card of one or
// two sides, followed until it is out). A case may act on the printer when
// the session reaches one of its steps (its progress says which), as a
// person or a fault would at that moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "base/WireText.h"
#include "config/UserAccounts.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/PrinterSession.h"

namespace tavik::client {
namespace {

using test::FirmwareProcess;

// One side of a card: a coloured block and a black bar.
std::vector<uint8_t> cardSide(int side) {
  PrintPagePtr page(PageCreate());
  EXPECT_EQ(PageInit(page.get(), kOrientationLandscape, 0, 1), 1);
  page->prop.side = side;
  cv::rectangle(page->cvimg.pColor, cv::Rect(100, 100, 400, 300), cv::Scalar(200, 40, 40),
                cv::FILLED);
  cv::rectangle(page->cvimg.pResin, cv::Rect(600, 100, 300, 60), cv::Scalar(0), cv::FILLED);
  EXPECT_EQ(PageMakePrn(page.get()), 1);
  std::vector<uint8_t> image;
  EXPECT_EQ(PagePrnBytes(page.get(), &image), 1);
  return image;
}

// A number from the virtual printer's state ("cardsEjected", ...).
int stateNumber(const FirmwareProcess& fw, const std::string& key) {
  const std::string state = fw.printer("state");
  const size_t at = state.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atoi(state.c_str() + at + key.size() + 3);
}

// Another client (another PC) holding the printer.
bool holdPrinter(const FirmwareProcess& fw, TvnpConnection* other) {
  if (other->connect(fw.address(), 11110, true, 5000) < 0) return false;
  Reply id, open;
  if (other->request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &id) < 0 || id.args.size() < 2)
    return false;
  std::string name(id.args[1].begin(), id.args[1].end());
  name = name.c_str();
  return other->request(tvcid::kOpenDevice, {encodeWireText(name)}, &open) == 0 && open.ok();
}

// What a case does when the session reaches its step.
enum class Act {
  kNone,
  kPrinterLine,  // a line to the virtual printer's control socket
  kRelease,      // the other client gives the printer back
  kEndModule,    // the module stops (its connections end) while the step runs
};

struct SessionCase {
  const char* name;
  std::vector<const char*> setup;  // control lines before the session opens
  bool otherHolds;                 // another client holds the printer at open
  BusyPolicy busy;
  CardFoundInside found;
  // What open says (a kNotStarted open prints nothing).
  CardOutcome opened;
  NotStartedReason openReason;
  int sides;             // the card's sides (-1: one the printer cannot read)
  const char* atStep;    // progress words of the step (or stage) that triggers the act
  Act act;
  const char* line;      // kPrinterLine
  // The card's result.
  CardOutcome outcome;
  NotStartedReason reason;
  const char* words;     // found in the result's words
  bool needsCare;
  int sidesPrinted;      // by the printer, at the end
  int cardsOut;          // cards the printer put out, at the end
  Progress::Stage seen;  // a progress stage the caller must have been told
};

constexpr BusyPolicy kGiveUp{};
constexpr BusyPolicy kWaitForever{true, 0, 100};
// As a spooler's job: also waits, printer held, for a person to refill,
// close or take out.
constexpr BusyPolicy kWaitForAPerson{true, 0, 100, 0, true};

class Session : public ::testing::TestWithParam<SessionCase> {};

TEST_P(Session, DoesWhatTheCaseSays) {
  const SessionCase& c = GetParam();
  FirmwareProcess fw;
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  for (const char* line : c.setup) {
    ASSERT_EQ(fw.printer(line).rfind("OK", 0), 0u) << line;
  }
  TvnpConnection other;
  if (c.otherHolds) {
    ASSERT_TRUE(holdPrinter(fw, &other));
  }

  ModuleTarget target;
  target.host = fw.address();
  target.port = 11110;
  target.tlsChoice = TlsChoice::kTold;
  target.tls = true;
  target.knownModules = fw.path("/pc-known_modules");
  PrinterSession session(target);
  std::vector<Progress::Stage> stages;
  std::thread ending;
  bool acted = false;
  session.setProgress([&](const Progress& p) {
    stages.push_back(p.stage);
    if (acted || c.atStep == nullptr || p.words != c.atStep) return;
    acted = true;
    switch (c.act) {
      case Act::kPrinterLine:
        EXPECT_EQ(fw.printer(c.line).rfind("OK", 0), 0u) << c.line;
        break;
      case Act::kRelease:
        other.close();
        break;
      case Act::kEndModule:
        // While the step's request is on its way.
        ending = std::thread([&fw] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          fw.stopServer();
        });
        break;
      case Act::kNone:
        break;
    }
  });

  const CardResult opened = session.open(c.busy, c.found);
  EXPECT_EQ(opened.outcome, c.opened) << opened.words;
  EXPECT_EQ(opened.reason, c.openReason) << opened.words;
  CardResult card = opened;
  if (opened.printed()) {
    EXPECT_FALSE(session.facts().id.empty());
    EXPECT_TRUE(session.facts().ribbonKnown);
    CardImages images;
    for (int side = 0; side < c.sides; ++side) images.sides.push_back(cardSide(side));
    if (c.sides < 0) {
      // A print frame whose content is no print image.
      std::vector<uint8_t> junk = {'C', 'P', 0x01, 0x00, 0x10, 0x00, 0x00, 0x00};
      junk.resize(16, 0x5A);
      images.sides.push_back(junk);
    }
    card = session.print(images);
    EXPECT_EQ(card.outcome, c.outcome) << card.words;
    EXPECT_EQ(card.reason, c.reason) << card.words;
  }
  if (ending.joinable()) ending.join();
  EXPECT_NE(card.words.find(c.words), std::string::npos) << card.words;
  EXPECT_EQ(card.needsCare, c.needsCare) << card.words;
  if (c.atStep != nullptr) {
    EXPECT_TRUE(acted) << "the session never reached " << c.atStep;
  }
  EXPECT_NE(std::find(stages.begin(), stages.end(), c.seen), stages.end());
  if (c.act != Act::kEndModule) {
    // Ending the connection gives the printer back as it is (closing it
    // would put out a card left inside), so the counts are the session's.
    session.disconnect();
    // The printer's own count: a card said printed came out of it.
    test::waitFor([&] {
      return fw.cardsPrinted() == c.sidesPrinted && stateNumber(fw, "cardsEjected") == c.cardsOut;
    });
    EXPECT_EQ(fw.cardsPrinted(), c.sidesPrinted);
    EXPECT_EQ(stateNumber(fw, "cardsEjected"), c.cardsOut);
  }
}

using O = CardOutcome;
using R = NotStartedReason;
using S = Progress::Stage;

INSTANTIATE_TEST_SUITE_P(
    Table, Session,
    ::testing::Values(
        SessionCase{"ReadyPrinterOneSide", {}, false, kGiveUp, CardFoundInside::kEject,
                    O::kPrinted, R::kNone, 1, nullptr, Act::kNone, nullptr,
                    O::kPrinted, R::kNone, "printed", false, 1, 1, S::kOpened},
        SessionCase{"TwoSidesStepByStep", {}, false, kGiveUp, CardFoundInside::kEject,
                    O::kPrinted, R::kNone, 2, nullptr, Act::kNone, nullptr,
                    O::kPrinted, R::kNone, "printed", false, 2, 1, S::kStep},
        // Another client holds the printer: the session gives up at once...
        SessionCase{"BusyGiveUp", {}, true, kGiveUp, CardFoundInside::kEject,
                    O::kNotStarted, R::kBusy, 0, nullptr, Act::kNone, nullptr,
                    O::kNotStarted, R::kBusy, "held by another client", false, 0, 0, S::kKeyStored},
        // ...or says that it waits, and prints once the printer is free.
        SessionCase{"BusyWaitWithProgress", {}, true, kWaitForever, CardFoundInside::kEject,
                    O::kPrinted, R::kNone, 1, "the printer is held by another client",
                    Act::kRelease, nullptr,
                    O::kPrinted, R::kNone, "printed", false, 1, 1, S::kBusy},
        // A job cut off between two sides left the printer in step-by-step
        // mode with its card inside: a one-sided card would only be held
        // there, and a card taken in would be printed over the old one. The
        // card found is put out, the mode left, and the next card printed
        // and seen out.
        SessionCase{"StepByStepWithACardInsideEjected", {"sbs on", "place print"}, false, kGiveUp,
                    CardFoundInside::kEject, O::kPrinted, R::kNone, 1, nullptr, Act::kNone,
                    nullptr, O::kPrinted, R::kNone, "printed", false, 1, 2, S::kTidying},
        SessionCase{"StepByStepWithACardInsideReported", {"sbs on", "place print"}, false,
                    kGiveUp, CardFoundInside::kReport, O::kNotStarted, R::kCardInside, 0,
                    nullptr, Act::kNone, nullptr, O::kNotStarted, R::kCardInside,
                    "a card is left in the printer", true, 0, 0, S::kOpened},
        // The flipper jams as the card is turned over: its front is printed.
        SessionCase{"JamMidCard", {}, false, kGiveUp, CardFoundInside::kEject, O::kPrinted,
                    R::kNone, 2, "turning the card over", Act::kPrinterLine, "failnext 0x40",
                    O::kFailed, R::kNone, "turning the card over", true, 1, 0, S::kStep},
        // The hopper runs empty as the card starts: nothing was printed and
        // the card may go again.
        SessionCase{"HopperEmptyAsTheCardStarts", {}, false, kGiveUp, CardFoundInside::kEject,
                    O::kPrinted, R::kNone, 1, "printing the card", Act::kPrinterLine, "hopper 0",
                    O::kNotStarted, R::kNotReady, "hopper is empty", true, 0, 0, S::kStep},
        // A job that waits for a person says why while it holds the
        // printer, and prints once the hopper is refilled.
        SessionCase{"HopperEmptyWaitedForAPerson", {"hopper 0"}, false, kWaitForAPerson,
                    CardFoundInside::kEject, O::kPrinted, R::kNone, 1,
                    "out of cards (the hopper is empty)", Act::kPrinterLine, "hopper 5",
                    O::kPrinted, R::kNone, "printed", false, 1, 1, S::kWaitingForPerson},
        // A jam is no person's quick fix: even that job is told at once.
        SessionCase{"JamNotWaitedFor", {}, false, kWaitForAPerson, CardFoundInside::kEject,
                    O::kPrinted, R::kNone, 2, "turning the card over", Act::kPrinterLine,
                    "failnext 0x40", O::kFailed, R::kNone, "turning the card over", true, 1, 0,
                    S::kStep},
        SessionCase{"HopperEmptyBeforeOpen", {"hopper 0"}, false, kGiveUp,
                    CardFoundInside::kEject, O::kNotStarted, R::kNotReady, 0, nullptr, Act::kNone,
                    nullptr, O::kNotStarted, R::kNotReady, "hopper is empty", true, 0, 0,
                    S::kOpened},
        // Print data the printer cannot read: the card can never print, and
        // the printer needs nobody.
        SessionCase{"DataThePrinterRefuses", {}, false, kGiveUp, CardFoundInside::kEject,
                    O::kPrinted, R::kNone, -1, nullptr, Act::kNone, nullptr,
                    O::kNotStarted, R::kBadCard, "refused the card's print data", false, 0, 0,
                    S::kStep},
        // The module goes away while the front prints: nobody can say.
        SessionCase{"ConnectionEndsMidCard", {}, false, kGiveUp, CardFoundInside::kEject,
                    O::kPrinted, R::kNone, 2, "printing the front", Act::kEndModule, nullptr,
                    O::kUnknown, R::kNone, "stopped answering", true, 0, 0, S::kStep}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// One account rule for every program: the account goes with the printer's
// name when the caller has one, and a module that asks for none gets the
// name alone; a module that asks for one refuses the name alone.
struct AccountCase {
  const char* name;
  bool moduleAsks;  // the module's command port wants an account
  const char* user;
  const char* password;
  CardOutcome opened;
  NotStartedReason reason;
  bool needsCare;
};

class Account : public ::testing::TestWithParam<AccountCase> {};

TEST_P(Account, OneRuleForEveryModule) {
  const AccountCase& c = GetParam();
  test::FirmwareOptions options;
  if (c.moduleAsks) {
    ServiceConfig service = FirmwareProcess::defaultService();
    service.sdk_auth = 1;
    options.service = service;
    options.userFile = "clerk:" + UserAccounts::passwordDigest("s3cret-pw") + "\n";
  }
  FirmwareProcess fw(options);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ModuleTarget target;
  target.host = fw.address();
  target.port = 11110;
  target.tlsChoice = TlsChoice::kAnonymous;
  target.user = c.user;
  target.password = c.password;
  PrinterSession session(target);
  const CardResult opened = session.open();
  EXPECT_EQ(opened.outcome, c.opened) << opened.words;
  EXPECT_EQ(opened.reason, c.reason) << opened.words;
  EXPECT_EQ(opened.needsCare, c.needsCare) << opened.words;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Account,
    ::testing::Values(
        AccountCase{"NoAccountAskedNoneGiven", false, "", "", CardOutcome::kPrinted,
                    NotStartedReason::kNone, false},
        // The account is not the module's business: it gets the name alone.
        AccountCase{"NoAccountAskedOneGiven", false, "clerk", "s3cret-pw", CardOutcome::kPrinted,
                    NotStartedReason::kNone, false},
        AccountCase{"AccountAskedAndGiven", true, "clerk", "s3cret-pw", CardOutcome::kPrinted,
                    NotStartedReason::kNone, false},
        AccountCase{"AccountAskedNoneGiven", true, "", "", CardOutcome::kNotStarted,
                    NotStartedReason::kAccountNeeded, true},
        AccountCase{"AccountAskedWrongPassword", true, "clerk", "wrong-pw",
                    CardOutcome::kNotStarted, NotStartedReason::kAccountRefused, true},
        // A name longer than the module takes: refused both ways, said as
        // the account refused (not as a printer that cannot be opened).
        AccountCase{"AccountAskedNameTooLong", true, "a-clerk-with-a-very-long-name", "s3cret-pw",
                    CardOutcome::kNotStarted, NotStartedReason::kAccountRefused, true}),
    [](const ::testing::TestParamInfo<AccountCase>& info) { return std::string(info.param.name); });

// The module's port and TLS asked by discovery: a caller that said TLS
// keeps it whatever the answer (anyone can send one; here the module's own
// command port speaks plain, so the told TLS cannot reach it), and a
// caller that did not say TLS follows the answer.
TEST(SessionTls, DiscoveryRaisesATlsChoiceButNeverDropsIt) {
  test::FirmwareOptions options;
  ServiceConfig service = FirmwareProcess::defaultService();
  service.sdk_ssl = 0;
  options.service = service;
  FirmwareProcess fw(options);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  struct Case {
    bool toldTls;
    CardOutcome opened;
    NotStartedReason reason;
  } cases[] = {
      {true, CardOutcome::kNotStarted, NotStartedReason::kNoAnswer},
      {false, CardOutcome::kPrinted, NotStartedReason::kNone},
  };
  for (const Case& c : cases) {
    ModuleTarget target;
    target.host = fw.address();
    target.port = 0;  // asked
    target.tlsChoice = TlsChoice::kTold;
    target.tls = c.toldTls;
    target.knownModules = fw.path("/pc-known_modules");
    target.timeoutMs = 3000;
    PrinterSession session(target);
    const CardResult opened = session.open();
    EXPECT_EQ(opened.outcome, c.opened) << c.toldTls << ": " << opened.words;
    EXPECT_EQ(opened.reason, c.reason) << c.toldTls << ": " << opened.words;
  }
}

}  // namespace
}  // namespace tavik::client
