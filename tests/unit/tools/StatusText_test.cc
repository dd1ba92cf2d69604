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
    PrinterCondition::Level level;
    std::vector<std::string> conditions;
  } cases[] = {
      {kHopper, 0, "ready", PrinterCondition::kReady, {}},
      // The hopper bit says a card is there: its absence is the warning.
      {0, 0, "hopper empty", PrinterCondition::kWarning, {"hopper empty"}},
      {kHopper | 0x00001000, 0, "printing", PrinterCondition::kBusy, {"printing"}},
      {kHopper | 0x01000000, 0, "printing", PrinterCondition::kBusy, {"printing"}},
      {kHopper | 0x00000001, 0, "busy", PrinterCondition::kBusy, {"busy"}},
      {kHopper | 0x00100000, 0, "card in the printer", PrinterCondition::kReady,
       {"card in the printer"}},
      {kHopper | 0x00200000, 0, "card in the printer", PrinterCondition::kReady,
       {"card in the printer"}},
      {kHopper | 0x10000000, 0, "cover open", PrinterCondition::kError, {"cover open"}},
      {kHopper, 0x00100000, "ribbon out", PrinterCondition::kError, {"ribbon out"}},
      // Any fault of moving the card is a jam, wherever the card stuck.
      {kHopper, 0x00000004, "card jam", PrinterCondition::kError, {"card jam"}},
      {kHopper, 0x00002000, "card jam", PrinterCondition::kError, {"card jam"}},
      {kHopper, 0x00400000, "card jam", PrinterCondition::kError, {"card jam"}},
      {kHopper, 0x00010000, "ribbon fault", PrinterCondition::kError, {"ribbon fault"}},
      {kHopper, 0x00080000, "print head fault", PrinterCondition::kError, {"print head fault"}},
      {kHopper, 0x10000000, "printer locked", PrinterCondition::kWarning, {"printer locked"}},
      // Several at once: the error leads, the rest follow in order.
      {0x00100000 | 0x00001000, 0x00100000, "ribbon out", PrinterCondition::kError,
       {"ribbon out", "hopper empty", "printing", "card in the printer"}},
      {0x10000000, 0x00000001, "cover open", PrinterCondition::kError,
       {"cover open", "card jam", "hopper empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "A 0x" << c.a << " B 0x" << c.b);
    PrinterCondition p = summarizeStatus(c.a, c.b);
    EXPECT_EQ(p.headline, c.headline);
    EXPECT_EQ(p.level, c.level);
    EXPECT_EQ(p.conditions, c.conditions);
  }
  EXPECT_STREQ(levelName(PrinterCondition::kWarning), "warning");
}

}  // namespace
}  // namespace tavik::client
