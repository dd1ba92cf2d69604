#include "tools/cards/ModulePrinter.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/ResultCodes.h"
#include "base/WireText.h"
#include "net/TvnpCommands.h"
#include "net/TvnpPacket.h"
#include "tools/client/Discovery.h"
#include "tools/client/KnownModules.h"
#include "tools/client/StatusText.h"

namespace tavik::cards {

namespace {

using client::Reply;

// The module answers a print request when the card is done: its own waits
// allow 30 s for the printer to take the data and 60 s for printing.
constexpr int kPrintTimeoutMs = 120000;
// After printing, the card is followed until it is out for this long.
constexpr auto kOutLimit = std::chrono::seconds(30);
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

std::string codeText(uint32_t code) {
  const char* text = resultTableText(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", code);
  return text ? std::string(text) + " (" + hex + ")" : std::string("result ") + hex;
}

}  // namespace

std::string notReadyReason(uint32_t a, uint32_t b, uint32_t ribbonRemaining) {
  if (a & status_a::kCoverOpen) return "the cover is open";
  if (b & status_b::kLocked) return "the printer is locked";
  if (a & status_a::kCardInside) return "a card is left in the printer";
  if (!(a & status_a::kCardInHopper)) return "out of cards (the hopper is empty)";
  if (ribbonRemaining == 0 || (b & status_b::kRibbonEmpty)) return "out of ribbon";
  if (b != 0) return "printer fault: " + client::joinWords(client::describeStatusB(b));
  if (a & status_a::kActivity)
    return "the printer is busy: " + client::joinWords(client::describeStatusA(a & status_a::kActivity));
  return "";
}

ModulePrinter::ModulePrinter(ModuleAddress address, int timeoutMs)
    : address_(std::move(address)), timeoutMs_(timeoutMs) {}

ModulePrinter::~ModulePrinter() { disconnect(); }

void ModulePrinter::disconnect() {
  conn_.close();
  deviceOpen_ = false;
}

bool ModulePrinter::connect(std::string* why) {
  if (conn_.isOpen()) return true;
  int port = address_.port;
  bool tls = address_.tls;
  if (port <= 0) {
    // Ask the module which port its command service has and whether it
    // speaks TLS there.
    if (!client::askCommandService(address_.host, "tavik-cards", &port, &tls))
      port = ports::kDefaultSdk;
  }
  // A module whose key is known is reached over TLS whatever discovery or
  // the fleet said: an answer anyone can send must not turn TLS off and
  // let the account's password go out in clear.
  client::TlsCheck check;
  std::string stored, ignored;
  const bool keyKnown =
      client::KnownModules(check.storePath).find(address_.host, &stored, &ignored) == 0 &&
      !stored.empty();
  const bool toldPlain = !tls;
  if (keyKnown) tls = true;
  conn_.setReceiveTimeout(timeoutMs_);
  // Over TLS the module's key is checked against the user's known modules
  // (as tavikctl and the dashboard's administration do) before the account
  // and the cards go out: a first key is stored, a changed one refused.
  const int rc = tls ? conn_.connect(address_.host, static_cast<uint16_t>(port), check, timeoutMs_)
                     : conn_.connect(address_.host, static_cast<uint16_t>(port), false, timeoutMs_);
  if (rc < 0) {
    // A refused key is said as the library words it ("the module's key has
    // changed: ...; nothing was sent").
    *why = conn_.keySeen().refused ? conn_.error()
           : keyKnown && toldPlain
               ? "not answering over TLS, which a module whose key is known must speak (its "
                 "command port may have TLS off: nothing was sent in clear): " + conn_.error()
               : "not answering: " + conn_.error();
    conn_.close();
    return false;
  }
  deviceOpen_ = false;
  return true;
}

bool ModulePrinter::request(uint16_t command, const std::vector<std::vector<uint8_t>>& args,
                            Reply* reply, std::string* why) {
  if (conn_.request(command, args, reply) < 0) {
    *why = conn_.error();
    disconnect();
    return false;
  }
  return true;
}

bool ModulePrinter::status(uint32_t* a, uint32_t* b, std::string* why) {
  Reply r;
  if (!request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r, why)) return false;
  if (!r.statusWords(a, b)) {
    *why = "the printer does not tell its status: " + codeText(r.result());
    return false;
  }
  return true;
}

void ModulePrinter::release() {
  if (!deviceOpen_) return;
  Reply r;
  std::string why;
  request(tvcid::kCloseDevice, {tvnp::encodeU32(handle_)}, &r, &why);
  deviceOpen_ = false;
}

CardResult ModulePrinter::prepare(uint32_t* ribbonValue) {
  CardResult out{CardOutcome::kNotReady, "", false};
  std::string why;
  if (!connect(&out.message)) return out;
  // The printer's identification (its answer to 50 06 00) names it at open.
  Reply id;
  if (!request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &id, &why) || !id.ok() ||
      id.args.size() < 2) {
    out.message = why.empty() ? "the printer does not answer (unplugged?)" : "not answering: " + why;
    return out;
  }
  printerId_.assign(id.args[1].begin(), id.args[1].end());
  printerId_ = printerId_.c_str();  // up to the first zero byte
  std::vector<std::vector<uint8_t>> openArgs = {encodeWireText(printerId_)};
  if (!address_.user.empty()) {
    openArgs.push_back(encodeWireText(address_.user));
    openArgs.push_back(encodeWireText(address_.password));
  }
  Reply open;
  if (!request(tvcid::kOpenDevice, openArgs, &open, &why)) {
    out.message = "not answering: " + why;
    return out;
  }
  // A module that asks for no account takes the printer's name alone.
  if (openArgs.size() == 3 && open.errorFlags() == tvnp::kFlagArgument) {
    openArgs.resize(1);
    if (!request(tvcid::kOpenDevice, openArgs, &open, &why)) {
      out.message = "not answering: " + why;
      return out;
    }
  }
  if (open.errorFlags() & tvnp::kFlagBusy) {
    out.message = "the printer is held by another client";
    return out;
  }
  if (open.errorFlags() & (tvnp::kFlagAuth | tvnp::kFlagArgument)) {
    out.message = address_.user.empty() ? "the module asks for an account to open the printer"
                                        : "the module refused the account " + address_.user;
    out.moduleNeedsCare = true;
    disconnect();  // ownership taken before a refused account ends with the connection
    return out;
  }
  if (!open.ok() || !open.u32(1, &handle_)) {
    out.message = "the printer cannot be opened: " + codeText(open.result());
    return out;
  }
  deviceOpen_ = true;
  const std::vector<uint8_t> h = tvnp::encodeU32(handle_);
  Reply clear, type, remain;
  uint32_t a = 0, b = 0, ribbon = 0, left = 0;
  // Faults stay set in the printer until cleared: those of an earlier card
  // would end this card's wait at once.
  // (Clearing waits until the printer is not busy, a fifth of a second: only
  // when there is something to clear.)
  if (!status(&a, &b, &why) ||
      (b != 0 && (!request(tvcid::kClearStatus, {h}, &clear, &why) || !status(&a, &b, &why))) ||
      !request(tvcid::kGetRibbonType, {h}, &type, &why) ||
      !request(tvcid::kGetRibbonRemain, {h}, &remain, &why)) {
    out.message = "not answering: " + why;
    return out;
  }
  if (!type.u32(1, &ribbon) || !remain.u32(1, &left)) {
    release();
    out.message = "the printer does not tell its ribbon";
    return out;
  }
  // A printer that is still finishing a movement (the end of the last
  // card, a step-by-step command) is given two seconds to come to rest.
  for (int polls = 0; polls < 20 && (a & status_a::kActivity) &&
                      notReadyReason(a & ~status_a::kActivity, b, left).empty();
       ++polls) {
    std::this_thread::sleep_for(kPollPeriod);
    if (!status(&a, &b, &why)) {
      out.message = "not answering: " + why;
      return out;
    }
  }
  const std::string reason = notReadyReason(a, b, left);
  if (!reason.empty()) {
    release();
    out.message = reason;
    out.moduleNeedsCare = (a & status_a::kActivity) == 0;
    return out;
  }
  *ribbonValue = ribbon;
  out.outcome = CardOutcome::kPrinted;
  out.message = "ready";
  return out;
}

