// Following one card through the printer by its status words, for the PC
// tools whose print image reaches the printer without any answer about the
// card: tavikctl over the spool port, tavik-usb over the USB port. The
// decision is data in, verdict out (CardWatch); the loop around it
// (followCard) polls through whichever path the tool has. Public face of
// tools/client.
//
// The printer's own flags tell the card's way: "spool data present" (word A
// bit 25) from the image's arrival until its card is printed, the activity
// bits while anything moves, "card in the printer" until the card is out,
// and the fault flags of word B, which stay until cleared. The bits of the
// printer at rest (the thermal head lifted, a card in the hopper, the
// flipper's side, dual-side) say nothing about the card and are not read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tavik::client {

enum class CardStage {
  kWaiting,  // no sign of the card yet, or the printer is still working on it
  kOut,      // printed and out of the printer
  kHeld,     // step-by-step mode: the page waits in the printer for the print command
  kFault,    // the printer stopped short of it: a fault, an open cover, the card left inside
};

// The verdict of one status answer, judged only once the mechanism rests
// (any activity bit set: kWaiting). `faultsBefore` are the word B flags the
// printer showed before the image went out: latched by an earlier job, they
// are not this card's, though they still stop a page that never started.
CardStage restVerdict(uint32_t a, uint32_t b, uint32_t faultsBefore);

// Status answers in, the card's stage out. Nothing counts before a sign of
// this card (its spool data, an activity, a new fault), so that an answer
// from before the image arrived is never read as "out"; and a verdict
// counts when two answers running give it, so that a printer between two
// steps is not taken for one at rest.
class CardWatch {
 public:
  // `seen`: the card is known to be on its way already (the module
  // answered its print request), so a printer at rest counts at once.
  explicit CardWatch(uint32_t faultsBefore, bool seen = false)
      : faultsBefore_(faultsBefore), seen_(seen) {}
  CardStage feed(uint32_t a, uint32_t b);
  bool seen() const { return seen_; }

 private:
  uint32_t faultsBefore_;
  bool seen_ = false;
  CardStage last_ = CardStage::kWaiting;
};

// The status words now: false when the module or its printer does not answer.
using StatusSource = std::function<bool(uint32_t* a, uint32_t* b)>;

struct CardFollowLimits {
  // Between two answers; also the wait before the first, which must be
  // longer than the 50 ms for which the module may answer a cached status.
  int pollMs = 100;
  int signMs = 30000;    // the printer shows the card within this...
  int limitMs = 120000;  // ...and is done with it within this, from the start
};

struct CardFollowResult {
  // kWaiting: the time ran out, or the printer stopped answering.
  CardStage stage = CardStage::kWaiting;
  bool answered = true;  // false: the last status request got no answer
  uint32_t a = 0, b = 0;  // the last status words
  // What happened in the status words' terms: "the card is out",
  // "printer fault: card-in fault, printing fault; hopper empty", ...
  std::string words;
};

// Polls `status` until the card is out, held, or stopped by a fault.
CardFollowResult followCard(const StatusSource& status, uint32_t faultsBefore,
                            const CardFollowLimits& limits = {});

// The words of a stage with the status words that ended it.
std::string cardWords(CardStage stage, uint32_t a, uint32_t b);

// "out", "held", "fault", "unknown": the stage's name for JSON.
const char* cardStageName(CardStage stage);

}  // namespace tavik::client
