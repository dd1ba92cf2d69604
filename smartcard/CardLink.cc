/*
 * Connects to smart cards through PC/SC for an encoder's contact or contactless reader. findReader
 * matches the USB device numbers on the ports a selector allows against the reader map's device
 * numbers to pick a reader name; connectOnce establishes a context, connects to that reader and
 * reads the card's ATR; powerOn retries it. The context, card handle and protocol live in one Pcsc
 * object shared by transmit, powerOff and releaseCard, so a power-on must come first and the last
 * one made is the card every later transmit uses. readerOptions reports the fitted readers in a
 * fixed record layout.
 */
#include "smartcard/CardLink.h"

#include <winscard.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "base/WireText.h"
#include "platform/Paths.h"
#include "platform/UsbDeviceList.h"
#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"

namespace tavik {

namespace {

// The reader map is read a line at a time into a buffer of this size; a
// longer line is read as several.
constexpr int kLineSize = 256;
// Buffer for SCardStatus's reader name; the name read back is not used further.
constexpr int kReaderNameSize = 256;

// Retry timings of one power-on attempt (milliseconds).
constexpr int kSearchRetryMs = 500;
// Contact cards get these waits; contactless connects try once for reader and context and retry
// the connect sooner.
constexpr int kContextRetryMs = 500;
constexpr int kContactConnectRetryMs = 500;
constexpr int kContactlessConnectRetryMs = 100;
constexpr int kAttempts = 3;
constexpr int kBetweenAttemptsMs = 500;  // slept twice
constexpr int kTransmitTries = 2;
constexpr int kTransmitRetryMs = 100;

constexpr DWORD kProtocolT0 = SCARD_PROTOCOL_T0;
constexpr DWORD kProtocolT1 = SCARD_PROTOCOL_T1;

// Closes a FILE* when it leaves scope.
struct FileCloser {
  // Used by File so the reader map is closed on every return path of findReader.
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The module path is mapped to the host through platform::hostPath, so in the simulator the map is
// read from the sysroot.
File openModuleFile(const char* modulePath) {
  return File(std::fopen(platform::hostPath(modulePath).c_str(), "r"));
}

// Only the port number is compared, not the hub the device hangs on; any other selector matches no
// port.
bool selectorAccepts(card::Selector selector, long port) {
  if (selector == card::Selector::kInternal) return port == 1 || port == 2;
  if (selector == card::Selector::kExternal) return port == 3;
  return false;
}

// The decimal number at `p` (leading blanks allowed); stops at the first
// non-digit, so it never leaves the zero-terminated line.
long readNumber(const char* p) {
  while (*p == ' ') ++p;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Digits beyond the cap are read but no longer added, so a long run of digits cannot overflow
    // the value.
    if (value < 100000000) value = value * 10 + (*p - '0');
  }
  return value;
}

// A reader-map line "NAME:...:DEVICE:LAST": the name and the number after
// the next-to-last ':'.
bool readerOf(const char* line, std::string* name, long* device) {
  // A line with fewer than two colons holds no device field and is skipped by findReader.
  const char* first = std::strchr(line, ':');
  const char* last = std::strrchr(line, ':');
  if (first == nullptr || first == last) return false;
  // With "DE-ABCM COMBI 00 00:usb:2a2b/0001:5:0", last is the colon before "0", before walks back
  // to the colon before "5", the name is "DE-ABCM COMBI 00 00" and the device is 5.
  const char* before = last - 1;
  while (*before != ':') --before;  // stops at `first` at the latest
  name->assign(line, size_t(first - line));
  *device = readNumber(before + 1);
  return true;
}

// Reader-name prefix for each encoder kind; any other kind gives null, which findReader reports as
// no reader.
const char* readerPrefix(card::EncoderKind kind) {
  if (kind == card::EncoderKind::kContact) return card::kContactReader;
  if (kind == card::EncoderKind::kContactless) return card::kContactlessReader;
  return nullptr;
}

}  // namespace

// The connection's PC/SC handles; context 0 means no connection.
struct CardLink::Pcsc {
  // Non-zero context is what connected(), transmit and powerOff test; handle and protocol are
  // meaningful only while it is set.
  SCARDCONTEXT context = 0;
  SCARDHANDLE handle = 0;
  DWORD protocol = 0;

