// The printer's status words in words: one phrase per bit, and the summary
// a person reads on the fleet dashboard (what stops printing comes first).
#include "tools/client/StatusText.h"

#include <gtest/gtest.h>

namespace tavik::client {
namespace {

constexpr uint32_t kHopper = 0x00040000;  // a card in the hopper

TEST(StatusText, OnePhrasePerSetBit) {
  EXPECT_EQ(describeStatusA(0x00001000 | kHopper),
            (std::vector<std::string>{"printing", "card in the hopper"}));
  EXPECT_EQ(describeStatusB(0x00100000), (std::vector<std::string>{"ribbon empty"}));
  EXPECT_TRUE(describeStatusB(0).empty());
}

TEST(StatusText, SummaryPutsWhatStopsPrintingFirst) {
  struct Case {
    uint32_t a, b;
    const char* headline;
    DashboardState level;
    std::vector<std::string> conditions;
  } cases[] = {
      {kHopper, 0, "ready", DashboardState::kReady, {}},
      // The hopper bit says a card is there: its absence is the warning.
      {0, 0, "hopper empty", DashboardState::kWarning, {"hopper empty"}},
      {kHopper | 0x00001000, 0, "printing", DashboardState::kBusy, {"printing"}},
      {kHopper | 0x01000000, 0, "printing", DashboardState::kBusy, {"printing"}},
      {kHopper | 0x00000001, 0, "busy", DashboardState::kBusy, {"busy"}},
      {kHopper | 0x00100000, 0, "card in the printer", DashboardState::kReady,
       {"card in the printer"}},
      {kHopper | 0x00200000, 0, "card in the printer", DashboardState::kReady,
       {"card in the printer"}},
      {kHopper | 0x10000000, 0, "cover open", DashboardState::kError, {"cover open"}},
      {kHopper, 0x00100000, "ribbon out", DashboardState::kError, {"ribbon out"}},
      // Any fault of moving the card is a jam, wherever the card stuck.
      {kHopper, 0x00000004, "card jam", DashboardState::kError, {"card jam"}},
      {kHopper, 0x00002000, "card jam", DashboardState::kError, {"card jam"}},
      {kHopper, 0x00400000, "card jam", DashboardState::kError, {"card jam"}},
      {kHopper, 0x00010000, "ribbon fault", DashboardState::kError, {"ribbon fault"}},
      {kHopper, 0x00080000, "print head fault", DashboardState::kError, {"print head fault"}},
      {kHopper, 0x10000000, "printer locked", DashboardState::kWarning, {"printer locked"}},
      // Several at once: the error leads, the rest follow in order.
      {0x00100000 | 0x00001000, 0x00100000, "ribbon out", DashboardState::kError,
       {"ribbon out", "printing", "card in the printer"}},
      // A card-in fault with an empty hopper is the hopper, not a jam.
      {0x10000000, 0x00000001, "cover open", DashboardState::kError,
       {"cover open", "hopper empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "A 0x" << c.a << " B 0x" << c.b);
    PrinterCondition p = summarizeStatus(c.a, c.b);
    EXPECT_EQ(p.headline, c.headline);
    EXPECT_EQ(p.level, c.level);
    EXPECT_EQ(p.conditions, c.conditions);
  }
  EXPECT_STREQ(levelName(DashboardState::kWarning), "warning");
}

}  // namespace
}  // namespace tavik::client