CardResult ModulePrinter::print(const std::vector<std::vector<uint8_t>>& sides) {
  CardResult result;
  // A print request carries the handle and the image in one packet of at
  // most 6 MiB (header and two argument lengths besides).
  constexpr size_t kMaxImage = tvnp::kMaxPacketSize - 16 - 2 * 4 - 4;
  bool fits = true;
  for (const auto& side : sides) fits = fits && side.size() <= kMaxImage;
  if (!fits) {
    result = {CardOutcome::kFailed, "the card's print image is larger than a print request takes "
                                    "(6 MiB); nothing was sent", false};
  } else if (!deviceOpen_) {
    result = {CardOutcome::kNotReady, "the printer is not open", false};
  } else if (sides.size() == 1) {
    result = printOneSide(sides[0]);
  } else if (sides.size() == 2) {
    result = printTwoSides(sides);
  } else {
    result = {CardOutcome::kFailed, "a card has one or two sides", false};
  }
  if (conn_.isOpen()) release();
  return result;
}

CardResult ModulePrinter::afterFailure(const char* step, const Reply& reply) {
  std::string why;
  uint32_t a = 0, b = 0;
  if (!status(&a, &b, &why)) {
    return {CardOutcome::kUnknown, std::string(step) + " failed and the printer no longer answers", true};
  }
  const std::string faults = b ? ": " + client::joinWords(client::describeStatusB(b)) : "";
  if ((b & status_b::kCardInFault) && !(a & status_a::kCardInside)) {
    // The printer could not take a card in: nothing was printed.
    return {CardOutcome::kPutBack,
            (a & status_a::kCardInHopper) ? "the printer could not take a card in" + faults
                                    : std::string("out of cards (the hopper is empty)"),
            true};
  }
  std::string message = std::string(step) + ": " + codeText(reply.result()) + faults;
  if (a & status_a::kCardInside) message += "; the card is still in the printer";
  return {CardOutcome::kFailed, message, true};
}

