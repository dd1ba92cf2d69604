/*
 * Reads the printer's two status words (A and B) against one constant table of conditions, ordered
 * most important first. rowsFor picks the rows that apply, and judge folds them into a Verdict:
 * the highest level, the first row's dashboard state and headline, every row's words and reason
 * keywords, and whether a job may wait. The static_asserts tie each row's position to its
 * Condition value, so rowOf can index the table directly. Hopper emptiness is derived from two
 * bits of word A, and it also clears the card-in fault bit from word B before any row is matched.
 */
#include "tools/client/PrinterState.h"

namespace tavik::client {
namespace {

using L = StateLevel;
using D = DashboardState;
using C = Condition;

constexpr uint32_t kPrintingA = status_a::kPrinting | status_a::kReceivingData;
// Every activity bit except the printing, receiving and initialising bits, so a printing or
// initialising printer gets its own row and is not also listed as busy.
constexpr uint32_t kBusyA = status_a::kActivity & ~kPrintingA & ~status_a::kInitialising;

// The order of rows decides the result: judge takes the dashboard state and headline from the
// first row that applies. The hopper row's mask of A is not used for matching, because rowsFor
// decides that row with hopperEmpty instead.
constexpr StateRow kTable[] = {
    {C::kCoverOpen, status_a::kCoverOpen, 0, L::kStop, "cover open", {"door-open", "cover-open"},
     D::kError, true, "top cover open: close it"},
    {C::kCardJam, 0, status_b::kCardStuck | status_b::kCardInFault, L::kStop, "card jam",
     {"media-jam", nullptr}, D::kError, false, nullptr},
    {C::kRibbonOut, 0, status_b::kRibbonEmpty, L::kStop, "ribbon out",
     {"marker-supply-empty", nullptr}, D::kError, true, "ribbon empty: replace the ribbon"},
    {C::kRibbonFault, 0, status_b::kRibbonSeekFault | status_b::kRibbonWindFault, L::kStop,
     "ribbon fault", {"other-error", nullptr}, D::kError, false, nullptr},
    {C::kHeadFault, 0, status_b::kHeadFaults, L::kStop, "print head fault",
     {"other-error", nullptr}, D::kError, false, nullptr},
    {C::kPrintingFault, 0, status_b::kPrintFault, L::kStop, "printing fault",
     {"other-error", nullptr}, D::kError, false, nullptr},
    {C::kDataFault, 0, status_b::kDataFault, L::kStop, "print data fault",
     {"other-error", nullptr}, D::kError, false, nullptr},
    {C::kEncoderFault, 0, status_b::kEncoderFaults, L::kStop, "encoder fault",
     {"other-error", nullptr}, D::kError, false, nullptr},
    {C::kOtherFault, 0, status_b::kUnnamedFaults, L::kStop, "printer fault",
     {"other-error", nullptr}, D::kError, false, nullptr},
    {C::kHopperEmpty, status_a::kCardInHopper, 0, L::kStop, "hopper empty",
     {"media-empty", "media-needed"}, D::kWarning, true, "card hopper empty: load cards"},
    {C::kLocked, 0, status_b::kLocked, L::kStop, "printer locked", {"other-error", nullptr},
     D::kWarning, false, nullptr},
    {C::kTestMode, status_a::kTestMode, 0, L::kWait, "test mode", {nullptr, nullptr},
     D::kWarning, true, nullptr},
    {C::kInitialising, status_a::kInitialising, 0, L::kWait, "initialising", {nullptr, nullptr},
     D::kBusy, true, nullptr},
    {C::kPrinting, kPrintingA, 0, L::kWait, "printing", {nullptr, nullptr}, D::kBusy, true,
     nullptr},
    {C::kBusy, kBusyA, 0, L::kWait, "busy", {nullptr, nullptr}, D::kBusy, true, nullptr},
    // A card inside is the caller's to handle (a job prints on it or ejects
    // it first): it does not hold the printer.
    {C::kCardInside, status_a::kCardInside, 0, L::kReady, "card in the printer",
     {nullptr, nullptr}, D::kReady, false, nullptr},
};

// The row count must equal the last Condition plus one, so every Condition has a row.
static_assert(sizeof kTable / sizeof kTable[0] == size_t(Condition::kCardInside) + 1);

// Runs at compile time and checks that row i holds Condition(i), which is what lets rowOf index by
// the enum's value.
constexpr bool inTableOrder() {
  for (size_t i = 0; i < sizeof kTable / sizeof kTable[0]; ++i)
    if (kTable[i].condition != Condition(i)) return false;
  return true;
}
static_assert(inTableOrder(), "the rows follow the Condition order");

// A clear hopper bit alone is not enough. With the hopper bit clear but the card-inside bit set,
// this returns false, because the card inside is still printed.
bool hopperEmpty(uint32_t a) {
  return (a & status_a::kCardInHopper) == 0 && (a & status_a::kCardInside) == 0;
}

}  // namespace

std::span<const StateRow> stateTable() { return kTable; }

const StateRow& rowOf(Condition condition) { return kTable[size_t(condition)]; }

std::vector<const StateRow*> rowsFor(uint32_t a, uint32_t b) {
  // For example, take an A word with neither the hopper bit nor the card-inside bit set, and B
  // equal to the card-in fault alone. B becomes 0, so the card-jam row does not apply and the
  // hopper row does. With cards in the hopper, the bit stays set and the card jam applies.
  const bool empty = hopperEmpty(a);
  // The card-in fault of an empty hopper is the hopper's.
  if (empty) b &= ~status_b::kCardInFault;
  std::vector<const StateRow*> out;
  for (const StateRow& row : kTable) {
    // If the hopper row matched on its mask, it would apply whenever cards are present, which is
    // the opposite of what it reports.
    const bool applies = row.condition == Condition::kHopperEmpty
                             ? empty
                             : ((a & row.a) != 0 || (b & row.b) != 0);
    if (applies) out.push_back(&row);
  }
  return out;
}

bool Verdict::has(Condition c) const {
  for (const StateRow* row : rows)
    if (row->condition == c) return true;
  return false;
}

Verdict judge(uint32_t a, uint32_t b) {
  Verdict v;
  v.rows = rowsFor(a, b);
  // The same masking as rowsFor, so faults shows word B exactly as the rows were matched against
  // it.
  v.faults = hopperEmpty(a) ? b & ~status_b::kCardInFault : b;
  bool waitable = false;
  for (const StateRow* row : v.rows) {
    // This relies on the enum order kReady < kWait < kStop.
    if (row->level > v.level) v.level = row->level;
    v.words.push_back(row->words);
    // The set merges duplicate keywords, such as "other-error" from several fault rows, and it
    // skips the null slots.
    for (const char* r : row->reasons)
      if (r) v.reasons.insert(r);
    if (row->level == StateLevel::kStop && row->mayWait) waitable = true;
  }
  // With no rows, the defaults stand: kReady and the headline "ready".
  if (!v.rows.empty()) {
    v.dashboard = v.rows.front()->dashboard;
    v.headline = v.rows.front()->words;
  }
  // A jam vetoes waiting even when another stop row allows it. For example, cover open plus card
  // jam sets waitable from the cover row, but mayWait still ends false.
  v.mayWait = waitable && !v.has(Condition::kCardJam);
  return v;
}

// kReady breaks out of the switch so that every enumerator is listed. That case, and any value
// outside the enum, reads as "ready".
const char* levelName(StateLevel level) {
  switch (level) {
    case StateLevel::kWait: return "wait";
    case StateLevel::kStop: return "stop";
    case StateLevel::kReady: break;
  }
  return "ready";
}

const char* dashboardName(DashboardState state) {
  switch (state) {
    case DashboardState::kBusy: return "busy";
    case DashboardState::kWarning: return "warning";
    case DashboardState::kError: return "error";
    case DashboardState::kReady: break;
  }
  return "ready";
}

}  // namespace tavik::client
