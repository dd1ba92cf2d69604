// One module's printer as a run of cards uses it: one TVNP connection to
// the module's command port (plain or TLS), and per card: open the
// printer, clear its old faults, check that it can take a card, send the
// card's print image(s), follow the status until the card is out, close.
// Every outcome in words. Public face of tools/cards; used by one thread
// at a time (the run's worker for this module).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "printer/PrinterApi.h"
#include "tools/cards/RunStore.h"
#include "tools/client/TvnpClient.h"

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
  ~ModulePrinter();
  ModulePrinter(const ModulePrinter&) = delete;
  ModulePrinter& operator=(const ModulePrinter&) = delete;

  const ModuleAddress& address() const { return address_; }

  // Opens the printer for this connection, clears its old faults and
  // checks that it can take a card. kPrinted here means ready (the printer
  // stays open, and *ribbonValue holds the ribbon-type value); kNotReady
  // with the reason otherwise (the printer is closed again).
  CardResult prepare(uint32_t* ribbonValue);

  // Prints one card on the prepared printer: one print image for a
  // one-sided card; two (front, back) print one card on both sides, turned
  // over in the printer. Closes the printer afterwards.
  CardResult print(const std::vector<std::vector<uint8_t>>& sides);

  // The printer's status in words for a module that is not printing
  // ("ready", or the reason it is not); false when it does not answer.
  bool describe(std::string* words);

  // Closes the printer if this connection has it open.
  void release();
  // Closes the connection (the module releases the printer with it).
  void disconnect();

 private:
  bool connect(std::string* why);
  // One device request; false (and the connection closed) without an answer.
  bool request(uint16_t command, const std::vector<std::vector<uint8_t>>& args,
               client::Reply* reply, std::string* why);
  bool status(uint32_t* a, uint32_t* b, std::string* why);
  CardResult printOneSide(const std::vector<uint8_t>& prn);
  CardResult printTwoSides(const std::vector<std::vector<uint8_t>>& sides);
  CardResult afterFailure(const char* step, const client::Reply& reply);
  CardResult followUntilOut();

  ModuleAddress address_;
  int timeoutMs_;
  client::TvnpConnection conn_;
  std::string printerId_;
  uint32_t handle_ = 0;
  bool deviceOpen_ = false;
};

}  // namespace tavik::cards
