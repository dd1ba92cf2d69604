/*
 * Maps each TVCID identifier to its handler through a constant table searched front to back, and
 * holds the helpers the handlers share. A caller looks an identifier up with findCommand, names
 * its log line with commandLogName, and can reply through handleBadCommand when the lookup gives
 * null. The shared handler shapes call begin first, then the typed argument helpers, then one
 * finish. Any helper that returns false has already built the failure reply and logged it, so the
 * handler only returns.
 */
#include "net/CommandTable.h"

#include "printer/PrinterApi.h"
#include "protocol/TvnpCommands.h"
#include "smartcard/CardLink.h"

namespace tavik {
namespace {

// Several identifiers share one handler: the aliases, the RF and IC input/output pairs, and the
// two unsupported queries. Because the search stops at the first match, an identifier listed twice
// would only ever reach its earlier row.
constexpr CommandEntry kCommands[] = {
    {tvcid::kIsOpenDevice, handleIsOpenDevice},
    {tvcid::kOpenDevice, handleOpenDevice},
    {tvcid::kCloseDevice, handleCloseDevice},
    {tvcid::kOpenDeviceAlias, handleOpenDevice},
    {tvcid::kCloseDeviceAlias, handleCloseDevice},
    {tvcid::kPrintAlias, handlePrint},

    {tvcid::kGetStatus, handleGetStatus},
    {tvcid::kGetRibbonType, handleGetRibbonType},
    {tvcid::kGetRibbonRemain, handleGetRibbonRemain},
    {tvcid::kClearStatus, handleClearStatus},
    {tvcid::kReboot, handleReboot},
    {tvcid::kSetLcdText, handleSetLcdText},
    {tvcid::kBeep, handleBeep},
    {tvcid::kGetVersion, handleNotSupported},
    {tvcid::kGetPrinterName, handleNotSupported},
    {tvcid::kGetStatus2, handleGetStatus2},
    {tvcid::kGetTemperature, handleGetTemperature},
    {tvcid::kGetDevParam, handleGetDevParam},
    {tvcid::kSetDevParam, handleSetDevParam},
    {tvcid::kLockPrinter2, handleLockPrinter2},
    {tvcid::kUnlockPrinter2, handleUnlockPrinter2},
    {tvcid::kUnlockPrinter3, handleUnlockPrinter3},

    {tvcid::kSbsStart, handleSbsStart},
    {tvcid::kSbsEnd, handleSbsEnd},
    {tvcid::kCardIn, handleCardIn},
    {tvcid::kCardOut, handleCardOut},
    {tvcid::kCardOutBack, handleCardOutBack},
    {tvcid::kMove, handleMove},
    {tvcid::kIcContact, handleIcContact},
    {tvcid::kIcDiscontact, handleIcDiscontact},
    {tvcid::kRotate, handleRotate},
    {tvcid::kMoveFromIn, handleMoveFromIn},
    {tvcid::kMoveFromOut, handleMoveFromOut},
    {tvcid::kRotate180, handleRotate180},
    {tvcid::kDoCleaning, handleDoCleaning},

    {tvcid::kMagReadAction, handleMagReadAction},
    {tvcid::kMagGetBuffer, handleMagGetBuffer},
    {tvcid::kMagGetAllBuffer, handleMagGetAllBuffer},
    {tvcid::kMagWriteAction, handleMagWriteAction},
    {tvcid::kMagSetBuffer, handleMagSetBuffer},
    {tvcid::kMagSetAllBuffer, handleMagSetAllBuffer},
    {tvcid::kMagGetCryptoBuffer, handleMagGetCryptoBuffer},
    {tvcid::kMagGetAllCryptoBuffer, handleMagGetAllCryptoBuffer},
    {tvcid::kMagSetCryptoBuffer, handleMagSetCryptoBuffer},
    {tvcid::kMagSetAllCryptoBuffer, handleMagSetAllCryptoBuffer},
    {tvcid::kMagReadAction2, handleMagReadAction2},
    {tvcid::kMagWriteAction2, handleMagWriteAction2},

    {tvcid::kPrint, handlePrint},
    {tvcid::kDoPrint, handleDoPrint},
    {tvcid::kDoPrint2, handleDoPrint2},

    {tvcid::kRfPowerOn, handleRfPowerOn},
    {tvcid::kRfPowerOff, handleRfPowerOff},
    {tvcid::kRfInput, handleRfTransmit},
    {tvcid::kRfOutput, handleRfTransmit},
    {tvcid::kIcPowerOn, handleIcPowerOn},
    {tvcid::kIcPowerOff, handleIcPowerOff},
    {tvcid::kIcInput, handleIcTransmit},
    {tvcid::kIcOutput, handleIcTransmit},

    {tvcid::kNetGetOptions, handleNetGetOptions},

    {tvcid::kRawSetData, handleRawSetData},
    {tvcid::kRawGetData, handleRawGetData},
    {tvcid::kRawSetDataBank, handleRawSetDataBank},
    {tvcid::kRawGetDataBank, handleRawGetDataBank},

    {tvcid::kExVerifyPassword, handleExVerifyPassword},
    {tvcid::kExSetPassword, handleExSetPassword},
    {tvcid::kExSetUserPassword, handleExSetUserPassword},
    {tvcid::kExGetVersion, handleExGetVersion},
    {tvcid::kExGetSerial, handleExGetSerial},
    {tvcid::kExSetSerial, handleExSetSerial},
    {tvcid::kExGetHeadSerial, handleExGetHeadSerial},
    {tvcid::kExSetHeadSerial, handleExSetHeadSerial},
    {tvcid::kExGetDevExParam, handleExGetDevExParam},
    {tvcid::kExSetDevExParam, handleExSetDevExParam},
    {tvcid::kExGetUserIssueCount, handleExGetUserIssueCount},
    {tvcid::kExSetUserIssueCount, handleExSetUserIssueCount},
    {tvcid::kExGetFactIssueCount, handleExGetFactIssueCount},
    {tvcid::kExSetFactIssueCount, handleExSetFactIssueCount},
    {tvcid::kExSetDeviceId, handleExSetDeviceId},
    {tvcid::kExSetPcName, handleExSetPcName},
    {tvcid::kExSetMagCryptKey, handleExSetMagCryptKey},
    {tvcid::kExAutoRotatorSet, handleExAutoRotatorSet},
    {tvcid::kExGetMonitorings, handleExGetMonitorings},
    {tvcid::kExToggleTestMode, handleExToggleTestMode},
    {tvcid::kExToggleRunTest, handleExToggleRunTest},

    {tvcid::kExUsbGetCommand, handleExUsbGetCommand},
    {tvcid::kExUsbSetCommand, handleExUsbSetCommand},

    // ---- module administration ----
    {tvcid::kNetReboot, handleNetReboot},
    {tvcid::kNetReload, handleNetReload},
    {tvcid::kNetReset, handleNetReset},
    {tvcid::kNetUpgrade, handleNetUpgrade},
    {tvcid::kNetGetSysConfig, handleNetGetSysConfig},
    {tvcid::kNetSetSysConfig, handleNetSetSysConfig},
    {tvcid::kNetGetSvcConfig, handleNetGetSvcConfig},
    {tvcid::kNetSetSvcConfig, handleNetSetSvcConfig},
    {tvcid::kNetListUser, handleNetListUser},
    {tvcid::kNetAddUser, handleNetAddUser},
    {tvcid::kNetDelUser, handleNetDelUser},
    {tvcid::kNetPasswdUser, handleNetPasswdUser},
    {tvcid::kNetGetUsbState, handleNetGetUsbState},
    {tvcid::kNetGetVersion, handleNetGetVersion},
    {tvcid::kNetGetOcpConfig, handleNetGetOcpConfig},
    {tvcid::kNetSetOcpConfig, handleNetSetOcpConfig},
    {tvcid::kNetGetEthernet, handleNetGetEthernet},
    // ---- end of module administration ----
};

}  // namespace

// This is a linear scan, so its cost grows with the table. The returned pointer points into the
// static table and stays valid for the whole program run.
const CommandEntry* findCommand(uint16_t id) {
  for (const CommandEntry& e : kCommands)
    if (e.id == id) return &e;
  return nullptr;
}

const char* commandLogName(uint16_t id) {
  // The names are zero-terminated literals (protocol/TvnpCommands.cc).
  const std::string_view name = tvcid::commandName(id);
  // An empty view marks an unknown identifier, which then logs under kDefaultCommandName.
  return name.empty() ? kDefaultCommandName : name.data();
}

void handleBadCommand(CommandEngine& e, const char* name) {
  // Uses the default result of fail and logs at session level.
  handler::fail(e, name, tvnp::kFlagBadCommand);
}

namespace handler {

// Puts only the error bit and the result in the reply, with no outputs.
void fail(CommandEngine& e, const char* name, uint16_t errorBit, uint32_t result) {
  e.buildReply(errorBit, result);
  e.logLine(LogLevel::kSession, name);
}

// The checks stop at the first failure, so only one reply is built. A wrong argument count reports
// the argument flag even if the handle would also be wrong. For a device command, a handle shorter
// than 4 bytes gives the argument flag, and a well-formed handle from another session gives the
// handle flag.
bool begin(CommandEngine& e, const char* name, uint32_t argCount, bool device) {
  if (!e.checkArgCount(argCount)) {
    fail(e, name, tvnp::kFlagArgument);
    return false;
  }
  if (device) {
    uint32_t h = 0;
    if (!e.argU32(0, &h)) {
      fail(e, name, tvnp::kFlagArgument);
      return false;
    }
    if (h != e.session()) {
      fail(e, name, tvnp::kFlagHandle);
      return false;
    }
  }
  return true;
}

// When this returns false, the reply has already been built. The caller must return rather than
// build a second one. The text and bytes variants below follow the same rule.
bool intArg(CommandEngine& e, const char* name, uint32_t i, uint32_t* out) {
  if (e.argU32(i, out)) return true;
  fail(e, name, tvnp::kFlagArgument);
  return false;
}

bool textArg(CommandEngine& e, const char* name, uint32_t i, std::u16string* out) {
  if (e.argText(i, out)) return true;
  fail(e, name, tvnp::kFlagArgument);
  return false;
}

bool bytesArg(CommandEngine& e, const char* name, uint32_t i, const uint8_t** data,
              uint32_t* length) {
  if (e.argBytes(i, data, length)) return true;
  fail(e, name, tvnp::kFlagArgument);
  return false;
}

// Any code other than success becomes the execution flag, with the code as the result. Flags are 0
// only on success.
void finish(CommandEngine& e, const char* name, ResultCode code, LogLevel level) {
  if (code != rc::kSuccess) e.buildReply(tvnp::kFlagExecution, code);
  else e.buildReply(0, rc::kSuccess);
  e.logLine(level, name);
}

// The output a1 is sent only on success. A failing code drops it and replies with the code alone.
void finish(CommandEngine& e, const char* name, ResultCode code, Data a1, LogLevel level) {
  if (code != rc::kSuccess) e.buildReply(tvnp::kFlagExecution, code);
  else e.buildReply(0, rc::kSuccess, a1);
  e.logLine(level, name);
}

void finish(CommandEngine& e, const char* name, ResultCode code, Data a1, Data a2, LogLevel level) {
  if (code != rc::kSuccess) e.buildReply(tvnp::kFlagExecution, code);
  else e.buildReply(0, rc::kSuccess, a1, a2);
  e.logLine(level, name);
}

// Releases the card held by this connection's reader link.
void dropCardLink(CommandEngine& e) { e.cardLink().releaseCard(); }

}  // namespace handler
}  // namespace tavik
