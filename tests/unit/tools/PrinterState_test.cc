// The one table of what the printer's status words mean, and the programs
// that read it: each condition's level, words, CUPS keywords, dashboard
// state and whether a job may wait, checked through the table itself, the
// dashboard's summary and the CUPS queue's reasons, so that the three can
// no longer decide apart.
#include "tools/client/PrinterState.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tools/client/StatusText.h"
#include "tools/cups/PrinterReasons.h"

namespace tavik::client {
namespace {

using Words = std::vector<std::string>;
using Keywords = std::set<std::string>;
using L = StateLevel;
using D = DashboardState;

// Most cases set the hopper bit so that an absent bit does not add "hopper empty" to what they
// test; status 0,0 alone already reads as an empty hopper.
constexpr uint32_t kHopper = status_a::kCardInHopper;

// One condition as all three readers must report it; why labels the failure trace.
struct Case {
  const char* why;
  uint32_t a, b;
  L level;
  Words words;
  Keywords reasons;
  D dashboard;
  // Compared with both the verdict's mayWait and the CUPS queue's waitable, so the two must agree.
  bool mayWait;
};

// Each row is one status pair and what every reader must make of it. Words are listed in the order
// expected, so the first one is the headline. Mixed rows show that the dashboard takes the gravest
// state: an empty hopper alone is a warning, but beside a printing fault it is an error. They also
// show that a jam clears mayWait even when the open cover would allow waiting.
const Case kCases[] = {
    {"ready", kHopper, 0, L::kReady, {}, {}, D::kReady, false},
    {"cover open", kHopper | status_a::kCoverOpen, 0, L::kStop, {"cover open"},
     {"door-open", "cover-open"}, D::kError, true},
    {"stuck ejecting", kHopper, status_b::kEjectFault, L::kStop, {"card jam"}, {"media-jam"},
     D::kError, false},
    {"stuck flipping", kHopper, status_b::kFlipBottomFault, L::kStop, {"card jam"}, {"media-jam"},
     D::kError, false},
    {"card-in fault with cards in the hopper is a jam", kHopper, status_b::kCardInFault, L::kStop,
     {"card jam"}, {"media-jam"}, D::kError, false},
    {"card-in fault with a card inside is a jam", status_a::kCardInPrinter,
     status_b::kCardInFault, L::kStop, {"card jam", "card in the printer"}, {"media-jam"},
     D::kError, false},
    {"card-in fault of an empty hopper is the hopper", 0, status_b::kCardInFault, L::kStop,
     {"hopper empty"}, {"media-empty", "media-needed"}, D::kWarning, true},
    {"hopper empty", 0, 0, L::kStop, {"hopper empty"}, {"media-empty", "media-needed"},
     D::kWarning, true},
    {"an empty hopper with a card inside still prints that card", status_a::kCardInPrinter, 0,
     L::kReady, {"card in the printer"}, {}, D::kReady, false},
    {"ribbon out", kHopper, status_b::kRibbonEmpty, L::kStop, {"ribbon out"},
     {"marker-supply-empty"}, D::kError, true},
    {"ribbon fault", kHopper, status_b::kRibbonWindFault, L::kStop, {"ribbon fault"},
     {"other-error"}, D::kError, false},
    {"head overheated", kHopper, 0x00080000, L::kStop, {"print head fault"}, {"other-error"},
     D::kError, false},
    {"printing fault", kHopper, status_b::kPrintFault, L::kStop, {"printing fault"},
     {"other-error"}, D::kError, false},
    {"data fault", kHopper, status_b::kDataFault, L::kStop, {"print data fault"},
     {"other-error"}, D::kError, false},
    {"magnetic fault", kHopper, status_b::kMagneticFault, L::kStop, {"encoder fault"},
     {"other-error"}, D::kError, false},
    {"a fault bit without a name is still a fault", kHopper, 0x40000000, L::kStop,
     {"printer fault"}, {"other-error"}, D::kError, false},
    {"locked", kHopper, status_b::kLocked, L::kStop, {"printer locked"}, {"other-error"},
     D::kWarning, false},
    {"test mode", kHopper | status_a::kTestMode, 0, L::kWait, {"test mode"}, {}, D::kWarning,
     false},
    {"initialising", kHopper | status_a::kInitialising, 0, L::kWait, {"initialising"}, {},
     D::kBusy, false},
    {"printing", kHopper | status_a::kPrinting, 0, L::kWait, {"printing"}, {}, D::kBusy, false},
    {"receiving print data", kHopper | status_a::kReceivingData, 0, L::kWait, {"printing"}, {},
     D::kBusy, false},
    {"taking a card in", kHopper | 0x00000001, 0, L::kWait, {"busy"}, {}, D::kBusy, false},
    {"a card may be inside", kHopper | status_a::kNoCardShown, 0, L::kReady,
     {"card in the printer"}, {}, D::kReady, false},
    // Several at once: the most important leads; a jam is never waited for.
    {"cover open and a jam", kHopper | status_a::kCoverOpen, status_b::kToPrintFault, L::kStop,
     {"cover open", "card jam"}, {"door-open", "cover-open", "media-jam"}, D::kError, false},
    {"an empty hopper's card-in fault beside a printing fault", 0,
     status_b::kCardInFault | status_b::kPrintFault, L::kStop, {"printing fault", "hopper empty"},
     {"other-error", "media-empty", "media-needed"}, D::kError, true},
    {"printing the last card while the ribbon ran out",
     status_a::kCardInPrinter | status_a::kPrinting, status_b::kRibbonEmpty, L::kStop,
     {"ribbon out", "printing", "card in the printer"}, {"marker-supply-empty"}, D::kError, true},
};

// The case's expectations are checked against judge first, then against summarizeStatus and
// conditionOf. Finally every row of the table must have been reached by at least one case.
TEST(PrinterState, EachConditionMeansOneThingEverywhere) {
  std::set<Condition> seen;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Verdict v = judge(c.a, c.b);
    EXPECT_EQ(v.level, c.level);
    EXPECT_EQ(v.words, c.words);
    EXPECT_EQ(v.reasons, c.reasons);
    EXPECT_EQ(v.dashboard, c.dashboard);
    EXPECT_EQ(v.mayWait, c.mayWait);
    // With no words the headline is "ready"; otherwise it is the leading word.
    EXPECT_EQ(v.headline, c.words.empty() ? "ready" : c.words.front());
    // Collects the condition of every row the verdict matched, for the coverage check after the
    // loop.
    for (const StateRow* row : v.rows) seen.insert(row->condition);

    // The dashboard's summary.
    const PrinterCondition d = summarizeStatus(c.a, c.b);
    EXPECT_EQ(d.level, c.dashboard);
    EXPECT_EQ(d.conditions, c.words);
    EXPECT_EQ(d.headline, v.headline);

    // The CUPS queue's reasons; it waits only for what an operator clears.
    const cups::QueueState q = cups::conditionOf(c.a, c.b);
    EXPECT_EQ(q.reasons, c.reasons);
    EXPECT_EQ(q.waitable, c.mayWait);
    // The text is empty exactly when there are no reasons; streaming it shows the text on failure.
    EXPECT_EQ(q.text.empty(), c.reasons.empty()) << q.text;
  }
  // A row added to the table without a case in kCases fails here, named by its words.
  for (const StateRow& row : stateTable())
    EXPECT_TRUE(seen.count(row.condition)) << row.words << " has no case";
}

// Walks all 32 bits one at a time, named or not, so a new fault bit cannot fall through to ready.
TEST(PrinterState, EveryFaultBitAndEveryActivityBitHasARow) {
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = uint32_t(1) << bit;
    SCOPED_TRACE(testing::Message() << "bit " << bit);
    // With only the hopper bit in status A, any single status B bit must stop printing.
    EXPECT_EQ(judge(kHopper, mask).level, L::kStop);
    if (status_a::kActivity & mask) {
      // Only ready is ruled out, so an activity bit may map to wait or to stop.
      EXPECT_NE(judge(kHopper | mask, 0).level, L::kReady);
    }
  }
}

// rowOf must hand back the table's own row, checked by address, not a copy.
TEST(PrinterState, RowsAreFoundByTheirCondition) {
  for (const StateRow& row : stateTable()) EXPECT_EQ(&rowOf(row.condition), &row);
  EXPECT_STREQ(levelName(L::kWait), "wait");
  EXPECT_STREQ(dashboardName(D::kWarning), "warning");
}

}  // namespace
}  // namespace tavik::client
