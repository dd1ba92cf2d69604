// The OCP command interpreter: one table from command word to handler and
// argument rules, and the handlers grouped by command group
// (commands_*.cc). Internal to ocp/; OcpSession calls ExecuteCommand for
// every command line that is not exit, quit or help.
#pragma once

#include <string>
#include <vector>

#include "base/ResultCodes.h"

namespace tavik {

class OcpSession;

namespace ocp {

using Args = std::vector<std::string>;

// A handler runs a command whose device, page and count checks have passed.
// It writes its own output to `out` (sent only when the result is 0) and
// returns the result code. A handler that opens upload mode has no result
// line until the data's terminator.
using OcpHandler = ResultCode (*)(OcpSession& session, const Args& args, std::string* out);

inline constexpr int kAnyCount = 0;

struct OcpCommand {
  const char* name;  // compared without regard to case
  OcpHandler handler;
  int minCount;  // arguments with the command word; kAnyCount: no rule
  int maxCount;
  bool needsDevice;  // false only for IsOpenDevice and OpenDevice
  bool needsPage;    // a ready page is checked before the count
};

// The row for a command word, or null.
const OcpCommand* findCommand(const std::string& word);

// Runs one tokenised command line (args not empty) and appends its output
// and its result line "%08X - %s\r\n" to the session's reply. Always 1.
int ExecuteCommand(OcpSession& session, const Args& args);

// ---- handlers (commands_system.cc) ----
ResultCode isOpenDevice(OcpSession& s, const Args& a, std::string* out);
ResultCode openDevice(OcpSession& s, const Args& a, std::string* out);
ResultCode closeDevice(OcpSession& s, const Args& a, std::string* out);
ResultCode cleanPrinter(OcpSession& s, const Args& a, std::string* out);
ResultCode listImage(OcpSession& s, const Args& a, std::string* out);
ResultCode listFont(OcpSession& s, const Args& a, std::string* out);
ResultCode removeImage(OcpSession& s, const Args& a, std::string* out);
ResultCode removeFont(OcpSession& s, const Args& a, std::string* out);
ResultCode uploadImage(OcpSession& s, const Args& a, std::string* out);
ResultCode uploadFont(OcpSession& s, const Args& a, std::string* out);
ResultCode setEncoding(OcpSession& s, const Args& a, std::string* out);

// ---- information and configuration (commands_printer.cc) ----
ResultCode getStatus(OcpSession& s, const Args& a, std::string* out);
ResultCode getStatus2(OcpSession& s, const Args& a, std::string* out);
ResultCode clearStatus(OcpSession& s, const Args& a, std::string* out);
ResultCode getId(OcpSession& s, const Args& a, std::string* out);
ResultCode getVersion(OcpSession& s, const Args& a, std::string* out);
ResultCode getSerial(OcpSession& s, const Args& a, std::string* out);
ResultCode getHeadSerial(OcpSession& s, const Args& a, std::string* out);
ResultCode getRibbonType(OcpSession& s, const Args& a, std::string* out);
ResultCode getRibbonRemain(OcpSession& s, const Args& a, std::string* out);
ResultCode getTemperature(OcpSession& s, const Args& a, std::string* out);
ResultCode lockPrinter(OcpSession& s, const Args& a, std::string* out);
ResultCode unlockPrinter(OcpSession& s, const Args& a, std::string* out);
ResultCode reboot(OcpSession& s, const Args& a, std::string* out);
ResultCode setLcdText(OcpSession& s, const Args& a, std::string* out);
ResultCode sbsStart(OcpSession& s, const Args& a, std::string* out);
ResultCode sbsEnd(OcpSession& s, const Args& a, std::string* out);

// ---- movement (commands_printer.cc) ----
ResultCode cardIn(OcpSession& s, const Args& a, std::string* out);
ResultCode cardOut(OcpSession& s, const Args& a, std::string* out);
ResultCode cardOutBack(OcpSession& s, const Args& a, std::string* out);
ResultCode move(OcpSession& s, const Args& a, std::string* out);
ResultCode moveFromIn(OcpSession& s, const Args& a, std::string* out);
ResultCode moveFromOut(OcpSession& s, const Args& a, std::string* out);
ResultCode rotate(OcpSession& s, const Args& a, std::string* out);
ResultCode icContact(OcpSession& s, const Args& a, std::string* out);
ResultCode icDiscontact(OcpSession& s, const Args& a, std::string* out);

// ---- page and print (commands_print.cc) ----
ResultCode initPage(OcpSession& s, const Args& a, std::string* out);
ResultCode setPage(OcpSession& s, const Args& a, std::string* out);
ResultCode clearPage(OcpSession& s, const Args& a, std::string* out);
ResultCode print(OcpSession& s, const Args& a, std::string* out);
ResultCode doPrint(OcpSession& s, const Args& a, std::string* out);
ResultCode drawLine(OcpSession& s, const Args& a, std::string* out);
ResultCode drawRectangle(OcpSession& s, const Args& a, std::string* out);
ResultCode drawCircle(OcpSession& s, const Args& a, std::string* out);
ResultCode drawText(OcpSession& s, const Args& a, std::string* out);
ResultCode drawBarcode(OcpSession& s, const Args& a, std::string* out);
ResultCode drawImage(OcpSession& s, const Args& a, std::string* out);

// ---- magnetic stripe (commands_magnetic.cc) ----
ResultCode magRead(OcpSession& s, const Args& a, std::string* out);
ResultCode magReadAction(OcpSession& s, const Args& a, std::string* out);
ResultCode magReadAction2(OcpSession& s, const Args& a, std::string* out);
ResultCode magGetBuffer(OcpSession& s, const Args& a, std::string* out);
ResultCode magWrite(OcpSession& s, const Args& a, std::string* out);
ResultCode magWriteAction(OcpSession& s, const Args& a, std::string* out);
ResultCode magWriteAction2(OcpSession& s, const Args& a, std::string* out);
ResultCode magSetBuffer(OcpSession& s, const Args& a, std::string* out);

// ---- smart-card encoders (commands_card.cc) ----
ResultCode icPowerOn(OcpSession& s, const Args& a, std::string* out);
ResultCode icPowerOff(OcpSession& s, const Args& a, std::string* out);
ResultCode icTransmit(OcpSession& s, const Args& a, std::string* out);
ResultCode rfPowerOn(OcpSession& s, const Args& a, std::string* out);
ResultCode rfPowerOff(OcpSession& s, const Args& a, std::string* out);
ResultCode rfTransmit(OcpSession& s, const Args& a, std::string* out);

}  // namespace ocp
}  // namespace tavik
