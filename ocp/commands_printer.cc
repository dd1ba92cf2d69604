// Information, configuration and movement commands: one printer operation
// each, some with a line of output.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/WireText.h"
#include "ocp/OcpCommands.h"
#include "ocp/OcpHelp.h"
#include "ocp/OcpSession.h"
#include "ocp/OcpText.h"
#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"

namespace tavik::ocp {
namespace {

// The printer's texts are read into 256 16-bit characters.
constexpr size_t kTextUnits = 256;
// getStatus2's reply is copied into this many zeroed bytes, so a shorter reply reads as zeros and
// a longer one is cut; only the first 16 bytes are printed.
constexpr size_t kExtendedStatusSize = 32;
// The printer lock takes the password in 256 16-bit characters with its 0.
constexpr size_t kMaxLockPassword = 255;
// Counted in bytes of the argument, before it is widened.
constexpr size_t kMaxLcdText = 16;
constexpr int kLcdMode = 0;

// snprintf cuts any line longer than 95 characters.
void appendf(std::string* out, const char* format, auto... values) {
  char line[96];
  std::snprintf(line, sizeof line, format, values...);
  out->append(line);
}

using TextQuery = ResultCode (PrinterApi::*)(std::u16string*, int*);

// Fills in one text query: the answer is cut to kTextUnits units, then narrowed up to its first 0
// unit and ended with CR LF.
ResultCode printerText(OcpSession& s, TextQuery query, std::string* out) {
  std::u16string text;
  int length = 0;
  ResultCode r = (s.printer().*query)(&text, &length);
  if (r != rc::kSuccess) return r;
  if (text.size() > kTextUnits) text.resize(kTextUnits);
  out->append(narrowText(text.c_str()));  // up to the first 0 unit
  out->append("\r\n");
  return rc::kSuccess;
}

// A move target: "2", "IC" and "Contact" all select 2, the words in any case.
struct Position {
  const char* digit;  // compared exactly
  const char* shortWord;
  const char* word;
  int value;
};

const Position kPositions[] = {
    {"0", "PR", "PRINT", 0},
    {"1", "MS", "MAGNETIC", 1},
    {"2", "IC", "CONTACT", 2},
    {"6", "RF", "CONTACTLESS", 6},
};

}  // namespace

ResultCode getStatus(OcpSession& s, const Args&, std::string* out) {
  PrinterStatus st;
  ResultCode r = s.printer().getStatus(&st);
  if (r != rc::kSuccess) return r;
  // b forms the high half and a the low: a=1, b=2 give 0x0000000200000001.
  uint64_t value = uint64_t(st.b) << 32 | st.a;
  appendf(out, "0x%016" PRIX64 "\r\n", value);
  appendStatusTexts(value, out);
  return rc::kSuccess;
}

ResultCode getStatus2(OcpSession& s, const Args&, std::string* out) {
  std::vector<uint8_t> reply;
  ResultCode r = s.printer().getStatus2(&reply);
  if (r != rc::kSuccess) return r;
  uint8_t buffer[kExtendedStatusSize] = {};
  std::memcpy(buffer, reply.data(), std::min(reply.size(), sizeof buffer));
  // The two values are bytes 0 to 7 and 8 to 15; only the first goes on to the status texts.
  uint64_t first = loadU64(buffer), second = loadU64(buffer + 8);
  appendf(out, "0x%016" PRIX64 " 0x%016" PRIX64 "\r\n", first, second);
  appendStatusTexts(first, out);
  return rc::kSuccess;
}

ResultCode clearStatus(OcpSession& s, const Args&, std::string*) {
  return s.printer().clearStatus();
}

ResultCode getId(OcpSession& s, const Args&, std::string* out) {
  char id[PrinterPort::kPrinterIdSize] = {};
  // A nonzero answer from printerId is reported as kFail.
  if (s.port().printerId(id) != 0) return rc::kFail;
  // The last byte is forced to 0, so the append stops within the buffer.
  id[sizeof id - 1] = '\0';
  out->append(id);
  out->append("\r\n");
  return rc::kSuccess;
}

ResultCode getVersion(OcpSession& s, const Args&, std::string* out) {
  return printerText(s, &PrinterApi::getVersion, out);
}

ResultCode getSerial(OcpSession& s, const Args&, std::string* out) {
  return printerText(s, &PrinterApi::getSerial, out);
}

ResultCode getHeadSerial(OcpSession& s, const Args&, std::string* out) {
  return printerText(s, &PrinterApi::getHeadSerial, out);
}

ResultCode getRibbonType(OcpSession& s, const Args&, std::string* out) {
  uint32_t v = 0;
  ResultCode r = s.printer().getRibbonType(&v);
  // The low 5 bits, then the rest: 69 prints as "5 2".
  if (r == rc::kSuccess) appendf(out, "%d %d\r\n", int(v & 0x1F), int(v >> 5));
  return r;
}

ResultCode getRibbonRemain(OcpSession& s, const Args&, std::string* out) {
  uint32_t v = 0;
  ResultCode r = s.printer().getRibbonRemain(&v);
  if (r == rc::kSuccess) appendf(out, "%d\r\n", int(v));
  return r;
}

ResultCode getTemperature(OcpSession& s, const Args&, std::string* out) {
  uint32_t first = 0, second = 0;
  ResultCode r = s.printer().getTemperature(&first, &second);
  // Only the first reading is printed; the second is fetched and not shown.
  if (r == rc::kSuccess) appendf(out, "%d\r\n", int(first));
  return r;
}

ResultCode lockPrinter(OcpSession& s, const Args& a, std::string*) {
  // The length is checked in bytes before widening.
  if (a[1].size() > kMaxLockPassword) return rc::kErrOcpArgument;
  return s.printer().lockPrinter2(widenText(a[1]).c_str());
}

ResultCode unlockPrinter(OcpSession& s, const Args& a, std::string*) {
  if (a[1].size() > kMaxLockPassword) return rc::kErrOcpArgument;
  std::u16string password = widenText(a[1]);
  // With exactly two arguments the printer is unlocked by password alone; otherwise a[2] is passed
  // as a number as well.
  if (a.size() == 2) return s.printer().unlockPrinter2(password.c_str());
  return s.printer().unlockPrinter3(password.c_str(), numberArg(a[2]));
}

ResultCode reboot(OcpSession& s, const Args&, std::string*) { return s.printer().reboot(); }

ResultCode setLcdText(OcpSession& s, const Args& a, std::string*) {
  if (a[2].size() > kMaxLcdText) return rc::kErrOcpArgument;
  // a[1] is passed as a number, and the text is widened only after its length is checked.
  return s.printer().setLcdText(kLcdMode, numberArg(a[1]), widenText(a[2]).c_str());
}

ResultCode sbsStart(OcpSession& s, const Args&, std::string*) { return s.printer().sbsStart(); }
ResultCode sbsEnd(OcpSession& s, const Args&, std::string*) { return s.printer().sbsEnd(); }

ResultCode cardIn(OcpSession& s, const Args&, std::string*) { return s.printer().cardIn(); }
ResultCode cardOut(OcpSession& s, const Args&, std::string*) { return s.printer().cardOut(); }
ResultCode cardOutBack(OcpSession& s, const Args&, std::string*) {
  return s.printer().cardOutBack();
}

ResultCode move(OcpSession& s, const Args& a, std::string*) {
  for (const Position& p : kPositions) {
    // The digit must match exactly, so "02" does not select 2.
    if (a[1] == p.digit || sameWord(a[1], p.shortWord) || sameWord(a[1], p.word))
      return s.printer().move(p.value);
  }
  // No position matched, so nothing moves.
  return rc::kErrOcpArgument;
}

ResultCode moveFromIn(OcpSession& s, const Args& a, std::string*) {
  // a[1] is passed on as a number without a range check here.
  return s.printer().moveFromIn(numberArg(a[1]));
}

ResultCode moveFromOut(OcpSession& s, const Args& a, std::string*) {
  return s.printer().moveFromOut(numberArg(a[1]));
}

ResultCode rotate(OcpSession& s, const Args&, std::string*) { return s.printer().rotate(); }
ResultCode icContact(OcpSession& s, const Args&, std::string*) { return s.printer().icContact(); }
ResultCode icDiscontact(OcpSession& s, const Args&, std::string*) {
  return s.printer().icDiscontact();
}

}  // namespace tavik::ocp
