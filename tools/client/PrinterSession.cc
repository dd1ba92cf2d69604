#include "tools/client/PrinterSession.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

#include "base/KnownPorts.h"
#include "base/ResultCodes.h"
#include "base/WireText.h"
#include "protocol/PrinterStatus.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "tools/client/CardFollow.h"
#include "tools/client/Discovery.h"
#include "tools/client/KnownModules.h"
#include "tools/client/PrintableText.h"
#include "tools/client/PrinterState.h"
#include "tools/client/StatusText.h"

namespace tavik::client {

namespace {

using Clock = std::chrono::steady_clock;

// The module answers a print request when the card is done: its own waits
// allow 30 s for the printer to take the data and 60 s for printing.
constexpr int kPrintTimeoutMs = 150000;
// After its last step the card is followed until it is out for this long.
constexpr int kOutLimitMs = 30000;
constexpr int kPollMs = 100;
// A printer still finishing a movement (the end of the last card, a
// step-by-step command) is given this long to come to rest.
constexpr int kSettleMs = 2000;
// A print request carries the handle and the image in one packet (header
// and two argument lengths besides).
constexpr size_t kMaxImage = tvnp::kMaxPacketSize - 16 - 2 * 4 - 4;
// The printer's identification request (answered without a handle).
const std::vector<uint8_t> kIdentify = {0x50, 0x06, 0x00};

int msSince(Clock::time_point since) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string codeText(uint32_t code) {
  const char* text = resultTableText(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", code);
  return text ? std::string(text) + " (" + hex + ")" : std::string("result ") + hex;
}

CardResult notStarted(NotStartedReason reason, std::string words, bool needsCare = false) {
  CardResult r;
  r.outcome = CardOutcome::kNotStarted;
  r.reason = reason;
  r.words = std::move(words);
  r.needsCare = needsCare;
  return r;
}

CardResult ended(CardOutcome outcome, std::string words, bool needsCare) {
  CardResult r;
  r.outcome = outcome;
  r.words = std::move(words);
  r.needsCare = needsCare;
  return r;
}

// Which cards a step-by-step row belongs to.
enum class When : uint8_t { kEvery, kTwoSided, kEjected };

// One step of a card: the request, the print image it carries (-1 none),
// whether the card bears ink once it is done, and the cards it is for.
struct Step {
  const char* name;  // as progress and failures say it
  uint16_t command;
  int side;
  bool marks;
  When when;
};

// A one-sided card that leaves the printer: the printer takes a card,
// prints and ejects it by itself; the module answers when it is done.
constexpr Step kOneSide[] = {
    {"printing the card", tvcid::kPrint, 0, true, When::kEvery},
};

// Step by step: the printer holds each side's image until the print
// command and keeps the card inside until it is put out, so that a card
// is turned over between its sides, or stays for whoever takes it.
constexpr Step kStepByStep[] = {
    {"starting step-by-step printing", tvcid::kSbsStart, -1, false, When::kEvery},
    {"taking a card in", tvcid::kCardIn, -1, false, When::kEvery},
    {"sending the front", tvcid::kPrint, 0, false, When::kEvery},
    {"printing the front", tvcid::kDoPrint, -1, true, When::kEvery},
    {"turning the card over", tvcid::kRotate, -1, true, When::kTwoSided},
    {"sending the back", tvcid::kPrint, 1, true, When::kTwoSided},
    {"printing the back", tvcid::kDoPrint, -1, true, When::kTwoSided},
    {"putting the card out", tvcid::kCardOut, -1, true, When::kEjected},
    {"ending step-by-step printing", tvcid::kSbsEnd, -1, true, When::kEvery},
};

}  // namespace

bool openWithoutAccount(size_t argumentsSent, const Reply& reply) {
  return argumentsSent == 3 && reply.errorFlags() == tvnp::kFlagArgument;
}

PrinterSession::PrinterSession(ModuleTarget target) : target_(std::move(target)) {}

PrinterSession::~PrinterSession() { disconnect(); }

void PrinterSession::say(Progress::Stage stage, const std::string& words, int percent,
                         int waitedMs) {
  if (!progress_) return;
  Progress p;
  p.stage = stage;
  p.words = words;
  p.percent = percent;
  p.waitedMs = waitedMs;
  progress_(p);
}

void PrinterSession::disconnect() {
  conn_.close();
  deviceOpen_ = false;
}

bool PrinterSession::request(uint16_t command, const std::vector<std::vector<uint8_t>>& args,
                             Reply* reply, std::string* why, int timeoutMs) {
  conn_.setReceiveTimeout(timeoutMs > 0 ? timeoutMs : target_.timeoutMs);
  const int rc = conn_.request(command, args, reply);
  conn_.setReceiveTimeout(target_.timeoutMs);
  if (rc < 0) {
    *why = conn_.error();
    disconnect();
    return false;
  }
  return true;
}

bool PrinterSession::status(uint32_t* a, uint32_t* b, std::string* why) {
  if (!conn_.isOpen()) {
    const CardResult reached = connect();
    if (reached.outcome == CardOutcome::kNotStarted) {
      *why = reached.words;
      return false;
    }
  }
  Reply r;
  if (!request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r, why)) return false;
  if (!r.statusWords(a, b)) {
    *why = "the printer does not tell its status: " + codeText(r.result());
    return false;
  }
  if (statusWatch_) statusWatch_(*a, *b);
  return true;
}

bool PrinterSession::personCanClear(const CardResult& result) {
  if (result.outcome != CardOutcome::kNotStarted) return false;
  if (result.reason != NotStartedReason::kNotReady &&
      result.reason != NotStartedReason::kCardInside)
    return false;
  if (result.a == 0 && result.b == 0) return false;  // the printer's words were not read
  const Verdict v = judge(result.a, result.b);
  return v.level != StateLevel::kStop || v.mayWait;
}

bool PrinterSession::waitForPerson(const CardResult& result, Clock::time_point start) {
  if (!busy_.wait || !busy_.waitForPerson || !personCanClear(result) || cancelled()) return false;
  const int waited = msSince(start);
  if (busy_.limitMs > 0 && waited >= busy_.limitMs) return false;
  say(Progress::Stage::kWaitingForPerson, result.words, -1, waited);
  std::this_thread::sleep_for(std::chrono::milliseconds(busy_.pollMs));
  return !cancelled();
}

std::string PrinterSession::notReadyReason(uint32_t a, uint32_t b, uint32_t ribbonRemaining) {
  // What the words mean is the state table's; the order is what a person
  // standing at the printer deals with first. A card inside holds this
  // session (it is never printed over), though the table lets it pass.
  const Verdict v = judge(a, b);
  if (v.has(Condition::kCoverOpen)) return "the cover is open";
  if (v.has(Condition::kLocked)) return "the printer is locked";
  if (v.has(Condition::kCardInside)) return "a card is left in the printer";
  if (v.has(Condition::kHopperEmpty)) return "out of cards (the hopper is empty)";
  if (ribbonRemaining == 0 || v.has(Condition::kRibbonOut)) return "out of ribbon";
  std::vector<std::string> stops, waits;
  for (const StateRow* row : v.rows) {
    if (row->level == StateLevel::kStop) stops.push_back(row->words);
    if (row->level == StateLevel::kWait) waits.push_back(row->words);
  }
  if (!stops.empty()) return "printer fault: " + joinWords(stops);
  if (!waits.empty()) return "the printer is busy: " + joinWords(waits);
  return "";
}

// Reaching the module. A refused key and a module offering no
// certificate are final; anything else is "not answering".
CardResult PrinterSession::connect() {
  if (conn_.isOpen()) return ended(CardOutcome::kPrinted, "connected", false);
  int port = target_.port;
  bool tls = target_.tlsChoice == TlsChoice::kTold && target_.tls;
  const bool ask = target_.tlsChoice == TlsChoice::kAsk ||
                   (target_.tlsChoice == TlsChoice::kTold && port <= 0);
  if (ask) {
    // The module tells which port its command service has and whether it
    // speaks TLS there.
    int askedPort = 0;
    bool askedTls = false;
    if (askCommandService(target_.host, target_.requester, &askedPort, &askedTls)) {
      if (port <= 0) port = askedPort;
      // A told choice is only ever raised: an answer anyone can send must
      // not turn off the TLS the caller asked for (kTold without a port and
      // plain lets the module say it speaks TLS, as card production asks).
      if (target_.tlsChoice == TlsChoice::kAsk || !tls) tls = askedTls;
    }
  }
  if (port <= 0) port = ports::kDefaultSdk;
  // A module whose key is known (or pinned) is reached over TLS whatever
  // discovery or the caller was told: an answer anyone can send must not
  // turn TLS off and let the account's password go out in clear.
  std::string stored, ignored;
  const bool keyKnown =
      KnownModules(target_.knownModules).find(target_.host, &stored, &ignored) == 0 &&
      !stored.empty();
  const bool toldPlain = !tls;
  const bool explicitMode =
      target_.tlsChoice == TlsChoice::kPlain || target_.tlsChoice == TlsChoice::kAnonymous;
  if (!explicitMode && (keyKnown || !target_.pin.empty())) tls = true;
  if (target_.tlsChoice == TlsChoice::kPlain) tls = !target_.pin.empty();
  conn_.setReceiveTimeout(target_.timeoutMs);
  int rc = 0;
  if (target_.tlsChoice == TlsChoice::kAnonymous) {
    rc = conn_.connect(target_.host, uint16_t(port), true, target_.timeoutMs);
  } else if (tls) {
    // The module's key is checked against the user's known modules (or the
    // pin) before the account and the cards go out: a first key is stored,
    // a changed one refused.
    TlsCheck check;
    check.mode = target_.pin.empty() ? TlsCheck::Mode::kKnownModules : TlsCheck::Mode::kPin;
    check.pin = target_.pin;
    check.storePath = target_.knownModules;
    rc = conn_.connect(target_.host, uint16_t(port), check, target_.timeoutMs);
  } else {
    rc = conn_.connect(target_.host, uint16_t(port), false, target_.timeoutMs);
  }
  if (rc < 0) {
    const ModuleKeySeen& key = conn_.keySeen();
    CardResult r;
    if (key.refused) {
      // Said as the library words it ("the module's key has changed: ...;
      // nothing was sent").
      r = notStarted(NotStartedReason::kKeyRefused, conn_.error(), true);
    } else if (key.noCertificateSuite) {
      r = notStarted(NotStartedReason::kNoTlsOffered,
                     "the module offers only anonymous TLS, which cannot tell it from another "
                     "machine: " + conn_.error(), true);
    } else if (keyKnown && toldPlain) {
      r = notStarted(NotStartedReason::kNoAnswer,
                     "not answering over TLS, which a module whose key is known must speak (its "
                     "command port may have TLS off: nothing was sent in clear): " + conn_.error());
    } else {
      r = notStarted(NotStartedReason::kNoAnswer, "not answering: " + conn_.error());
    }
    conn_.close();
    return r;
  }
  const ModuleKeySeen& key = conn_.keySeen();
  if (key.verdict == KeyVerdict::kFirstUse && !key.fingerprint.empty())
    say(Progress::Stage::kKeyStored, key.fingerprint);
  deviceOpen_ = false;
  return ended(CardOutcome::kPrinted, "connected", false);
}

// The printer's name, then the open under the busy policy. One account
// rule: the account goes with the name when the caller has one; a module
// that asks for none refuses three arguments as malformed, and then gets
// the name alone. A module that asks for one refuses the name alone.
CardResult PrinterSession::identifyAndOpen(const BusyPolicy& busy) {
  const Clock::time_point start = Clock::now();
  const auto keepWaiting = [&](Progress::Stage stage, const std::string& words) {
    if (!busy.wait || cancelled()) return false;
    const int waited = msSince(start);
    const bool unreachable =
        stage == Progress::Stage::kConnecting || stage == Progress::Stage::kNoPrinter;
    const int limit = unreachable && busy.reachLimitMs > 0 ? busy.reachLimitMs : busy.limitMs;
    if (limit > 0 && waited >= limit) return false;
    say(stage, words, -1, waited);
    std::this_thread::sleep_for(std::chrono::milliseconds(busy.pollMs));
    return !cancelled();
  };
  for (;;) {
    CardResult reached = connect();
    if (reached.outcome == CardOutcome::kNotStarted) {
      if (reached.reason == NotStartedReason::kNoAnswer &&
          keepWaiting(Progress::Stage::kConnecting, reached.words))
        continue;
      return reached;
    }
    std::string why;
    Reply id;
    if (!request(tvcid::kRawGetData, {kIdentify}, &id, &why))
      return notStarted(NotStartedReason::kNoAnswer, "not answering: " + why);
    if (!id.ok() || id.args.size() < 2 || id.args[1].empty() || id.args[1][0] == 0) {
      if (keepWaiting(Progress::Stage::kNoPrinter, "the module has no printer attached")) continue;
      return notStarted(cancelled() ? NotStartedReason::kCancelled : NotStartedReason::kNoPrinter,
                        "the printer does not answer (unplugged?)");
    }
    facts_.id.assign(id.args[1].begin(), id.args[1].end());
    facts_.id = facts_.id.c_str();  // up to the first zero byte
    std::vector<std::vector<uint8_t>> args = {encodeWireText(facts_.id)};
    if (!target_.user.empty()) {
      args.push_back(encodeWireText(target_.user));
      args.push_back(encodeWireText(target_.password));
    }
    Reply open;
    if (!request(tvcid::kOpenDevice, args, &open, &why))
      return notStarted(NotStartedReason::kNoAnswer, "not answering: " + why);
    if (openWithoutAccount(args.size(), open)) {
      args.resize(1);
      if (!request(tvcid::kOpenDevice, args, &open, &why))
        return notStarted(NotStartedReason::kNoAnswer, "not answering: " + why);
      // Refused both ways: the module asks for an account and does not take
      // this one's form (a name or password too long).
      if (open.errorFlags() == tvnp::kFlagArgument)
        return notStarted(NotStartedReason::kAccountRefused,
                          "the module refused the account " + printableText(target_.user), true);
    }
    if (open.errorFlags() & tvnp::kFlagBusy) {
      if (keepWaiting(Progress::Stage::kBusy, "the printer is held by another client")) continue;
      return notStarted(cancelled() ? NotStartedReason::kCancelled : NotStartedReason::kBusy,
                        "the printer is held by another client");
    }
    if (open.errorFlags() & (tvnp::kFlagAuth | tvnp::kFlagArgument)) {
      // A refused account leaves the printer taken until the connection
      // ends: end it, so that others are not shut out.
      disconnect();
      if (target_.user.empty())
        return notStarted(NotStartedReason::kAccountNeeded,
                          "the module asks for an account to open the printer", true);
      return notStarted(NotStartedReason::kAccountRefused,
                        "the module refused the account " + printableText(target_.user), true);
    }
    if (!open.ok() || !open.u32(1, &handle_))
      return notStarted(NotStartedReason::kRefused,
                        "the printer cannot be opened: " + codeText(open.result()));
    deviceOpen_ = true;
    say(Progress::Stage::kOpened, facts_.id);
    return ended(CardOutcome::kPrinted, "open", false);
  }
}

// Puts the printer in order for a card: old faults cleared, step-by-step
// mode left (a one-sided print in that mode would only be held, never
// printed), a card inside put out or reported, the ribbon read, and the
// printer at rest. kPrinted "ready", or why not.
CardResult PrinterSession::tidy(CardFoundInside found) {
  const std::vector<uint8_t> h = tvnp::encodeU32(handle_);
  std::string why;
  uint32_t a = 0, b = 0;
  const auto lost = [&] { return notStarted(NotStartedReason::kNoAnswer, "not answering: " + why); };
  if (!status(&a, &b, &why)) return lost();
  const Clock::time_point start = Clock::now();
  // A printer still finishing a movement comes to rest first.
  while ((a & status_a::kActivity) && msSince(start) < kSettleMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (!status(&a, &b, &why)) return lost();
  }
  Reply r;
  if ((a & status_a::kCardInside) && !(a & status_a::kActivity)) {
    if (found == CardFoundInside::kReport) {
      CardResult out = notStarted(NotStartedReason::kCardInside, "a card is left in the printer",
                                  true);
      out.a = a, out.b = b;
      return out;
    }
    say(Progress::Stage::kTidying, "putting out a card left in the printer");
    if (!request(tvcid::kCardOut, {h}, &r, &why)) return lost();
    if (!status(&a, &b, &why)) return lost();
  }
  if (a & status_a::kSbsMode) {
    say(Progress::Stage::kTidying, "leaving step-by-step mode");
    if (!request(tvcid::kSbsEnd, {h}, &r, &why)) return lost();
    if (!status(&a, &b, &why)) return lost();
  }
  // Faults stay set in the printer until cleared: those of an earlier card
  // would end this card's wait at once. (Clearing waits until the printer
  // is not busy, so only when there is something to clear.)
  if (b & ~status_b::kLocked) {
    say(Progress::Stage::kTidying, "clearing old faults: " + joinWords(describeStatusB(b)));
    if (!request(tvcid::kClearStatus, {h}, &r, &why) || !status(&a, &b, &why)) return lost();
  }
  if (!readRibbon(&why)) {
    if (!conn_.isOpen()) return lost();
    return notStarted(NotStartedReason::kNotReady, why);
  }
  const Clock::time_point rest = Clock::now();
  while ((a & status_a::kActivity) &&
         notReadyReason(a & ~status_a::kActivity, b, facts_.ribbonRemaining).empty() &&
         msSince(rest) < kSettleMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (!status(&a, &b, &why)) return lost();
  }
  const std::string reason = notReadyReason(a, b, facts_.ribbonRemaining);
  if (!reason.empty()) {
    CardResult out = notStarted(
        (a & status_a::kCardInside) ? NotStartedReason::kCardInside : NotStartedReason::kNotReady,
        reason, (a & status_a::kActivity) == 0);
    out.a = a, out.b = b;
    return out;
  }
  CardResult out = ended(CardOutcome::kPrinted, "ready", false);
  out.a = a, out.b = b;
  return out;
}

bool PrinterSession::readRibbon(std::string* why) {
  const std::vector<uint8_t> h = tvnp::encodeU32(handle_);
  Reply type, remain;
  if (!request(tvcid::kGetRibbonType, {h}, &type, why) ||
      !request(tvcid::kGetRibbonRemain, {h}, &remain, why))
    return false;
  facts_.ribbonKnown = type.u32(1, &facts_.ribbonType) && remain.u32(1, &facts_.ribbonRemaining);
  if (!facts_.ribbonKnown) *why = "the printer does not tell its ribbon";
  return facts_.ribbonKnown;
}

bool PrinterSession::deviceRequest(uint16_t command, std::vector<std::vector<uint8_t>> args,
                                   Reply* reply, std::string* why) {
  if (!deviceOpen_ || !conn_.isOpen()) {
    *why = "the printer is not open";
    return false;
  }
  args.insert(args.begin(), tvnp::encodeU32(handle_));
  return request(command, args, reply, why);
}

CardResult PrinterSession::openAsItIs(const BusyPolicy& busy) {
  busy_ = busy;
  if (deviceOpen_ && conn_.isOpen()) return ended(CardOutcome::kPrinted, "open", false);
  return identifyAndOpen(busy);
}

CardResult PrinterSession::open(const BusyPolicy& busy, CardFoundInside found) {
  found_ = found;
  busy_ = busy;
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (!deviceOpen_ || !conn_.isOpen()) {
      CardResult opened = identifyAndOpen(busy);
      if (opened.outcome != CardOutcome::kPrinted) return opened;
    }
    CardResult ready = tidy(found);
    if (ready.outcome == CardOutcome::kPrinted) return ready;
    // Waited for with the printer held, so that no other client takes it
    // between the person's act and this card.
    if (waitForPerson(ready, start)) continue;
    // A card inside stays where it is: closing the printer would put it
    // out on a module set to eject on close, ending the connection does not.
    release((ready.a & status_a::kCardInside) != 0);
    return ready;
  }
}

