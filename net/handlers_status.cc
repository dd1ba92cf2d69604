// Printer status and settings: status words, ribbon, display, beep,
// temperatures, device parameters and the printer's password lock.
#include <algorithm>
#include <cstring>
#include <vector>

#include "net/CommandTable.h"
#include "printer/PrinterApi.h"

namespace tavik {
using handler::Data;
using handler::plainDevice;
using handler::rawQuery;
using handler::TextAt;
using handler::textAndBytes;
using handler::textDevice;

namespace {

// The handle only; one 32-bit value returned.
template <ResultCode (PrinterApi::*Op)(uint32_t*)>
void valueQuery(CommandEngine& e, const char* name) {
  // The handle is required, since begin gets true. value starts at 0, so a failing Op still yields
  // four bytes of zero in the reply.
  if (!handler::begin(e, name, 1, true)) return;
  uint32_t value = 0;
  ResultCode code = (e.api().*Op)(&value);
  uint8_t out[4];
  storeU32(out, value);
  handler::finish(e, name, code, Data{out, 4});
}

}  // namespace

void handleGetStatus(CommandEngine& e, const char* name) {
  // Argument 0 is any value: monitoring tools poll without a handle.
  if (!handler::begin(e, name, 1, false)) return;
  // Zero-filled so that a getStatus that does not write all eight bytes still sends defined data.
  uint8_t status[8] = {};
  ResultCode code = e.api().getStatus(status);
  handler::finish(e, name, code, Data{status, sizeof status});
}

void handleGetStatus2(CommandEngine& e, const char* name) {
  if (!handler::begin(e, name, 1, false)) return;
  // The printer's reply length is not fixed, so it is copied into a fixed 32-byte buffer.
  std::vector<uint8_t> reply;
  ResultCode code = e.api().getStatus2(&reply);
  // Clients expect 32 bytes; the printer answers 16, the rest stays zero.
  uint8_t out[32] = {};
  // Copies at most 32 bytes. A 16-byte reply fills bytes 0..15 and leaves 16..31 zero; a 40-byte
  // reply is cut to 32. The empty test avoids passing memcpy the data pointer of an empty vector.
  if (!reply.empty()) std::memcpy(out, reply.data(), std::min(reply.size(), sizeof out));
  handler::finish(e, name, code, Data{out, sizeof out});
}

void handleGetRibbonType(CommandEngine& e, const char* name) {
  valueQuery<&PrinterApi::getRibbonType>(e, name);
}

void handleGetRibbonRemain(CommandEngine& e, const char* name) {
  valueQuery<&PrinterApi::getRibbonRemain>(e, name);
}

void handleClearStatus(CommandEngine& e, const char* name) {
  plainDevice<&PrinterApi::clearStatus>(e, name);
}

void handleReboot(CommandEngine& e, const char* name) { plainDevice<&PrinterApi::reboot>(e, name); }

void handleSetLcdText(CommandEngine& e, const char* name) {
  // mode and line arrive as unsigned arguments and are handed on as int32_t.
  uint32_t mode = 0, line = 0;
  std::u16string text;
  if (!handler::begin(e, name, 4, true) || !handler::intArg(e, name, 1, &mode) ||
      !handler::intArg(e, name, 2, &line) || !handler::textArg(e, name, 3, &text))
    return;
  handler::finish(e, name, e.api().setLcdText(int32_t(mode), int32_t(line), text.c_str()));
}

void handleBeep(CommandEngine& e, const char* name) {
  // Two arguments are counted, but only the handle is read; the second is not used.
  if (!handler::begin(e, name, 2, true)) return;
  handler::finish(e, name, e.api().beep());
}

void handleNotSupported(CommandEngine& e, const char* name) {
  // Replies with the argument flag without calling begin, so the arguments are never examined.
  handler::fail(e, name, tvnp::kFlagArgument);
}

void handleGetTemperature(CommandEngine& e, const char* name) {
  if (!handler::begin(e, name, 1, true)) return;
  uint32_t first = 0, second = 0;
  ResultCode code = e.api().getTemperature(&first, &second);
  // Each temperature is cut to 16 bits and sent as a separate two-byte data item. For example,
  // 0x12345 becomes 0x2345.
  uint8_t a[2], b[2];
  storeU16(a, uint16_t(first));
  storeU16(b, uint16_t(second));
  handler::finish(e, name, code, Data{a, 2}, Data{b, 2});
}

void handleGetDevParam(CommandEngine& e, const char* name) {
  rawQuery<&PrinterApi::getDevParam>(e, name);
}

void handleSetDevParam(CommandEngine& e, const char* name) {
  textAndBytes<&PrinterApi::setDevParam, TextAt::kAfterBytes>(e, name);
}

void handleLockPrinter2(CommandEngine& e, const char* name) {
  textDevice<&PrinterApi::lockPrinter2>(e, name);
}

void handleUnlockPrinter2(CommandEngine& e, const char* name) {
  textDevice<&PrinterApi::unlockPrinter2>(e, name);
}

void handleUnlockPrinter3(CommandEngine& e, const char* name) {
  std::u16string password;
  uint32_t seconds = 0;
  if (!handler::begin(e, name, 3, true) || !handler::textArg(e, name, 1, &password) ||
      !handler::intArg(e, name, 2, &seconds))
    return;
  // seconds is reinterpreted as int32_t, so values above 2147483647 reach unlockPrinter3 as
  // negative numbers.
  handler::finish(e, name, e.api().unlockPrinter3(password.c_str(), int32_t(seconds)));
}

}  // namespace tavik
