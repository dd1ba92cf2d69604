#include "tools/cards/ModulePrinter.h"

namespace tavik::cards {

namespace {

client::ModuleTarget targetOf(const ModuleAddress& address, int timeoutMs) {
  client::ModuleTarget t;
  t.host = address.host;
  t.port = address.port;
  // The run's word on TLS, or (without a port) the module's own answer;
  // a module whose key is known is reached over TLS either way.
  t.tlsChoice = client::TlsChoice::kTold;
  t.tls = address.tls;
  t.user = address.user;
  t.password = address.password;
  t.timeoutMs = timeoutMs;
  t.requester = "tavik-cards";
  return t;
}

CardResult fromSession(const client::CardResult& r) {
  CardResult out;
  out.message = r.words;
  out.moduleNeedsCare = r.needsCare;
  switch (r.outcome) {
    case client::CardOutcome::kPrinted:
      out.outcome = CardOutcome::kPrinted;
      break;
    case client::CardOutcome::kNotStarted:
      // A card that can never print fails its row; any other card that did
      // not start may go to another module.
      out.outcome = r.reason == client::NotStartedReason::kBadCard ? CardOutcome::kFailed
                    : r.reason == client::NotStartedReason::kNotReady ||
                            r.reason == client::NotStartedReason::kCardInside
                        ? CardOutcome::kPutBack
                        : CardOutcome::kNotReady;
      break;
    case client::CardOutcome::kFailed:
      out.outcome = CardOutcome::kFailed;
      break;
    case client::CardOutcome::kUnknown:
      out.outcome = CardOutcome::kUnknown;
      break;
  }
  return out;
}

}  // namespace

std::string notReadyReason(uint32_t a, uint32_t b, uint32_t ribbonRemaining) {
  return client::PrinterSession::notReadyReason(a, b, ribbonRemaining);
}

ModulePrinter::ModulePrinter(ModuleAddress address, int timeoutMs)
    : address_(std::move(address)), session_(targetOf(address_, timeoutMs)) {}

CardResult ModulePrinter::prepare(uint32_t* ribbonValue) {
  // Another client holding the printer: the row goes to another module
  // rather than wait here. A card left inside (by a card cut off between
  // its sides) is put out, never printed over.
  const client::CardResult ready = session_.open({}, client::CardFoundInside::kEject);
  if (!ready.printed()) {
    CardResult out = fromSession(ready);
    out.outcome = CardOutcome::kNotReady;
    return out;
  }
  *ribbonValue = session_.facts().ribbonType;
  return {CardOutcome::kPrinted, "ready", false};
}

CardResult ModulePrinter::print(const std::vector<std::vector<uint8_t>>& sides) {
  client::CardImages card;
  card.sides = sides;
  const CardResult result = fromSession(session_.print(card));
  session_.release();
  return result;
}

bool ModulePrinter::describe(std::string* words) { return session_.describe(words); }

}  // namespace tavik::cards
