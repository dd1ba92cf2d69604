#include "tools/client/CardFollow.h"

#include <chrono>
#include <thread>
#include <vector>

#include "protocol/PrinterStatus.h"
#include "tools/client/StatusText.h"

namespace tavik::client {
namespace {

// Word A's states that tell where a stopped card is, in the words the
// printer's display uses; the hopper's bit is a card there, so its clear
// state is the one to name.
struct StateWord {
  uint32_t mask;
  bool whenClear;
  const char* text;
};

constexpr StateWord kStopWords[] = {
    {status_a::kCardInHopper, true, "hopper empty"},
    {status_a::kCoverOpen, false, "top cover open"},
    {status_a::kCardInPrinter, false, "card in the printer"},
};

// A sign of this card: its spool data, the mechanism at work, or a fault
// that was not there before.
bool cardSeen(uint32_t a, uint32_t b, uint32_t faultsBefore) {
  return (a & (status_a::kActivity | status_a::kSpoolDataPresent)) != 0 ||
         (b & ~status_b::kLocked & ~faultsBefore) != 0;
}

}  // namespace

CardStage restVerdict(uint32_t a, uint32_t b, uint32_t faultsBefore) {
  if (a & status_a::kActivity) return CardStage::kWaiting;
  const uint32_t faults = b & ~status_b::kLocked;  // the lock is a state, not a fault
  if (faults & ~faultsBefore) return CardStage::kFault;
  if (a & status_a::kCoverOpen) return CardStage::kFault;
  if (a & status_a::kSpoolDataPresent) {
    // The page has not been printed: it waits for the print command, or
    // for a fault to be cleared, or the printer has not started on it yet.
    if (a & status_a::kSbsMode) return CardStage::kHeld;
    return faults != 0 ? CardStage::kFault : CardStage::kWaiting;
  }
  // Printed, yet the card did not leave.
  if (a & status_a::kCardInside) return CardStage::kFault;
  return CardStage::kOut;
}

CardStage CardWatch::feed(uint32_t a, uint32_t b) {
  if (!seen_) seen_ = cardSeen(a, b, faultsBefore_);
  if (!seen_) return CardStage::kWaiting;
  const CardStage verdict = restVerdict(a, b, faultsBefore_);
  const bool stays = verdict == last_;
  last_ = verdict;
  return stays ? verdict : CardStage::kWaiting;
}

std::string cardWords(CardStage stage, uint32_t a, uint32_t b) {
  switch (stage) {
    case CardStage::kOut:
      return "the card is out";
    case CardStage::kHeld:
      return "step-by-step mode on: the page waits in the printer for the print command";
    case CardStage::kWaiting:
      if (a & status_a::kActivity)
        return "the printer is still at work: " +
               joinWords(describeStatusA(a & status_a::kActivity));
      if (a & status_a::kSpoolDataPresent) return "the page waits in the printer: print data present";
      return "the printer shows no sign of the card";
    case CardStage::kFault:
      break;
  }
  std::vector<std::string> states;
  for (const StateWord& w : kStopWords) {
    if (((a & w.mask) == 0) == w.whenClear) states.push_back(w.text);
  }
  const std::vector<std::string> faults = describeStatusB(b & ~status_b::kLocked);
  if (faults.empty()) return "the card did not come out: " + joinWords(states);
  std::string words = "printer fault: " + joinWords(faults);
  if (!states.empty()) words += "; " + joinWords(states);
  return words;
}

const char* cardStageName(CardStage stage) {
  switch (stage) {
    case CardStage::kOut: return "out";
    case CardStage::kHeld: return "held";
    case CardStage::kFault: return "fault";
    case CardStage::kWaiting: break;
  }
  return "unknown";
}

CardFollowResult followCard(const StatusSource& status, uint32_t faultsBefore,
                            const CardFollowLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  CardWatch watch(faultsBefore);
  CardFollowResult out;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.pollMs));
    if (!status(&out.a, &out.b)) {
      out.answered = false;
      out.words = "the printer stopped answering before the card was out";
      return out;
    }
    out.stage = watch.feed(out.a, out.b);
    if (out.stage != CardStage::kWaiting) {
      out.words = cardWords(out.stage, out.a, out.b);
      return out;
    }
    if (!watch.seen() && since() >= limits.signMs) {
      out.words = "the printer showed no sign of the card within " +
                  std::to_string(limits.signMs / 1000) + " s";
      return out;
    }
    if (since() >= limits.limitMs) {
      out.words = "the card was not out after " + std::to_string(limits.limitMs / 1000) +
                  " s; " + cardWords(CardStage::kWaiting, out.a, out.b);
      return out;
    }
  }
}

}  // namespace tavik::client
