#include "tools/client/StatusText.h"

#include "printer/PrinterApi.h"

namespace tavik::client {
namespace {

struct Bit {
  uint32_t mask;
  const char* text;
};

constexpr Bit kWordA[] = {
    {0x00000001, "taking a card in"},
    {0x00000002, "ejecting a card"},
    {0x00000004, "moving the card to the print position"},
    {0x00000008, "moving the card to the flipper"},
    {0x00000010, "moving the card to the printer"},
    {0x00000020, "moving the card to the contact encoding position"},
    {0x00000040, "moving the card to the contactless encoding position"},
    {0x00000080, "moving the card to the magnetic encoding position"},
    {0x00000100, "lifting the thermal head"},
    {0x00000200, "putting the thermal head down"},
    {0x00000400, "dis-contacting the smart-card reader"},
    {0x00000800, "contacting the smart-card reader"},
    {0x00001000, "printing"},
    {0x00002000, "reading or writing the magnetic stripe"},
    {0x00004000, "aligning the ribbon"},
    {0x00008000, "winding the ribbon"},
    {0x00010000, "flipping the card to the top side"},
    {0x00020000, "flipping the card to the bottom side"},
    {0x00040000, "card in the hopper"},
    {0x00080000, "thermal head lifted"},
    {0x00100000, "card in the printer"},
    {0x00200000, "no card in the printer"},
    {0x00400000, "flipper on its top side"},
    {0x00800000, "dual-side printer"},
    {0x01000000, "receiving print data"},
    {0x02000000, "print data present"},
    {0x04000000, "step-by-step command running"},
    {0x08000000, "step-by-step mode on"},
    {0x10000000, "top cover open"},
    {0x20000000, "printer initialising"},
    {0x40000000, "bit 30"},
    {0x80000000, "test mode on"},
};

constexpr Bit kWordB[] = {
    {0x00000001, "card-in fault"},
    {0x00000002, "fault moving to the print position"},
    {0x00000004, "eject fault"},
    {0x00000008, "fault moving to the magnetic position"},
    {0x00000010, "fault moving to the contact position"},
    {0x00000020, "fault moving to the contactless position"},
    {0x00000040, "fault moving to the flipper"},
    {0x00000080, "fault moving to the printer"},
    {0x00000100, "thermal head lift fault"},
    {0x00000200, "thermal head lower fault"},
    {0x00000400, "smart-card reader dis-contact fault"},
    {0x00000800, "smart-card reader contact fault"},
    {0x00001000, "fault flipping to the top side"},
    {0x00002000, "fault flipping to the bottom side"},
    {0x00004000, "printing fault"},
    {0x00008000, "magnetic read or write fault"},
    {0x00010000, "ribbon alignment fault"},
    {0x00020000, "ribbon winding fault"},
    {0x00040000, "no thermal head"},
    {0x00080000, "thermal head overheated"},
    {0x00100000, "ribbon empty"},
    {0x00200000, "data fault"},
    {0x00400000, "fault ejecting to the back side"},
    {0x00800000, "erase fault"},
    {0x01000000, "authentication fault"},
    {0x02000000, "magnetic track 1 read fault"},
    {0x04000000, "magnetic track 2 read fault"},
    {0x08000000, "magnetic track 3 read fault"},
    {0x10000000, "printer locked"},
    {0x20000000, "bit 29"},
    {0x40000000, "bit 30"},
    {0x80000000, "bit 31"},
};

template <size_t N>
std::vector<std::string> describe(const Bit (&table)[N], uint32_t word) {
  std::vector<std::string> out;
  for (const Bit& b : table)
    if (word & b.mask) out.push_back(b.text);
  return out;
}

// What a person is told, in order of importance: a row applies when its
// bits of word A or word B are set (or, for the hopper, when its bit is
// clear). The words are the printer's own flags grouped as the person acts
// on them: a jam is any fault of moving the card.
struct Condition {
  PrinterCondition::Level level;
  uint32_t a, b;
  bool whenClear;  // word A's bit must be clear (the hopper's card bit)
  const char* text;
};

constexpr uint32_t kCardInA = status_a::kCardInside;  // in the printer, at a station
constexpr uint32_t kActivityA = status_a::kActivity;
constexpr uint32_t kPrintingA = status_a::kPrinting | 0x01000000;  // printing, receiving print data

constexpr Condition kConditions[] = {
    {PrinterCondition::kError, status_a::kCoverOpen, 0, false, "cover open"},
    {PrinterCondition::kError, 0, status_b::kCardStuck | status_b::kCardInFault, false, "card jam"},
    {PrinterCondition::kError, 0, status_b::kRibbonEmpty, false, "ribbon out"},
    {PrinterCondition::kError, 0, status_b::kRibbonSeekFault | status_b::kRibbonWindFault, false,
     "ribbon fault"},
    {PrinterCondition::kError, 0, 0x000C0300, false, "print head fault"},
    {PrinterCondition::kError, 0, status_b::kPrintFault, false, "printing fault"},
    {PrinterCondition::kError, 0, status_b::kDataFault, false, "print data fault"},
    {PrinterCondition::kError, 0, 0x0F808C00, false, "encoder fault"},
    {PrinterCondition::kWarning, status_a::kCardInHopper, 0, true, "hopper empty"},
    {PrinterCondition::kWarning, 0, status_b::kLocked, false, "printer locked"},
    {PrinterCondition::kWarning, status_a::kTestMode, 0, false, "test mode"},
    {PrinterCondition::kBusy, 0x20000000, 0, false, "initialising"},
    {PrinterCondition::kBusy, kPrintingA, 0, false, "printing"},
    {PrinterCondition::kBusy, kActivityA & ~kPrintingA & ~0x20000000u, 0, false, "busy"},
    {PrinterCondition::kReady, kCardInA, 0, false, "card in the printer"},
};

}  // namespace

std::vector<std::string> describeStatusA(uint32_t a) { return describe(kWordA, a); }
std::vector<std::string> describeStatusB(uint32_t b) { return describe(kWordB, b); }

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

PrinterCondition summarizeStatus(uint32_t a, uint32_t b) {
  PrinterCondition out;
  for (const Condition& c : kConditions) {
    bool applies = c.whenClear ? (a & c.a) == 0 : ((a & c.a) != 0 || (b & c.b) != 0);
    if (!applies) continue;
    if (out.conditions.empty()) out.level = c.level;
    out.conditions.push_back(c.text);
  }
  out.headline = out.conditions.empty() ? "ready" : out.conditions.front();
  return out;
}

const char* levelName(PrinterCondition::Level level) {
  switch (level) {
    case PrinterCondition::kBusy: return "busy";
    case PrinterCondition::kWarning: return "warning";
    case PrinterCondition::kError: return "error";
    case PrinterCondition::kReady: break;
  }
  return "ready";
}

}  // namespace tavik::client
