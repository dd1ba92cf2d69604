// Smart-card encoders: power the card in the contact or contactless encoder
// on and off and exchange APDUs with it over this connection's card link;
// and the reader-options record that tells a PC tool which encoders the
// printer has. APDUs go to the log only as hex dumps at level 0.
#include <vector>

#include "net/CommandTable.h"
#include "base/ByteOrder.h"
#include "base/Logger.h"
#include "smartcard/CardLink.h"

namespace tavik {
namespace {

using handler::Data;

// Room the reply gives the answer to reset (the link delivers at most 32).
constexpr size_t kAtrBuffer = 4096;
// Power-on of the contactless encoder answers this before the ATR.
constexpr uint32_t kRfPowerOnTag = 0xFFFFFFFF;

using PowerOn = ResultCode (CardLink::*)(card::Selector, uint8_t*, int*);
using Transmit = ResultCode (CardLink::*)(card::Selector, const uint8_t*, int, uint8_t*, int*);
using PowerOff = ResultCode (CardLink::*)();

// The handle and the reader selection; the answer to reset back (for the
// contactless encoder after a 0xFFFFFFFF argument).
void powerOn(CommandEngine& e, const char* name, PowerOn op, bool tagged) {
  uint32_t selector = 0;
  if (!handler::begin(e, name, 2, true) || !handler::intArg(e, name, 1, &selector)) return;
  std::vector<uint8_t> atr(kAtrBuffer);
  int length = 0;
  ResultCode code = (e.cardLink().*op)(card::selectorFromWire(int32_t(selector)), atr.data(), &length);
  Data answer{atr.data(), size_t(length)};
  if (!tagged) return handler::finish(e, name, code, answer);
  uint8_t tag[4];
  storeU32(tag, kRfPowerOnTag);
  handler::finish(e, name, code, Data{tag, sizeof tag}, answer);
}

// The handle, an unused integer and the command APDU; the response back.
void transmit(CommandEngine& e, const char* name, Transmit op) {
  uint32_t unused = 0;
  const uint8_t* apdu = nullptr;
  uint32_t apduLength = 0;
  if (!handler::begin(e, name, 3, true) || !handler::intArg(e, name, 1, &unused) ||
      !handler::bytesArg(e, name, 2, &apdu, &apduLength))
    return;
  std::vector<uint8_t> response(card::kTransmitCapacity);
  int length = card::kTransmitCapacity;
  ResultCode code =
      (e.cardLink().*op)(card::selectorFromWire(int32_t(unused)), apdu, int(apduLength),
                         response.data(), &length);
  if (code != rc::kSuccess) length = 0;
  handler::finish(e, name, code, Data{response.data(), size_t(length)});
  e.logger().dump(LogLevel::kTraffic, "OUT", apdu, int(apduLength));
  e.logger().dump(LogLevel::kTraffic, "IN", response.data(), length);
}

// The handle and an unused integer.
void powerOff(CommandEngine& e, const char* name, PowerOff op) {
  uint32_t unused = 0;
  if (!handler::begin(e, name, 2, true) || !handler::intArg(e, name, 1, &unused)) return;
  handler::finish(e, name, (e.cardLink().*op)());
}

}  // namespace

void handleRfPowerOn(CommandEngine& e, const char* n) {
  powerOn(e, n, &CardLink::rfPowerOn, true);
}
void handleRfPowerOff(CommandEngine& e, const char* n) {
  powerOff(e, n, &CardLink::rfPowerOff);
}
void handleRfTransmit(CommandEngine& e, const char* n) {
  transmit(e, n, &CardLink::rfTransmit);
}
void handleIcPowerOn(CommandEngine& e, const char* n) {
  powerOn(e, n, &CardLink::icPowerOn, false);
}
void handleIcPowerOff(CommandEngine& e, const char* n) {
  powerOff(e, n, &CardLink::icPowerOff);
}
void handleIcTransmit(CommandEngine& e, const char* n) {
  transmit(e, n, &CardLink::icTransmit);
}

// No handle and no credentials: any PC tool may ask which encoders there are.
void handleNetGetOptions(CommandEngine& e, const char* name) {
  if (!handler::begin(e, name, 1, false)) return;
  uint8_t record[card::kOptionsSize];
  ResultCode code = e.cardLink().readerOptions(e.api(), record);
  handler::finish(e, name, code, Data{record, sizeof record});
}

}  // namespace tavik
