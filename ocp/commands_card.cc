// Smart-card encoders: power the card in the contact (IC) or contactless
// (RF) encoder on and off and exchange APDUs with it, over the session's
// own card link. Answers come back as hexadecimal dumps.
#include <algorithm>
#include <vector>

#include "ocp/OcpCommands.h"
#include "ocp/OcpSession.h"
#include "ocp/OcpText.h"
#include "smartcard/CardLink.h"

namespace tavik::ocp {
namespace {

// Room for the answer to reset and for the card's answer to one APDU.
constexpr size_t kAnswerBuffer = 4096;

using PowerOn = ResultCode (CardLink::*)(card::Selector, uint8_t*, int*);
using Transmit = ResultCode (CardLink::*)(card::Selector, const uint8_t*, int, uint8_t*, int*);
using PowerOff = ResultCode (CardLink::*)();

// "in"/"internal" or "ex"/"external"; false for any other word.
bool deviceArg(const std::string& word, card::Selector* device) {
  if (sameWord(word, "in") || sameWord(word, "internal")) {
    *device = card::Selector::kInternal;
    return true;
  }
  if (sameWord(word, "ex") || sameWord(word, "external")) {
    *device = card::Selector::kExternal;
    return true;
  }
  return false;
}

ResultCode powerOn(OcpSession& s, const Args& a, std::string* out, PowerOn op) {
  card::Selector device;
  if (!deviceArg(a[1], &device)) return rc::kErrOcpArgument;
  std::vector<uint8_t> atr(kAnswerBuffer);
  int length = 0;
  ResultCode r = (s.card().*op)(device, atr.data(), &length);
  if (r == rc::kSuccess && length > 0) appendHexDump(atr.data(), size_t(length), out);
  return r;
}

// The device word is checked but the link powers off whatever it holds.
ResultCode powerOff(OcpSession& s, const Args& a, PowerOff op) {
  card::Selector device;
  if (!deviceArg(a[1], &device)) return rc::kErrOcpArgument;
  return (s.card().*op)();
}

ResultCode transmit(OcpSession& s, const Args& a, std::string* out, Transmit op) {
  card::Selector device;
  if (!deviceArg(a[1], &device)) return rc::kErrOcpArgument;
  std::vector<uint8_t> apdu;
  decodeHex(a[2], &apdu);
  if (apdu.empty()) return rc::kErrOcpArgument;
  std::vector<uint8_t> answer(kAnswerBuffer);
  int length = int(answer.size());
  ResultCode r = (s.card().*op)(device, apdu.data(), int(apdu.size()), answer.data(), &length);
  if (r == rc::kSuccess && length > 0) {
    appendHexDump(answer.data(), size_t(std::min<int>(length, int(answer.size()))), out);
  }
  return r;
}

}  // namespace

ResultCode icPowerOn(OcpSession& s, const Args& a, std::string* out) {
  return powerOn(s, a, out, &CardLink::icPowerOn);
}
ResultCode icPowerOff(OcpSession& s, const Args& a, std::string*) {
  return powerOff(s, a, &CardLink::icPowerOff);
}
ResultCode icTransmit(OcpSession& s, const Args& a, std::string* out) {
  return transmit(s, a, out, &CardLink::icTransmit);
}
ResultCode rfPowerOn(OcpSession& s, const Args& a, std::string* out) {
  return powerOn(s, a, out, &CardLink::rfPowerOn);
}
ResultCode rfPowerOff(OcpSession& s, const Args& a, std::string*) {
  return powerOff(s, a, &CardLink::rfPowerOff);
}
ResultCode rfTransmit(OcpSession& s, const Args& a, std::string* out) {
  return transmit(s, a, out, &CardLink::rfTransmit);
}

}  // namespace tavik::ocp
