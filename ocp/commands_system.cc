// System commands: the device session, cleaning, the image and font store
// and the text encoding.
#include "ocp/OcpCommands.h"
#include "ocp/OcpFiles.h"
#include "ocp/OcpSession.h"
#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"

namespace tavik::ocp {
namespace {

// The cleaning is watched once a second for two minutes at most.
constexpr int kCleanPollMs = 1000;
constexpr int kCleanPolls = 120;

ResultCode remove(const char* dir, const std::string& name) {
  if (name == "*") return removeAllFiles(dir) ? rc::kSuccess : rc::kFail;
  // Nothing outside the store, and one file at a time.
  if (!isPlainFileName(name)) return rc::kErrOcpArgument;
  return removeFile(dir + name) ? rc::kSuccess : rc::kFail;
}

ResultCode upload(OcpSession& s, OcpSession::UploadMode mode, const std::string& name) {
  if (!isPlainFileName(name)) return rc::kErrOcpArgument;
  s.beginUpload(mode, name, {});
  return rc::kSuccess;
}

}  // namespace

ResultCode isOpenDevice(OcpSession& s, const Args&, std::string* out) {
  out->append(s.deviceOpen() || s.port().owner() != 0 ? "YES\r\n" : "NO\r\n");
  return rc::kSuccess;
}

ResultCode openDevice(OcpSession& s, const Args&, std::string*) {
  if (s.deviceOpen()) return rc::kErrOcpDeviceOpened;
  if (s.port().acquire(s.sessionNumber(), 0) != s.sessionNumber()) return rc::kErrDeviceUsedByOther;
  // A printer plugged in after start-up is identified now.
  s.port().ensureOpen();
  char id[PrinterPort::kPrinterIdSize] = {};
  s.port().printerId(id);
  id[sizeof id - 1] = '\0';
  s.setDeviceOpen(true, id);
  return rc::kSuccess;
}

ResultCode closeDevice(OcpSession& s, const Args&, std::string*) {
  if (s.settings().eject_on_close != 0) s.printer().ejectCardLeftInside();
  s.port().release(s.sessionNumber());
  s.setDeviceOpen(false);
  return rc::kSuccess;
}

ResultCode cleanPrinter(OcpSession& s, const Args&, std::string*) {
  PrinterStatus status;
  s.printer().getStatus(&status);
  // The printer cleans with its cover open and no card in the hopper.
  if ((status.a & status_a::kCoverOpen) == 0 || (status.a & status_a::kCardInHopper) != 0)
    return rc::kErrOcpCleaning;
  ResultCode r = s.printer().doCleaning();
  if (r != rc::kSuccess) return r;
  Clock& clock = s.port().clock();
  clock.sleepMs(kCleanPollMs);
  for (int i = 0; i < kCleanPolls; ++i) {
    if (s.printer().getStatus(&status) != rc::kSuccess || (status.a & status_a::kTestMode) == 0)
      return rc::kSuccess;
    clock.sleepMs(kCleanPollMs);
  }
  return rc::kFail;
}

ResultCode listImage(OcpSession&, const Args&, std::string* out) {
  appendListing(kImageDir, out);
  return rc::kSuccess;
}

ResultCode listFont(OcpSession&, const Args&, std::string* out) {
  appendListing(kFontDir, out);
  return rc::kSuccess;
}

ResultCode removeImage(OcpSession&, const Args& a, std::string*) { return remove(kImageDir, a[1]); }

ResultCode removeFont(OcpSession&, const Args& a, std::string*) { return remove(kFontDir, a[1]); }

ResultCode uploadImage(OcpSession& s, const Args& a, std::string*) {
  return upload(s, OcpSession::kUploadImage, a[1]);
}

ResultCode uploadFont(OcpSession& s, const Args& a, std::string*) {
  return upload(s, OcpSession::kUploadFont, a[1]);
}

ResultCode setEncoding(OcpSession& s, const Args& a, std::string*) {
  if (a[1].size() > kMaxNameLength) return rc::kErrOcpArgument;
  s.setEncoding(a[1]);
  return rc::kSuccess;
}

}  // namespace tavik::ocp
