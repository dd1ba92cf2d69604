// PrinterApi: print data, the spool-data and print-end waits, and the
// printer lock.
#include "printer/PrinterApi.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace tavik {

namespace {

// Pause between status polls in both waits, and the settle pause lockFrame allows before it reads
// the lock flag back.
constexpr int kPrintPollMs = 200;
constexpr int kSpoolPolls = 150;     // 30 s
constexpr int kPrintEndPolls = 300;  // 60 s
// Upper bound for the timed unlock: lockFrame clamps larger requests to it and negative ones to 0.
constexpr int kMaxUnlockSeconds = 3600;
constexpr char kLockSalt[] = "QOLBERVUNZ";

// The print-end wait's fault checks, in the order the printer's flags are
// tested.
struct Fault {
  uint32_t maskB;
  ResultCode code;
};
constexpr Fault kPrintFaults[] = {
    {status_b::kPrintFault, rc::kErrPrinting},
    {status_b::kRibbonSeekFault, rc::kErrSeekRibbon},
    {status_b::kRibbonWindFault, rc::kErrWindRibbon},
    {status_b::kRibbonEmpty, rc::kErrRibbonEmpty},
};

}  // namespace

// The status is read before anything is sent, so a dead link fails before any data goes out, and
// the SBS flag reflects the mode at the start of the job. With `wait`, success means spool data
// was seen and, outside SBS mode, that printing ended; a null buffer with length 0 sends nothing
// but still goes through the waits.
ResultCode PrinterApi::printData(const uint8_t* data, size_t length, bool wait) {
  PrinterStatus before;
  ResultCode r = getStatus(&before);
  if (r != rc::kSuccess) return r;
  if (data == nullptr && length > 0) return rc::kFail;
  // One port write per piece: other clients' frames may come between two.
  for (size_t done = 0; done < length;) {
    size_t piece = std::min(PrinterPort::kWritePiece, length - done);
    // A short write counts as failure; the port's write returns -1 only after it has dropped the
    // link itself.
    if (port_.write(data + done, piece) != static_cast<ssize_t>(piece)) return rc::kFail;
    done += piece;
  }
  if (!wait) return rc::kSuccess;
  r = waitSpoolData();
  if (r != rc::kSuccess) return r;
  // In SBS mode the page waits in the printer for the print command.
  if ((before.a & status_a::kSbsMode) != 0) return rc::kSuccess;
  return waitPrintEnd();
}

// Polls until spool data is reported, a data fault appears or the cover opens twice; the first
// poll comes one pause after the call, and success adds one more pause before returning.
ResultCode PrinterApi::waitSpoolData() {
  sleepMs(kPrintPollMs);
  CoverWatch cover;
  for (int poll = 0; poll < kSpoolPolls; ++poll) {
    PrinterStatus st;
    ResultCode r = getStatus(&st);
    if (r != rc::kSuccess) return r;
    if (cover.openTwice(st)) return rc::kErrCaseOpen;
    if ((st.b & status_b::kDataFault) != 0) return rc::kErrNoPrintData;
    if ((st.a & status_a::kSpoolDataPresent) != 0) {
      sleepMs(kPrintPollMs);
      return rc::kSuccess;
    }
    sleepMs(kPrintPollMs);
  }
  return rc::kErrTimeout;
}

ResultCode PrinterApi::waitPrintEnd() {
  sleepMs(kPrintPollMs);
  CoverWatch cover;
  for (int poll = 0; poll < kPrintEndPolls; ++poll) {
    PrinterStatus st;
    ResultCode r = getStatus(&st);
    if (r != rc::kSuccess) return r;
    if (cover.openTwice(st)) return rc::kErrCaseOpen;
    // Faults are tested in table order, so when several flags are set the first matching row's
    // code is returned.
    for (const Fault& f : kPrintFaults) {
      if ((st.b & f.maskB) != 0) return f.code;
    }
    // The pause comes before the idle test, so a successful return always follows the last status
    // read by one pause; the wait ends once neither SBS running nor printing is set.
    sleepMs(kPrintPollMs);
    if ((st.a & (status_a::kSbsRunning | status_a::kPrinting)) == 0) return rc::kSuccess;
  }
  return rc::kErrTimeout;
}

ResultCode PrinterApi::doPrint() {
  // Same action frame as doPrint2, but this one also waits for the print to end; doPrint2 returns
  // as soon as the frame is sent.
  ResultCode r = send({frame::kAction, 0x0B, 0x00});
  if (r != rc::kSuccess) return r;
  return waitPrintEnd();
}

ResultCode PrinterApi::doPrint2() { return send({frame::kAction, 0x0B, 0x00}); }

// Success here is judged by reading the lock flag back: the call returns kSuccess only when the
// flag matches `wantLocked`, so a rejected password shows up as kFail and not as a send error.
ResultCode PrinterApi::lockFrame(uint8_t code, const char16_t* password, bool timed, int seconds,
                                 bool wantLocked) {
  // Digest input: password (8 bytes), the ribbon count from the extended
  // status (2 bytes as they arrive), the fixed salt (10 bytes).
  uint8_t input[20] = {};
  std::string narrow = narrowText(password);
  // Passwords longer than 8 bytes after narrowing are cut to 8; shorter ones leave zero padding in
  // the input.
  std::memcpy(input, narrow.data(), std::min<size_t>(8, narrow.size()));
  std::vector<uint8_t> ext;
  ResultCode r = readExtended(&ext);
  if (r != rc::kSuccess) return r;
  // Bytes 10 and 11 of the extended status feed the digest, so a reply shorter than 12 bytes
  // cannot be used.
  if (ext.size() < 12) return rc::kErrCommunication;
  input[8] = ext[10];
  input[9] = ext[11];
  std::memcpy(input + 10, kLockSalt, 10);

  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(input, sizeof input, digest, &digestLength, EVP_md5(), nullptr) != 1 ||
      digestLength != 16) {
    return rc::kFail;
  }
  // Layout: byte 0 the group, byte 1 the code, byte 2 zero, bytes 3 to 18 the digest, and in timed
  // frames bytes 19 to 22 the seconds, least significant byte first.
  std::vector<uint8_t> frame(timed ? 23 : 19, 0);
  frame[0] = frame::kSetting;
  frame[1] = code;
  std::memcpy(frame.data() + 3, digest, 16);
  if (timed) {
    uint32_t s = static_cast<uint32_t>(std::clamp(seconds, 0, kMaxUnlockSeconds));
    // E.g. 5000 seconds clamps to 3600 = 0x0E10, giving bytes 10 0E 00 00; -5 becomes 0.
    for (int i = 0; i < 4; ++i) frame[19 + i] = static_cast<uint8_t>(s >> (8 * i));
  }
  r = send(frame, true);
  if (r != rc::kSuccess) return r;

  sleepMs(kPrintPollMs);
  PrinterStatus st;
  r = getStatus(&st);
  if (r != rc::kSuccess) return r;
  bool locked = (st.b & status_b::kLocked) != 0;
  return locked == wantLocked ? rc::kSuccess : rc::kFail;
}

ResultCode PrinterApi::lockPrinter2(const char16_t* password) {
  return lockFrame(0x19, password, false, 0, true);
}

ResultCode PrinterApi::unlockPrinter2(const char16_t* password) {
  return lockFrame(0x18, password, false, 0, false);
}

ResultCode PrinterApi::unlockPrinter3(const char16_t* password, int seconds) {
  return lockFrame(0x1A, password, true, seconds, false);
}

}  // namespace tavik
