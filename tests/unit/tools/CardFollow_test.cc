// Following a card by the printer's status words: the verdicts of CardWatch
// on answer sequences as a printer gives them, and the words they end in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "printer/PrinterApi.h"
#include "tools/client/CardFollow.h"

namespace tavik::client {
namespace {

using namespace status_a;

// A printer at rest with nothing to do: head lifted, flipper on its top
// side, dual-side, cards in the hopper.
constexpr uint32_t kRest = 0x00080000 | 0x00400000 | kDualSide | kCardInHopper;
constexpr uint32_t kFeeding = kRest | 0x00000001 | kPrinting | kSpoolDataPresent;
constexpr uint32_t kEjecting = kRest | 0x00000002 | kPrinting | kCardInPrinter;
constexpr uint32_t kNoCardFaults = status_b::kCardInFault | status_b::kPrintFault;
// The hopper ran empty: the page is still held.
constexpr uint32_t kHopperEmpty = (kRest & ~kCardInHopper) | kSpoolDataPresent;

struct Answer {
  uint32_t a, b;
};

struct WatchCase {
  const char* name;
  uint32_t faultsBefore;
  std::vector<Answer> answers;  // every answer but the last gives kWaiting
  CardStage last;
};

class CardWatchVerdicts : public ::testing::TestWithParam<WatchCase> {};

TEST_P(CardWatchVerdicts, SettleOnlyOnThisCardsWay) {
  const WatchCase& c = GetParam();
  CardWatch watch(c.faultsBefore);
  for (size_t i = 0; i + 1 < c.answers.size(); ++i)
    EXPECT_EQ(watch.feed(c.answers[i].a, c.answers[i].b), CardStage::kWaiting) << "answer " << i;
  EXPECT_EQ(watch.feed(c.answers.back().a, c.answers.back().b), c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CardWatchVerdicts,
    ::testing::Values(
        WatchCase{"PrintedAndOut", 0, {{kFeeding, 0}, {kEjecting, 0}, {kRest, 0}, {kRest, 0}},
                  CardStage::kOut},
        // Answers from before the image arrived show a printer at rest: not "out".
        WatchCase{"NoSignIsNeverOut", 0, {{kRest, 0}, {kRest, 0}, {kRest, 0}}, CardStage::kWaiting},
        // At rest between two steps: only a rest that stays counts.
        WatchCase{"PauseBetweenSteps", 0,
                  {{kFeeding, 0}, {kRest, 0}, {kEjecting, 0}, {kRest, 0}, {kRest, 0}},
                  CardStage::kOut},
        WatchCase{"HopperEmpty", 0,
                  {{kHopperEmpty, kNoCardFaults},
                   {kHopperEmpty, kNoCardFaults}},
                  CardStage::kFault},
        // The same faults latched by the card before: the page that never
        // started still fails...
        WatchCase{"OldFaultStopsThePage", kNoCardFaults,
                  {{kFeeding, kNoCardFaults},
                   {kHopperEmpty, kNoCardFaults},
                   {kHopperEmpty, kNoCardFaults}},
                  CardStage::kFault},
        // ...and a printed card is out although they still show.
        WatchCase{"OldFaultOfAPrintedCard", kNoCardFaults,
                  {{kFeeding, kNoCardFaults}, {kRest, kNoCardFaults}, {kRest, kNoCardFaults}},
                  CardStage::kOut},
        WatchCase{"LockIsNoFault", 0,
                  {{kFeeding, status_b::kLocked}, {kRest, status_b::kLocked}, {kRest, status_b::kLocked}},
                  CardStage::kOut},
        WatchCase{"LeftInThePrinter", 0,
                  {{kFeeding, 0}, {kRest | kCardInPrinter, 0}, {kRest | kCardInPrinter, 0}},
                  CardStage::kFault},
        WatchCase{"RibbonEnded", 0,
                  {{kFeeding, 0},
                   {kRest | kCardInPrinter | kSpoolDataPresent, status_b::kRibbonEmpty},
                   {kRest | kCardInPrinter | kSpoolDataPresent, status_b::kRibbonEmpty}},
                  CardStage::kFault},
        WatchCase{"CoverOpened", 0,
                  {{kFeeding, 0}, {kRest | kCoverOpen, 0}, {kRest | kCoverOpen, 0}},
                  CardStage::kFault},
        WatchCase{"StepByStepPageHeld", 0,
                  {{kRest | kSbsMode | kSpoolDataPresent | kCardInPrinter, 0},
                   {kRest | kSbsMode | kSpoolDataPresent | kCardInPrinter, 0}},
                  CardStage::kHeld}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CardWords, SayWhatStoppedTheCardInTheStatusWordsTerms) {
  EXPECT_EQ(cardWords(CardStage::kOut, kRest, 0), "the card is out");
  EXPECT_EQ(cardWords(CardStage::kFault, kHopperEmpty, kNoCardFaults),
            "printer fault: card-in fault, printing fault; hopper empty");
  EXPECT_EQ(cardWords(CardStage::kFault, kRest | kCardInPrinter, 0),
            "the card did not come out: card in the printer");
}

// followCard around a scripted printer: the last answer repeats.
struct Script {
  std::vector<Answer> answers;
  size_t next = 0;
  bool answering = true;
  bool operator()(uint32_t* a, uint32_t* b) {
    if (!answering) return false;
    const Answer& x = answers[std::min(next++, answers.size() - 1)];
    *a = x.a;
    *b = x.b;
    return true;
  }
};

TEST(FollowCard, EndsWithTheVerdictOrSaysWhyNot) {
  CardFollowLimits quick;
  quick.pollMs = 1;
  quick.signMs = 30;
  quick.limitMs = 60;

  // A verdict comes after three answers: limits far above that, so that a
  // machine that stalls the test for a moment does not turn it into a wait.
  CardFollowLimits roomy = quick;
  roomy.signMs = 20000;
  roomy.limitMs = 40000;
  Script printed{{{kFeeding, 0}, {kRest, 0}}};
  CardFollowResult r = followCard(std::ref(printed), 0, roomy);
  EXPECT_EQ(r.stage, CardStage::kOut);
  EXPECT_EQ(r.words, "the card is out");

  Script silent{{{kRest, 0}}};
  r = followCard(std::ref(silent), 0, quick);
  EXPECT_EQ(r.stage, CardStage::kWaiting);
  EXPECT_NE(r.words.find("no sign of the card"), std::string::npos) << r.words;

  Script busy{{{kFeeding, 0}}};
  r = followCard(std::ref(busy), 0, quick);
  EXPECT_EQ(r.stage, CardStage::kWaiting);
  EXPECT_NE(r.words.find("not out after"), std::string::npos) << r.words;

  Script gone{{{kFeeding, 0}}};
  gone.answering = false;
  r = followCard(std::ref(gone), 0, quick);
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.stage, CardStage::kWaiting);
}

}  // namespace
}  // namespace tavik::client