CardResult ModulePrinter::followUntilOut() {
  const auto deadline = std::chrono::steady_clock::now() + kOutLimit;
  for (;;) {
    std::string why;
    uint32_t a = 0, b = 0;
    if (!status(&a, &b, &why)) {
      return {CardOutcome::kUnknown, "the printer stopped answering before the card was out", true};
    }
    if (b & ~status_b::kLocked) {
      return {CardOutcome::kFailed, "printer fault: " + client::joinWords(client::describeStatusB(b)), true};
    }
    if (!(a & (status_a::kActivity | status_a::kCardInside))) {
      return {CardOutcome::kPrinted, "printed", false};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return {CardOutcome::kFailed, "the card did not come out", true};
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

CardResult ModulePrinter::printOneSide(const std::vector<uint8_t>& prn) {
  Reply r;
  std::string why;
  conn_.setReceiveTimeout(kPrintTimeoutMs);
  const bool answered = request(tvcid::kPrint, {tvnp::encodeU32(handle_), prn}, &r, &why);
  conn_.setReceiveTimeout(timeoutMs_);
  if (!answered) {
    return {CardOutcome::kUnknown, "the module stopped answering while printing (" + why + ")", true};
  }
  if (!r.ok()) return afterFailure("printing", r);
  return followUntilOut();
}

CardResult ModulePrinter::printTwoSides(const std::vector<std::vector<uint8_t>>& sides) {
  const std::vector<uint8_t> h = tvnp::encodeU32(handle_);
  struct Step {
    const char* name;
    uint16_t command;
    int side;  // the print image it carries, -1 for none
  };
  // Step by step: the printer holds each side's image until DoPrint, and
  // keeps the card inside until CardOut.
  static constexpr Step kSteps[] = {
      {"starting step-by-step printing", tvcid::kSbsStart, -1},
      {"taking a card in", tvcid::kCardIn, -1},
      {"sending the front", tvcid::kPrint, 0},
      {"printing the front", tvcid::kDoPrint, -1},
      {"turning the card over", tvcid::kRotate, -1},
      {"sending the back", tvcid::kPrint, 1},
      {"printing the back", tvcid::kDoPrint, -1},
      {"putting the card out", tvcid::kCardOut, -1},
      {"ending step-by-step printing", tvcid::kSbsEnd, -1},
  };
  bool inkUsed = false;
  for (const Step& step : kSteps) {
    Reply r;
    std::string why;
    std::vector<std::vector<uint8_t>> args = {h};
    if (step.side >= 0) args.push_back(sides[step.side]);
    conn_.setReceiveTimeout(kPrintTimeoutMs);
    const bool answered = request(step.command, args, &r, &why);
    conn_.setReceiveTimeout(timeoutMs_);
    inkUsed = inkUsed || step.command == tvcid::kDoPrint;
    if (!answered) {
      const std::string message = "the module stopped answering while " + std::string(step.name);
      return inkUsed ? CardResult{CardOutcome::kUnknown, message, true}
                     : CardResult{CardOutcome::kFailed, message + "; nothing was printed", true};
    }
    if (!r.ok()) {
      CardResult failed = afterFailure(step.name, r);
      // Leave step-by-step mode, so that the printer takes other jobs again.
      Reply end;
      request(tvcid::kSbsEnd, {h}, &end, &why);
      if (inkUsed && failed.outcome == CardOutcome::kPutBack) failed.outcome = CardOutcome::kFailed;
      return failed;
    }
  }
  return followUntilOut();
}

bool ModulePrinter::describe(std::string* words) {
  std::string why;
  if (!connect(&why)) {
    *words = why;
    return false;
  }
  uint32_t a = 0, b = 0;
  if (!status(&a, &b, &why)) {
    *words = "not answering: " + why;
    return false;
  }
  const std::string reason = notReadyReason(a, b, 1);
  *words = reason.empty() ? "ready" : reason;
  return true;
}

}  // namespace tavik::cards
