// One module's printer as a run of cards uses it: a client::PrinterSession
// on the module's command port, and per card: open the printer and put it
// in order, print the card's side(s), follow it until it is out, close.
// Every outcome in words, in the run's terms (a card not started goes back
// to the run). Public face of tools/cards; used by one thread at a time
// (the run's worker for this module).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/PrinterStatus.h"
#include "tools/cards/RunStore.h"
#include "tools/client/PrinterSession.h"

namespace tavik::cards {

enum class CardOutcome {
  kPrinted,    // the card came out
  kNotReady,   // nothing was sent: the module cannot take a card now
  kPutBack,    // the printer took no card: the row may go to another module
  kFailed,     // the card was not printed whole (reason in words)
  kUnknown,    // the connection ended while the card was on its way
};

struct CardResult {
  CardOutcome outcome = CardOutcome::kFailed;
  std::string message;  // the result, or why the module cannot print, in words
  // The module should take no more cards until its printer is seen ready
  // again (hopper empty, ribbon out, cover open, a jam, a card left inside).
  bool moduleNeedsCare = false;
};

// Why a printer with these status words (after its faults were cleared)
// and this remaining ribbon count cannot take a card; "" when it can.
std::string notReadyReason(uint32_t wordA, uint32_t wordB, uint32_t ribbonRemaining);

class ModulePrinter {
 public:
  // `timeoutMs` bounds each exchange; printing waits longer (the module
  // answers a print request when the card is done, up to 90 s).
  explicit ModulePrinter(ModuleAddress address, int timeoutMs = 10000);
  ModulePrinter(const ModulePrinter&) = delete;
  ModulePrinter& operator=(const ModulePrinter&) = delete;

  const ModuleAddress& address() const { return address_; }

  // Opens the printer for this connection (giving up at once when another
  // client holds it), puts it in order (old faults cleared, step-by-step
  // mode left, a card left inside put out) and checks that it can take a
  // card. kPrinted here means ready (the printer stays open, and
  // *ribbonValue holds the ribbon-type value); kNotReady with the reason
  // otherwise (the printer is closed again).
  CardResult prepare(uint32_t* ribbonValue);

  // Prints one card on the prepared printer: one print image for a
  // one-sided card; two (front, back) print one card on both sides, turned
  // over in the printer. Closes the printer afterwards.
  CardResult print(const std::vector<std::vector<uint8_t>>& sides);

  // The printer's status in words for a module that is not printing
  // ("ready", or the reason it is not); false when it does not answer.
  bool describe(std::string* words);

  // Closes the printer if this connection has it open.
  void release() { session_.release(); }
  // Closes the connection (the module releases the printer with it).
  void disconnect() { session_.disconnect(); }

 private:
  ModuleAddress address_;
  client::PrinterSession session_;
};

}  // namespace tavik::cards