CardResult PrinterSession::afterStepFailure(const char* step, const Reply& reply, bool inkUsed) {
  std::string why;
  uint32_t a = 0, b = 0;
  if (!status(&a, &b, &why)) {
    return ended(inkUsed ? CardOutcome::kUnknown : CardOutcome::kFailed,
                 std::string(step) + " failed and the printer no longer answers", true);
  }
  const std::string faults = b ? ": " + joinWords(describeStatusB(b)) : "";
  CardResult out;
  if (!inkUsed && (reply.result() == rc::kErrNoPrintData || (b & status_b::kDataFault))) {
    // The printer cannot read the image: this card never prints, on this
    // printer or any other, and the printer itself is fine.
    out = notStarted(NotStartedReason::kBadCard,
                     std::string(step) + ": the printer refused the card's print data" + faults);
  } else if (!inkUsed && (b & status_b::kCardInFault) && !(a & status_a::kCardInside)) {
    // The printer could not take a card in: nothing was printed.
    out = notStarted(NotStartedReason::kNotReady,
                     (a & status_a::kCardInHopper) ? "the printer could not take a card in" + faults
                                                   : std::string("out of cards (the hopper is empty)"),
                     true);
  } else {
    std::string words = std::string(step) + ": " + codeText(reply.result()) + faults;
    if (a & status_a::kCardInside) words += "; the card is still in the printer";
    out = ended(CardOutcome::kFailed, words, true);
  }
  out.a = a, out.b = b;
  return out;
}