  // Unpowers the card and releases the context; the release's result.
  LONG drop() {
    // The disconnect's result is ignored; the card is unpowered before the context goes so no
    // handle outlives it.
    SCardDisconnect(handle, SCARD_UNPOWER_CARD);
    LONG r = SCardReleaseContext(context);
    context = 0;
    handle = 0;
    protocol = 0;
    return r;
  }
};

CardLink::CardLink(Clock& clock) : clock_(clock), pcsc_(std::make_unique<Pcsc>()) {}

CardLink::~CardLink() { releaseCard(); }

bool CardLink::connected() const { return pcsc_->context != 0; }

// Returns kFound with the first map line whose prefix matches and whose device number is a
// candidate; the other codes say which step found nothing, and *name stays empty then.
int CardLink::findReader(card::EncoderKind kind, card::Selector selector, std::string* name) {
  name->clear();
  // The device numbers on the selector's ports, from the devices' "T:"
  // lines (a number that only a "P:" line names is nobody's).
  std::vector<platform::UsbDevice> devices;
  if (!platform::readUsbDevices(&devices)) return card::kNoDeviceList;
  std::vector<long> candidates;
  for (const platform::UsbDevice& d : devices) {
    if (d.number >= 0 && selectorAccepts(selector, d.port)) candidates.push_back(d.number);
  }
  if (candidates.empty()) return card::kNoDeviceOnPorts;

  // The device list is checked before the map, so a missing list is reported even when the map is
  // missing too.
  File map = openModuleFile(card::kReaderMap);
  if (!map) return card::kNoReaderMap;
  const char* prefix = readerPrefix(kind);
  if (prefix == nullptr) return card::kNoReader;
  const size_t prefixLength = std::strlen(prefix);
  char line[kLineSize];
  // Map lines are taken in file order, so the first matching reader wins when several are on the
  // selector's ports.
  while (std::fgets(line, sizeof line, map.get()) != nullptr) {
    if (std::strncmp(line, prefix, prefixLength) != 0) continue;
    std::string reader;
    long device = 0;
    if (!readerOf(line, &reader, &device)) continue;
    for (long c : candidates) {
      if (c == device) {
        *name = reader;
        return card::kFound;
      }
    }
  }
  return card::kNoReader;
}

// Any earlier connection is dropped first, so on every return at most the new connection is held:
// a failed context, connect or status step leaves no context.
ResultCode CardLink::connectOnce(bool contactless, card::Selector selector, uint8_t* atr,
                                 int* atrLength) {
  if (pcsc_->context != 0) pcsc_->drop();

  const card::EncoderKind kind =
      contactless ? card::EncoderKind::kContactless : card::EncoderKind::kContact;
  // A contact search is tried twice with a 500 ms wait after each miss, including the last;
  // contactless searches once without waiting.
  const int searchTries = contactless ? 1 : 2;
  std::string reader;
  bool found = false;
  for (int i = 0; i < searchTries && !found; ++i) {
    found = findReader(kind, selector, &reader) == card::kFound;
    if (!found && !contactless) clock_.sleepMs(kSearchRetryMs);
  }
  if (!found) return rc::kErrPcscListReaders;

  const int contextTries = contactless ? 1 : 2;
  LONG r = SCARD_F_UNKNOWN_ERROR;
  for (int i = 0; i < contextTries; ++i) {
    r = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc_->context);
    if (r == SCARD_S_SUCCESS) break;
    pcsc_->context = 0;
    if (!contactless) clock_.sleepMs(kContextRetryMs);
  }
  if (r != SCARD_S_SUCCESS) return rc::kErrPcscContext;

  const int connectRetryMs = contactless ? kContactlessConnectRetryMs : kContactConnectRetryMs;
  // Two connect tries, each followed on failure by the retry wait; a success is kept only with T=0
  // or T=1.
  for (int i = 0; i < 2; ++i) {
    pcsc_->protocol = 0;
    r = SCardConnect(pcsc_->context, reader.c_str(), SCARD_SHARE_SHARED, kProtocolT0 | kProtocolT1,
                     &pcsc_->handle, &pcsc_->protocol);
    if (r == SCARD_S_SUCCESS &&
        (pcsc_->protocol == kProtocolT0 || pcsc_->protocol == kProtocolT1))
      break;
    // A handle connected with a protocol we cannot use is let go before the
    // next try, so that no card handle is left behind.
    if (r == SCARD_S_SUCCESS && i == 0) SCardDisconnect(pcsc_->handle, SCARD_LEAVE_CARD);
    clock_.sleepMs(connectRetryMs);
  }
  if (r != SCARD_S_SUCCESS) {
    SCardReleaseContext(pcsc_->context);
    pcsc_->context = 0;
    return contactless ? rc::kErrContactlessConnect : rc::kErrPcscConnect;
  }

  char readerName[kReaderNameSize];
  DWORD readerLength = sizeof readerName;
  DWORD state = 0;
  DWORD protocol = 0;
  uint8_t answer[card::kMaxAtr];
  DWORD answerLength = sizeof answer;
  r = SCardStatus(pcsc_->handle, readerName, &readerLength, &state, &protocol, answer,
                  &answerLength);
  // The ATR is copied only when a card is present and its length fits kMaxAtr; otherwise the
  // connection is dropped and kErrPcscStatus returned.
  if (r == SCARD_S_SUCCESS && (state & SCARD_PRESENT) != 0 && answerLength > 0 &&
      answerLength <= sizeof answer) {
    std::memcpy(atr, answer, answerLength);
    *atrLength = int(answerLength);
    return rc::kSuccess;
  }
  pcsc_->drop();
  return rc::kErrPcscStatus;
}

