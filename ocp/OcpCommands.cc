/*
 * Runs one tokenised OCP command line. findCommand looks the first word up in kCommands without
 * regard to case. check then applies that row's rules in a fixed order: device, then page, then
 * argument count. ExecuteCommand calls the handler and appends the handler's output and a result
 * line to the session's reply. A handler that switches the session into upload mode defers the
 * result line, so nothing is appended until the upload data's terminator arrives.
 */
#include "ocp/OcpCommands.h"

#include "ocp/OcpSession.h"
#include "ocp/OcpText.h"

namespace tavik::ocp {
namespace {

// kAnyCount is 0, so a row whose minCount is kAny skips the argument-count check altogether.
constexpr int kAny = kAnyCount;

// Every command the interpreter knows. Device: the device must be open
// (IsOpenDevice and OpenDevice run without it). Page: a ready page is
// checked before the count.
// clang-format off
const OcpCommand kCommands[] = {
    // name              handler           min   max   device page
    {"IsOpenDevice",    isOpenDevice,     kAny, kAny, false, false},
    {"OpenDevice",      openDevice,       kAny, kAny, false, false},
    // system
    {"CloseDevice",     closeDevice,      kAny, kAny, true, false},
    {"CleanPrinter",    cleanPrinter,     kAny, kAny, true, false},
    {"ListImage",       listImage,        kAny, kAny, true, false},
    {"ListFont",        listFont,         kAny, kAny, true, false},
    {"RemoveImage",     removeImage,      2,    2,    true, false},
    {"RemoveFont",      removeFont,       2,    2,    true, false},
    {"UploadImage",     uploadImage,      2,    2,    true, false},
    {"UploadFont",      uploadFont,       2,    2,    true, false},
    {"SetEncoding",     setEncoding,      2,    2,    true, false},
    // information
    {"GetStatus",       getStatus,        kAny, kAny, true, false},
    {"GetStatus2",      getStatus2,       kAny, kAny, true, false},
    {"ClearStatus",     clearStatus,      kAny, kAny, true, false},
    {"GetID",           getId,            kAny, kAny, true, false},
    {"GetVersion",      getVersion,       kAny, kAny, true, false},
    {"GetSerial",       getSerial,        kAny, kAny, true, false},
    {"GetHeadSerial",   getHeadSerial,    kAny, kAny, true, false},
    {"GetRibbonType",   getRibbonType,    kAny, kAny, true, false},
    {"GetRibbonRemain", getRibbonRemain,  kAny, kAny, true, false},
    {"GetTemperature",  getTemperature,   kAny, kAny, true, false},
    // configuration
    {"LockPrinter",     lockPrinter,      2,    2,    true, false},
    {"UnlockPrinter",   unlockPrinter,    2,    3,    true, false},
    {"Reboot",          reboot,           kAny, kAny, true, false},
    {"SetLCDText",      setLcdText,       3,    3,    true, false},
    {"SBSStart",        sbsStart,         kAny, kAny, true, false},
    {"SBSEnd",          sbsEnd,           kAny, kAny, true, false},
    // page and print
    {"InitPage",        initPage,         2,    2,    true, false},
    {"SetPage",         setPage,          3,    3,    true, true},
    {"ClearPage",       clearPage,        kAny, kAny, true, true},
    {"Print",           print,            1,    2,    true, true},
    {"DoPrint",         doPrint,          kAny, kAny, true, false},
    {"DrawLine",        drawLine,         10,   10,   true, true},
    {"DrawRectangle",   drawRectangle,    10,   10,   true, true},
    {"DrawCircle",      drawCircle,       10,   10,   true, true},
    {"DrawText",        drawText,         13,   13,   true, true},
    {"DrawBarcode",     drawBarcode,      13,   15,   true, true},
    {"DrawImage",       drawImage,        10,   11,   true, true},
    // movement
    {"CardIn",          cardIn,           kAny, kAny, true, false},
    {"CardOut",         cardOut,          kAny, kAny, true, false},
    {"CardOutBack",     cardOutBack,      kAny, kAny, true, false},
    {"Move",            move,             2,    2,    true, false},
    {"MoveFromIn",      moveFromIn,       2,    2,    true, false},
    {"MoveFromOut",     moveFromOut,      2,    2,    true, false},
    {"Rotate",          rotate,           kAny, kAny, true, false},
    {"ICHContact",      icContact,        kAny, kAny, true, false},
    {"ICHDisContact",   icDiscontact,     kAny, kAny, true, false},
    // magnetic stripe: the track list decides
    {"MagRead",         magRead,          kAny, kAny, true, false},
    {"MagReadAction",   magReadAction,    kAny, kAny, true, false},
    {"MagReadAction2",  magReadAction2,   kAny, kAny, true, false},
    {"MagGetBuffer",    magGetBuffer,     kAny, kAny, true, false},
    {"MagWrite",        magWrite,         kAny, kAny, true, false},
    {"MagWriteAction",  magWriteAction,   kAny, kAny, true, false},
    {"MagWriteAction2", magWriteAction2,  kAny, kAny, true, false},
    {"MagSetBuffer",    magSetBuffer,     kAny, kAny, true, false},
    // smart-card encoders: the device word first
    {"ICPowerOn",       icPowerOn,        2,    2,    true, false},
    {"ICPowerOff",      icPowerOff,       2,    2,    true, false},
    {"ICTransmit",      icTransmit,       3,    3,    true, false},
    {"RFPowerOn",       rfPowerOn,        2,    2,    true, false},
    {"RFPowerOff",      rfPowerOff,       2,    2,    true, false},
    {"RFTransmit",      rfTransmit,       3,    3,    true, false},
};
// clang-format on

ResultCode check(OcpSession& s, const OcpCommand* command, int count) {
  // Rows that need no device pass here at once, with no page or count check, so IsOpenDevice and
  // OpenDevice accept any number of arguments. A null command falls through, so an unknown word
  // with the device closed yields kErrOcpDeviceNotOpened rather than kErrOcpCommandNotFound.
  if (command != nullptr && !command->needsDevice) return rc::kSuccess;
  if (!s.deviceOpen()) return rc::kErrOcpDeviceNotOpened;
  if (command == nullptr) return rc::kErrOcpCommandNotFound;
  // The page comes before the count. For example, SetPage with four words and no ready page
  // reports kErrOcpPageNotInitialized, not an argument-count error.
  if (command->needsPage && PageIsReady(s.page()) == 0) return rc::kErrOcpPageNotInitialized;
  // The count includes the command word itself. DrawBarcode's 13..15 therefore means 12 to 14
  // arguments after the word. The check runs only when minCount is not kAny, and every row sets
  // both bounds or neither.
  if (command->minCount != kAny && (count < command->minCount || count > command->maxCount))
    return rc::kErrOcpArgumentCount;
  return rc::kSuccess;
}

}  // namespace

// A linear scan that returns the first row whose name matches.
const OcpCommand* findCommand(const std::string& word) {
  for (const OcpCommand& c : kCommands)
    if (sameWord(word, c.name)) return &c;
  return nullptr;
}

int ExecuteCommand(OcpSession& session, const Args& args) {
  // args must not be empty, because args[0] is read without a check.
  const OcpCommand* command = findCommand(args[0]);
  ResultCode r = check(session, command, int(args.size()));
  std::string out;
  if (r == rc::kSuccess) {
    // command cannot be null here: check returns kSuccess for a null command only if it first
    // fails the device test, and then it returns an error code instead.
    r = command->handler(session, args, &out);
    // The data of an upload follows; its terminator brings the result line.
    if (session.uploadMode() != OcpSession::kUploadNone) return 1;
  }
  // The handler's output is dropped on any failure, so a client sees data only above a successful
  // result line.
  if (r == rc::kSuccess) session.reply().append(out);
  // Every command outside upload mode gets exactly one result line, whether it succeeded or
  // failed.
  appendResultLine(r, &session.reply());
  return 1;
}

}  // namespace tavik::ocp