// Follows the card until it is out (or at rest inside when it is kept):
// every fault was cleared before the card, so any fault now is its own.
CardResult PrinterSession::followUntilOut(bool eject) {
  const Clock::time_point start = Clock::now();
  CardWatch watch(0, true);
  for (;;) {
    std::string why;
    uint32_t a = 0, b = 0;
    if (!status(&a, &b, &why))
      return ended(CardOutcome::kUnknown, "the printer stopped answering before the card was out",
                   true);
    CardStage stage = watch.feed(a, b);
    if (!eject && stage == CardStage::kFault && !(b & ~status_b::kLocked) &&
        !(a & status_a::kCoverOpen) && (a & status_a::kCardInside))
      stage = CardStage::kOut;  // kept inside, as asked
    CardResult out;
    if (stage == CardStage::kOut) {
      out = ended(CardOutcome::kPrinted, eject ? "printed" : "printed; the card is kept in the printer",
                  false);
    } else if (stage != CardStage::kWaiting) {
      out = ended(CardOutcome::kFailed, cardWords(stage, a, b), true);
    } else if (msSince(start) > kOutLimitMs) {
      out = ended(CardOutcome::kFailed, "the card did not come out: " + cardWords(stage, a, b), true);
    } else {
      say(Progress::Stage::kFollowing, cardWords(stage, a, b));
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    out.a = a, out.b = b;
    return out;
  }
}

CardResult PrinterSession::runSteps(bool stepByStep, const CardImages& card) {
  const Step* steps = stepByStep ? kStepByStep : kOneSide;
  const size_t count = stepByStep ? std::size(kStepByStep) : std::size(kOneSide);
  const std::vector<uint8_t> h = tvnp::encodeU32(handle_);
  const bool twoSided = card.sides.size() == 2;
  bool inkUsed = false;
  bool cardTaken = false;
  for (size_t i = 0; i < count; ++i) {
    const Step& step = steps[i];
    if ((step.when == When::kTwoSided && !twoSided) || (step.when == When::kEjected && !card.eject))
      continue;
    if (cancelled() && !cardTaken) return notStarted(NotStartedReason::kCancelled, "cancelled");
    say(Progress::Stage::kStep, step.name);
    std::vector<std::vector<uint8_t>> args = {h};
    if (step.side >= 0) args.push_back(card.sides[size_t(step.side)]);
    const bool slow = step.command == tvcid::kPrint || step.command == tvcid::kDoPrint;
    Reply r;
    std::string why;
    bool answered = false;
    if (step.side >= 0) {
      // The image goes with progress: it may take a while on a slow link.
      tvnp::Header head;
      head.sequence = ++sequence_;
      head.command = step.command;
      head.flags = tvnp::kFlagRequest;
      const std::vector<uint8_t> packet = tvnp::buildPacket(head, args);
      const auto sending = [&](size_t sent, size_t total) {
        say(Progress::Stage::kSending, step.name, int(sent * 100 / (total ? total : 1)));
      };
      conn_.setReceiveTimeout(kPrintTimeoutMs);
      answered = !packet.empty() && conn_.sendAll(packet.data(), packet.size(), sending) == 0 &&
                 conn_.readReply(&r) == 0 && r.header.sequence == head.sequence;
      conn_.setReceiveTimeout(target_.timeoutMs);
      if (!answered) {
        why = conn_.error();
        disconnect();
      }
    } else {
      answered = request(step.command, args, &r, &why, slow ? kPrintTimeoutMs : 0);
    }
    const bool marking = inkUsed || step.marks;
    // Before a card was taken in nothing can have been printed.
    const bool beforeCard = !cardTaken && step.command != tvcid::kCardIn && step.side < 0;
    if (!answered) {
      const std::string words = "the module stopped answering while " + std::string(step.name);
      if (beforeCard) return notStarted(NotStartedReason::kNoAnswer, words);
      return ended(marking ? CardOutcome::kUnknown : CardOutcome::kFailed,
                   marking ? words : words + "; nothing was printed", true);
    }
    if (!r.ok() && beforeCard)
      return notStarted(NotStartedReason::kRefused, std::string(step.name) + ": " + codeText(r.result()));
    if (!r.ok()) {
      CardResult failed = afterStepFailure(step.name, r, inkUsed);
      if (stepByStep) {
        // Leave step-by-step mode, so that the printer takes other jobs again.
        Reply end;
        request(tvcid::kSbsEnd, {h}, &end, &why);
      }
      return failed;
    }
    cardTaken = cardTaken || step.command == tvcid::kCardIn;
    inkUsed = marking;
  }
  return followUntilOut(card.eject);
}

CardResult PrinterSession::print(const CardImages& card) {
  if (card.sides.empty() || card.sides.size() > 2)
    return notStarted(NotStartedReason::kBadCard, "a card has one or two sides");
  for (const auto& side : card.sides) {
    if (side.size() > kMaxImage)
      return notStarted(NotStartedReason::kBadCard,
                        "the card's print image is larger than a print request takes (6 MiB); "
                        "nothing was sent");
  }
  if (!deviceOpen_ || !conn_.isOpen())
    return notStarted(NotStartedReason::kNotReady, "the printer is not open");
  const bool stepByStep = card.sides.size() == 2 || !card.eject;
  const Clock::time_point start = Clock::now();
  for (;;) {
    // Each card starts on a printer in order: no fault of the last card,
    // no step-by-step mode, no card inside (a card kept by the last one is
    // put out, or reported, as the session was opened to do).
    CardResult ready = tidy(found_);
    if (ready.outcome != CardOutcome::kPrinted) {
      if (waitForPerson(ready, start)) continue;
      return ready;
    }
    // A card that did not start (the hopper ran empty as it was taken in)
    // goes again once a person has seen to the printer.
    CardResult done = runSteps(stepByStep, card);
    if (done.outcome == CardOutcome::kNotStarted && waitForPerson(done, start)) continue;
    return done;
  }
}

void PrinterSession::release(bool keepCard) {
  if (!deviceOpen_) return;
  if (keepCard) {
    disconnect();
    return;
  }
  Reply r;
  std::string why;
  request(tvcid::kCloseDevice, {tvnp::encodeU32(handle_)}, &r, &why);
  deviceOpen_ = false;
}

bool PrinterSession::describe(std::string* words) {
  const CardResult reached = connect();
  if (reached.outcome == CardOutcome::kNotStarted) {
    *words = reached.words;
    return false;
  }
  std::string why;
  uint32_t a = 0, b = 0;
  if (!status(&a, &b, &why)) {
    *words = "not answering: " + why;
    return false;
  }
  const std::string reason = notReadyReason(a, b, 1);
  *words = reason.empty() ? "ready" : reason;
  return true;
}

}  // namespace tavik::client