ResultCode CardLink::powerOn(bool contactless, card::Selector selector, uint8_t* atr,
                             int* atrLength) {
  *atrLength = 0;
  ResultCode r = rc::kFail;
  // Up to three connect attempts with 1000 ms, two 500 ms sleeps, between them; the last attempt's
  // result is returned and *atrLength stays 0 unless one succeeds.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      clock_.sleepMs(kBetweenAttemptsMs);
      clock_.sleepMs(kBetweenAttemptsMs);
    }
    r = connectOnce(contactless, selector, atr, atrLength);
    if (r == rc::kSuccess) break;
  }
  return r;
}

ResultCode CardLink::icPowerOn(card::Selector selector, uint8_t* atr, int* atrLength) {
  return powerOn(false, selector, atr, atrLength);
}

ResultCode CardLink::rfPowerOn(card::Selector selector, uint8_t* atr, int* atrLength) {
  return powerOn(true, selector, atr, atrLength);
}

// *responseLength carries the buffer's capacity in and the bytes received out; it is 0 after any
// failure.
ResultCode CardLink::transmit(const uint8_t* apdu, int apduLength, uint8_t* response,
                              int* responseLength) {
  const int capacity = *responseLength;
  *responseLength = 0;
  if (pcsc_->context == 0) return rc::kErrPcscRelease;
  // The send header follows the protocol negotiated at connect: T=0's for T=0, T=1's for anything
  // else.
  const SCARD_IO_REQUEST* header =
      pcsc_->protocol == kProtocolT0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  if (apdu == nullptr || apduLength < 0 || response == nullptr || capacity < 0)
    return rc::kErrInvalidParameter;
  LONG r = SCARD_F_UNKNOWN_ERROR;
  // Two tries with a 100 ms wait after each failure; if both fail, the second PC/SC error code is
  // returned cast as a ResultCode.
  for (int i = 0; i < kTransmitTries; ++i) {
    DWORD received = DWORD(capacity);
    r = SCardTransmit(pcsc_->handle, header, apdu, DWORD(apduLength), nullptr, response,
                      &received);
    if (r == SCARD_S_SUCCESS) {
      *responseLength = int(received);
      return rc::kSuccess;
    }
    clock_.sleepMs(kTransmitRetryMs);
  }
  return ResultCode(uint32_t(r));
}

// The selector is ignored: the APDU goes to whichever card the last power-on connected.
ResultCode CardLink::icTransmit(card::Selector, const uint8_t* apdu, int apduLength, uint8_t* response,
                                int* responseLength) {
  return transmit(apdu, apduLength, response, responseLength);
}

ResultCode CardLink::rfTransmit(card::Selector, const uint8_t* apdu, int apduLength, uint8_t* response,
                                int* responseLength) {
  return transmit(apdu, apduLength, response, responseLength);
}

// Without a connection this reports kErrPcscRelease; otherwise success follows the context
// release, not the disconnect.
ResultCode CardLink::powerOff() {
  if (pcsc_->context == 0) return rc::kErrPcscRelease;
  return pcsc_->drop() == SCARD_S_SUCCESS ? rc::kSuccess : rc::kErrPcscDisconnect;
}

ResultCode CardLink::icPowerOff() { return powerOff(); }
ResultCode CardLink::rfPowerOff() { return powerOff(); }

// Unlike powerOff, succeeds with or without a connection, which lets the destructor call it
// unconditionally.
ResultCode CardLink::releaseCard() {
  if (pcsc_->context != 0) pcsc_->drop();
  return rc::kSuccess;
}

// Fills card::kOptionsSize bytes: a 32-bit flag, 1 when the printer reports dual-side and 0 when
// it does not or status fails, then four slots of kOptionsSlot bytes each.
ResultCode CardLink::readerOptions(PrinterApi& printer, uint8_t* record) {
  std::memset(record, 0, card::kOptionsSize);
  PrinterStatus status;
  uint32_t fitted = 0;
  if (printer.getStatus(&status) == rc::kSuccess && (status.a & status_a::kDualSide) != 0)
    fitted = 1;
  storeU32(record, fitted);

  using card::EncoderKind;
  using card::Selector;
  struct Slot {
    EncoderKind kind;
    Selector selector;
  };
  // Slot order in the record: contact internal, contact external, contactless internal,
  // contactless external.
  constexpr Slot kSlots[] = {{EncoderKind::kContact, Selector::kInternal},
                             {EncoderKind::kContact, Selector::kExternal},
                             {EncoderKind::kContactless, Selector::kInternal},
                             {EncoderKind::kContactless, Selector::kExternal}};
  uint8_t* slot = record + 4;
  for (const Slot& s : kSlots) {
    std::string name;
    if (findReader(s.kind, s.selector, &name) == card::kFound) {
      // The name is cut to kOptionsNameUnits bytes before widening and stored as 16-bit units; a
      // slot whose reader is not found stays all zero.
      std::u16string units = widenText(name.substr(0, card::kOptionsNameUnits));
      for (size_t u = 0; u < units.size(); ++u) storeU16(slot + 2 * u, units[u]);
    }
    slot += card::kOptionsSlot;
  }
  return rc::kSuccess;
}

}  // namespace tavik
