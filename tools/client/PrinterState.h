// What the printer's two status words mean, decided once for every PC
// program: one table of conditions keyed by the named status masks, most
// important first. Each row says what the condition does to a job (its
// level), the words a person reads (tavikctl, the dashboard), the CUPS
// printer-state-reasons keywords, the dashboard's state and whether a job
// may wait for it. Public face of tools/client.
//
// Two rules sit beside the masks:
// - the hopper is empty when its card bit is clear and no card is inside
//   the printer (a card inside is still printed);
// - a card-in fault while the hopper is empty is the empty hopper, not a
//   jam: the printer found no card to take. With cards in the hopper, or a
//   card inside, it is a jam.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "protocol/PrinterStatus.h"

namespace tavik::client {

// What a condition does to a job: kReady prints, kWait passes by itself (the
// printer is busy), kStop holds every card until someone acts.
enum class StateLevel { kReady, kWait, kStop };

// The dashboard's state of a printer, as its page shows it.
enum class DashboardState { kReady, kBusy, kWarning, kError };

// The conditions, in the table's order (most important first).
enum class Condition {
  kCoverOpen,
  kCardJam,
  kRibbonOut,
  kRibbonFault,
  kHeadFault,
  kPrintingFault,
  kDataFault,
  kEncoderFault,
  kOtherFault,
  kHopperEmpty,
  kLocked,
  kTestMode,
  kInitialising,
  kPrinting,
  kBusy,
  kCardInside,
};

struct StateRow {
  Condition condition;
  // The row applies when word A shares a bit with `a` or word B with `b`;
  // the hopper's row applies when its bit of A is clear (see the rules
  // above).
  uint32_t a;
  uint32_t b;
  StateLevel level;
  const char* words;       // "cover open"
  const char* reasons[2];  // CUPS keywords; unused slots are null
  DashboardState dashboard;
  bool mayWait;            // a job may wait for it: it passes, or an operator clears it
  const char* advice;      // what the operator does ("close it"), or null
};

// The whole table, most important first.
std::span<const StateRow> stateTable();
// The row of one condition.
const StateRow& rowOf(Condition condition);

// The rows that apply to status words A and B, most important first.
std::vector<const StateRow*> rowsFor(uint32_t a, uint32_t b);

// The printer at a glance.
struct Verdict {
  StateLevel level = StateLevel::kReady;              // the highest of the rows'
  DashboardState dashboard = DashboardState::kReady;  // the first row's
  std::string headline = "ready";                     // the first row's words
  std::vector<std::string> words;                     // each row's words, in order
  std::set<std::string> reasons;                      // every row's CUPS keywords
  // Something stops the printer that an operator clears (cards, ribbon,
  // cover), and no card is jammed: a job may wait for the operator. A
  // printer that is only busy (kWait) is waited for in any case.
  bool mayWait = false;
  // Word B as the table reads it: without a card-in fault that is the empty
  // hopper's.
  uint32_t faults = 0;
  std::vector<const StateRow*> rows;

  bool has(Condition c) const;
};

Verdict judge(uint32_t a, uint32_t b);

// "ready", "wait", "stop".
const char* levelName(StateLevel level);
// "ready", "busy", "warning", "error".
const char* dashboardName(DashboardState state);

}  // namespace tavik::client
