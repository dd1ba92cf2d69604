/*
 * Simulates the card printer behind /dev/usblp0. The DeviceServer hands each open of the device to
 * PrinterDeviceModel, which returns a PrinterFile; the file forwards ioctl, read, write and poll
 * to the shared PrinterModel. Every exchange, failed ones included, goes through
 * VirtualPrinter::record into the transcript under transcriptMutex_, and nothing is written until
 * start() has opened that file. Unplugging bumps generation_, and each PrinterFile compares it
 * with the value it took at open, so files opened before an unplug stay dead. Fault injection
 * (counted I/O errors, short replies, delays, a seeded chaos chance) is shared by all files, and
 * control lines reach handlers through a verb table, with `set` going through applySettings.
 */
#include "sim/printer/VirtualPrinter.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/HexText.h"
#include "sim/ControlLine.h"
#include "printer/PrinterPort.h"

namespace tavik::sim {

namespace {

// The driver's requests with their size field cleared (PrinterPort.h).
constexpr uint32_t kIoctlDeviceId = PrinterPort::deviceIdRequest(0);
constexpr uint32_t kIoctlCommandWrite = PrinterPort::commandWriteRequest(0);
constexpr uint32_t kIoctlCommandRead = PrinterPort::commandReadRequest(0);
// Covers the size field of a request number, which starts at bit 16. Masking it out of a request
// leaves the kind, which is compared with the three constants above, and shifting the masked bits
// down by 16 gives the buffer size.
constexpr uint32_t kIoctlSizeMask = uint32_t(PrinterPort::kMaxRequestSize) << 16;
// Bounds what hex() writes per direction, so a large print write takes one short transcript line.
constexpr size_t kTranscriptBytes = 64;  // bytes shown per direction

// Writes at most 64 bytes as uppercase hex and notes the full size when it cuts. For example,
// n=100 gives 128 hex digits followed by "...(100 bytes)". An empty range gives "-" so the
// transcript fields never go blank.
std::string hex(const uint8_t* p, size_t n) {
  size_t shown = std::min(n, kTranscriptBytes);
  std::string s = hex::encode(p, shown, hex::Case::kUpper);
  if (n > shown) s += "...(" + std::to_string(n) + " bytes)";
  return s.empty() ? "-" : s;
}

// Short names of the printer's frames, for the transcript.
const char* frameName(const uint8_t* f, size_t n) {
  // Frames are matched on their first two bytes only; the bytes after those play no part in the
  // name.
  struct Name {
    uint8_t cls, code;
    const char* name;
  };
  static const Name kNames[] = {
      {0x00, 0x00, "status"}, {0x02, 0x00, "extended-status"},
      {0x40, 0x01, "card-in"}, {0x40, 0x02, "card-out"}, {0x40, 0x03, "card-out-back"},
      {0x40, 0x05, "move-print"}, {0x40, 0x06, "move-magnetic"}, {0x40, 0x07, "move-contact"},
      {0x40, 0x08, "move-contactless"}, {0x40, 0x09, "move-flipper"},
      {0x40, 0x0A, "move-device"}, {0x40, 0x0B, "print"}, {0x40, 0x0C, "sbs-start"},
      {0x40, 0x0D, "sbs-end"}, {0x40, 0x0F, "auto-rotator"}, {0x40, 0x12, "contact"},
      {0x40, 0x13, "discontact"}, {0x40, 0x14, "move-from-in"}, {0x40, 0x15, "move-from-out"},
      {0x40, 0x1A, "rotate-top"}, {0x40, 0x1B, "rotate-bottom"}, {0x40, 0x1C, "rotate"},
      {0x40, 0x1D, "test-mode"}, {0x40, 0x1E, "cleaning"}, {0x40, 0x20, "lcd-text"},
      {0x40, 0x21, "beep"}, {0x40, 0x30, "mag-read"}, {0x40, 0x31, "mag-get-buffer"},
      {0x40, 0x32, "mag-get-crypto-buffer"}, {0x40, 0x40, "mag-write"},
      {0x40, 0x41, "mag-set-buffer"}, {0x40, 0x42, "mag-set-crypto-buffer"},
      {0x40, 0x70, "run-test"}, {0x40, 0xF0, "clear-status"}, {0x40, 0xF1, "reboot"},
      {0x50, 0x01, "version"}, {0x50, 0x02, "serial"}, {0x50, 0x03, "parameters"},
      {0x50, 0x04, "head-serial"}, {0x50, 0x05, "password"}, {0x50, 0x06, "identification"},
      {0x50, 0x07, "pc-name"}, {0x50, 0x09, "mag-crypt-key"}, {0x50, 0x0A, "verify-password"},
      {0x50, 0x0B, "monitorings"}, {0x50, 0x0D, "ex-parameters"}, {0x50, 0x10, "temperature"},
      {0x50, 0x11, "user-issue-count"}, {0x50, 0x12, "factory-issue-count"},
      {0x50, 0x17, "user-password"}, {0x50, 0x18, "unlock"}, {0x50, 0x19, "lock"},
      {0x50, 0x1A, "timed-unlock"}, {0x50, 0x21, "data-bank-select"},
      {0x50, 0x22, "data-bank"}};
  // A frame of 0 or 1 bytes has no class and code pair to look up.
  if (n < 2) return "short";
  for (const auto& e : kNames) {
    if (e.cls == f[0] && e.code == f[1]) return e.name;
  }
  return "unknown";
}

// "%20"-style escapes in control-line values.
std::string unescape(const std::string& s) {
  // Decodes "%" followed by two hex digits into one byte, for example "a%20b" becomes "a b". A "%"
  // without two valid digits after it is kept as it stands, so "%zz" stays "%zz".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int high = hex::digitValue(s[i + 1]);
      const int low = hex::digitValue(s[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high << 4 | low);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Splits a flat JSON object ({"key":value,...}; values are numbers, true,
// false or strings without escapes) or "key=value key=value" into pairs.
// Returns false for text of neither form.
bool splitSettings(const std::string& text, std::vector<std::pair<std::string, std::string>>* out) {
  // A text of only blanks, or an empty one, is neither form. The first non-blank character decides
  // which form is parsed.
  size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) return false;
  if (text[i] != '{') {
    std::istringstream in(text);
    std::string item;
    // In this form each word is one pair, and its value is unescaped like control words. A word
    // with no "=" or with an empty key rejects the whole text.
    while (in >> item) {
      size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0) return false;
      out->emplace_back(item.substr(0, eq), unescape(item.substr(eq + 1)));
    }
    // Rejects a text that has no pair at all.
    return !out->empty();
  }
  ++i;
  // Blanks and commas are both skipped between items, so a missing or doubled comma is not an
  // error.
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
  };
  // Reads a quoted string up to the next quote, with no escape handling, and moves i past the
  // closing quote. It fails when i is not on a quote or the quote is never closed.
  auto quoted = [&](std::string* s) {
    if (i >= text.size() || text[i] != '"') return false;
    size_t end = text.find('"', i + 1);
    if (end == std::string::npos) return false;
    *s = text.substr(i + 1, end - i - 1);
    i = end + 1;
    return true;
  };
  // For example `{"hopper":3, "cover":"open"}` yields (hopper,3) and (cover,open). "{}" yields no
  // pairs but still succeeds.
  for (skip(); i < text.size() && text[i] != '}'; skip()) {
    std::string key, value;
    if (!quoted(&key)) return false;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '"') {
      if (!quoted(&value)) return false;
    } else {
      // A bare value runs up to the next comma or brace, with trailing blanks trimmed. Without
      // either character the object is unterminated.
      size_t end = text.find_first_of(",}", i);
      if (end == std::string::npos) return false;
      value = text.substr(i, end - i);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      i = end;
    }
    out->emplace_back(key, value);
  }
  // Success needs the closing brace. When it is missing, pairs already read may remain in *out;
  // applySettings then discards them.
  return i < text.size();
}

}  // namespace

// One open file of /dev/usblp0.
class PrinterFile : public OpenDevice {
 public:
  // generation is the printer's generation at open time. nonBlocking selects EAGAIN over a 0-byte
  // read when no reply is waiting.
  PrinterFile(VirtualPrinter& printer, uint32_t generation, bool nonBlocking)
      : printer_(printer), generation_(generation), nonBlocking_(nonBlocking) {}

  int64_t ioctl(uint32_t request, std::vector<uint8_t>* buffer, int* error) override;
  int64_t read(uint32_t maxBytes, std::vector<uint8_t>* out, int* error) override;
  int64_t write(const std::vector<uint8_t>& data, int* error) override;
  int64_t poll(uint32_t events, int32_t timeoutMs, int* error) override;

 private:
  // False with *error set when the printer is gone or a fault is injected.
  bool usable(int* error);

  VirtualPrinter& printer_;
  // Compared with the printer's generation_ on each request; after any unplug the two differ for
  // good.
  const uint32_t generation_;
  const bool nonBlocking_;
};

class PrinterDeviceModel : public DeviceModel {
 public:
  explicit PrinterDeviceModel(VirtualPrinter& printer) : printer_(printer) {}
  // The open is recorded either way, with the open flags as arg. An unplugged printer yields no
  // file and ENODEV.
  std::shared_ptr<OpenDevice> open(uint32_t flags, int* error) override {
    if (!printer_.plugged()) {
      *error = ENODEV;
      printer_.record("OPEN", flags, nullptr, 0, -1, ENODEV, nullptr, 0);
      return nullptr;
    }
    printer_.record("OPEN", flags, nullptr, 0, 0, 0, nullptr, 0);
    return std::make_shared<PrinterFile>(printer_, printer_.generation_.load(),
                                         (flags & O_NONBLOCK) != 0);
  }

 private:
  VirtualPrinter& printer_;
};

bool PrinterFile::usable(int* error) {
  // The delay comes first, so requests that then fail are slowed down as well.
  printer_.applyDelay();
  // After an unplug and a replug, plugged() is true again, but the generation differs, so the old
  // file still fails with ENODEV.
  if (!printer_.plugged() || printer_.generation_.load() != generation_) {
    *error = ENODEV;
    return false;
  }
  // Only requests that reach this point can use up a counted I/O error.
  if (printer_.takeIoError()) {
    *error = EIO;
    return false;
  }
  return true;
}

int64_t PrinterFile::ioctl(uint32_t request, std::vector<uint8_t>* buffer, int* error) {
  // The buffer is overwritten with the reply below, so the request bytes are copied first for the
  // transcript and the frame name.
  const std::vector<uint8_t> in = *buffer;
  int64_t result = -1;
  // For example, request 0x4003500E gives size 3 and, with the field cleared, the command-write
  // kind.
  const size_t size = (request & kIoctlSizeMask) >> 16;
  const uint32_t kind = request & ~kIoctlSizeMask;
  PrinterModel& model = printer_.model();
  const char* op = "IOCTL";
  // Checks run in order: the printer is gone or an error is injected, then an unknown kind
  // (ENOTTY), then a size that disagrees with the buffer or is zero (EINVAL).
  if (!usable(error)) {
    // result stays -1
  } else if (kind != kIoctlDeviceId && kind != kIoctlCommandWrite && kind != kIoctlCommandRead) {
    *error = ENOTTY;
  } else if (size != buffer->size() || size == 0) {
    *error = EINVAL;
  } else if (kind == kIoctlDeviceId) {
    op = "DEVICE_ID";
    std::string id = model.deviceId();
    // The length prefix counts itself, so the text gets 2 extra bytes. For example, a 10-character
    // ID with an 8-byte buffer stores 0, 12 and then the first 6 characters, and returns 8. Size
    // is at least 1 here, so byte 0 can always be written.
    size_t length = std::min(id.size() + 2, size);
    (*buffer)[0] = static_cast<uint8_t>((id.size() + 2) >> 8);
    if (size > 1) (*buffer)[1] = static_cast<uint8_t>(id.size() + 2);
    for (size_t i = 2; i < length; ++i) (*buffer)[i] = static_cast<uint8_t>(id[i - 2]);
    result = static_cast<int64_t>(length);
  } else if (kind == kIoctlCommandWrite) {
    op = "CMD_WRITE";
    // An unrecognised frame still counts as fully written; only the transcript op marks it.
    if (!model.commandWrite(buffer->data(), size)) op = "CMD_WRITE(unknown)";
    result = static_cast<int64_t>(size);
  } else {
    op = "CMD_READ";
    // Only the first 3 bytes of the buffer, or fewer, make up the request; the rest of the buffer
    // only bounds the reply.
    std::vector<uint8_t> reply = model.commandRead(buffer->data(), std::min<size_t>(size, 3));
    if (reply.empty()) op = "CMD_READ(unknown)";
    // An injected short reply drops the last byte, and the reply is then cut to the buffer size.
    if (!reply.empty() && printer_.takeShortReply()) reply.pop_back();
    size_t n = std::min(reply.size(), size);
    std::copy(reply.begin(), reply.begin() + static_cast<long>(n), buffer->begin());
    result = static_cast<int64_t>(n);
  }
  // Only command frames get a frame name; device ID requests are logged without one.
  const char* frame = nullptr;
  if (kind == kIoctlCommandWrite || kind == kIoctlCommandRead) {
    frame = frameName(in.data(), in.size());
  }
  // errno is logged only for failures, and out shows just the bytes the result covers.
  printer_.record(op, request, in.data(), in.size(), result, result < 0 ? *error : 0,
                  buffer->data(), result > 0 ? static_cast<size_t>(result) : 0, frame);
  return result;
}

int64_t PrinterFile::read(uint32_t maxBytes, std::vector<uint8_t>* out, int* error) {
  int64_t result = -1;
  // takeReply gets at most maxBytes of the model's pending answer.
  if (usable(error)) {
    *out = printer_.model().takeReply(maxBytes);
    // The printer answers at once: nothing to send is a read of 0 bytes
    // (EAGAIN only for a non-blocking file).
    if (out->empty() && nonBlocking_) {
      *error = EAGAIN;
    } else {
      result = static_cast<int64_t>(out->size());
    }
  }
  // On failure *out is left as the caller passed it in, so out= can show bytes from before the
  // call.
  printer_.record("READ", maxBytes, nullptr, 0, result, result < 0 ? *error : 0, out->data(),
                  out->size());
  return result;
}

int64_t PrinterFile::write(const std::vector<uint8_t>& data, int* error) {
  int64_t result = -1;
  if (usable(error)) {
    // The model decodes the data itself; a malformed image is still reported as fully written
    // here.
    printer_.model().printData(data.data(), data.size());
    result = static_cast<int64_t>(data.size());
  }
  printer_.record("WRITE", static_cast<uint32_t>(data.size()), data.data(), data.size(), result,
                  result < 0 ? *error : 0, nullptr, 0);
  return result;
}

// Checks every 5 ms until something is ready, the timeout passes, or the printer is gone or
// stopping. A negative timeout waits without limit, and 0 checks once. The result is the mask of
// ready events, 0 on timeout or -1 with ENODEV.
int64_t PrinterFile::poll(uint32_t events, int32_t timeoutMs, int* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int64_t result = 0;
  for (;;) {
    if (!printer_.plugged() || printer_.generation_.load() != generation_ ||
        printer_.stopping_.load()) {
      *error = ENODEV;
      result = -1;
      break;
    }
    // Writing never waits, so a POLLOUT request is ready on the first pass.
    uint32_t revents = events & POLLOUT;
    if ((events & POLLIN) && printer_.model().hasReply()) revents |= POLLIN;
    result = revents;
    if (revents != 0) break;
    // With timeoutMs 0 the deadline has already passed after the first check.
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  printer_.record("POLL", events, nullptr, 0, result, result < 0 ? *error : 0, nullptr, 0);
  return result;
}

// The device model holds a reference back to this printer, so it must not outlive it.
VirtualPrinter::VirtualPrinter(PrinterConfig config)
    : model_(std::make_unique<PrinterModel>(std::move(config))),
      deviceModel_(std::make_unique<PrinterDeviceModel>(*this)) {}

VirtualPrinter::~VirtualPrinter() { stop(); }

// Clears stopping_ so polls on files opened after a restart are not ended at once.
bool VirtualPrinter::start(const std::string& hostRoot) {
  stopping_ = false;
  std::error_code ec;
  // Errors from creating the directories are ignored; a missing directory shows up as a failed
  // server start or an unopened transcript.
  std::filesystem::create_directories(hostRoot + "/dev", ec);
  std::filesystem::create_directories(hostRoot + "/sim/printer/cards", ec);
  recordDir_ = hostRoot + "/sim/printer";
  model_->setRecordDir(recordDir_);
  {
    std::lock_guard<std::mutex> lock(transcriptMutex_);
    // Appends, so restarts add to one log. The start time is reset on each start, so times count
    // from the latest one.
    if (!transcript_) transcript_ = std::fopen((recordDir_ + "/transcript.log").c_str(), "a");
    started_ = std::chrono::steady_clock::now();
  }
  deviceServer_ = std::make_unique<DeviceServer>(hostRoot + "/dev/usblp0", *deviceModel_);
  controlServer_ = std::make_unique<ControlServer>(
      hostRoot + "/sim/printer.ctl", [this](const std::string& line) { return control(line); });
  // The control server is only started when the device socket is up.
  if (!deviceServer_->start()) return false;
  return controlServer_->start();
}

void VirtualPrinter::stop() {
  // Goes first so pending polls return before the servers are torn down.
  stopping_ = true;  // ends polls that wait without limit
  if (controlServer_) controlServer_->stop();
  if (deviceServer_) deviceServer_->stop();
  controlServer_.reset();
  deviceServer_.reset();
  model_->setRecordDir("");  // drains the card writer
  // The transcript closes last, so exchanges made while the servers stop are still recorded. Later
  // record() calls write nothing.
  std::lock_guard<std::mutex> lock(transcriptMutex_);
  if (transcript_) std::fclose(transcript_);
  transcript_ = nullptr;
}

void VirtualPrinter::plug() {
  plugged_ = true;
  record("PLUG", 0, nullptr, 0, 0, 0, nullptr, 0);
}

void VirtualPrinter::unplug() {
  // exchange bumps the generation only on a real plugged to unplugged change, so a second unplug
  // keeps it as it is, though it is still recorded.
  if (plugged_.exchange(false)) ++generation_;
  record("UNPLUG", 0, nullptr, 0, 0, 0, nullptr, 0);
}

// A percent of 0 or less returns false without drawing, so the generator's sequence only moves
// while chaos is on. Otherwise a draw mod 100 below the percent hits; with 25, draws ending in 0
// to 24 hit.
bool VirtualPrinter::chance() {
  std::lock_guard<std::mutex> lock(chaosMutex_);
  if (chaosPercent_ <= 0) return false;
  return static_cast<int>(chaos_() % 100) < chaosPercent_;
}

bool VirtualPrinter::takeIoError() {
  // A chaos hit leaves the counted errors for later requests.
  if (chance()) return true;
  int n = ioErrors_.load();
  // The compare-exchange loop takes one unit at a time and reloads n when another thread got there
  // first, so with ioErrors_ at 2 exactly two calls return true, even across files.
  while (n > 0) {
    if (ioErrors_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Same scheme as takeIoError, with the shortReplies_ counter.
bool VirtualPrinter::takeShortReply() {
  if (chance()) return true;
  int n = shortReplies_.load();
  while (n > 0) {
    if (shortReplies_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void VirtualPrinter::applyDelay() {
  int ms = delayMs_.load();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void VirtualPrinter::record(const char* op, uint32_t arg, const uint8_t* in, size_t inLen,
                            int64_t result, int error, const uint8_t* out, size_t outLen,
                            const char* frame) {
  std::lock_guard<std::mutex> lock(transcriptMutex_);
  // Before start() or after stop(), exchanges go unrecorded.
  if (!transcript_) return;
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::fprintf(transcript_, "%10.3f %-18s arg=0x%08X in=%s result=%lld errno=%d out=%s%s%s\n", t,
               op, arg, hex(in, inLen).c_str(), static_cast<long long>(result), error,
               hex(out, outLen).c_str(), frame ? " frame=" : "", frame ? frame : "");
  // Flushed per line so the log can be read while the printer runs.
  std::fflush(transcript_);
}

namespace {

// One control verb: its handler answers "OK ..." or "ERR ...", or "" when
// the words after the verb are not one of its forms.
struct ControlVerb {
  const char* verb;
  // Returns "OK ..." or "ERR ..."; "" means the arguments matched none of the verb's forms.
  std::string (*run)(VirtualPrinter& p, PrinterModel& m, const ControlLine& c);
};

constexpr int64_t kAny = INT64_MAX;

// number accepts any value, including negative ones, while count rejects values below 0.
bool number(const std::string& word, int64_t* n) { return parseNumber(word, INT64_MIN, kAny, n); }
bool count(const std::string& word, int64_t* n) { return parseNumber(word, 0, kAny, n); }
// Anything other than on, open or 1 counts as off, so "yes" turns the setting off.
bool onOff(const std::string& s) { return s == "on" || s == "open" || s == "1"; }

std::string loadCard(PrinterModel& m, const ControlLine& c) {
  CardRecord card;
  for (size_t i = 1; i < c.words.size(); ++i) {
    const std::string& item = c.words[i];
    // An item without "=" makes the whole word the key with an empty value, which is how a bare
    // "hico" is read.
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : unescape(item.substr(eq + 1));
    // An unknown key returns before m.loadCard, so a bad line loads no card.
    if (key == "t1") card.tracks[0] = value;
    else if (key == "t2") card.tracks[1] = value;
    else if (key == "t3") card.tracks[2] = value;
    else if (key == "jis") card.tracks[3] = value;
    else if (key == "hico") card.highCoercivity = true;
    else return "ERR unknown item " + key;
  }
  m.loadCard(card);
  return "OK";
}

std::string placeCard(PrinterModel& m, const std::string& where) {
  static const std::pair<const char*, CardPosition> kPlaces[] = {
      {"none", CardPosition::kNone},         {"in", CardPosition::kIn},
      {"print", CardPosition::kPrint},       {"magnetic", CardPosition::kMagnetic},
      {"contact", CardPosition::kContact},   {"contactless", CardPosition::kContactless},
      {"flipper", CardPosition::kFlipper},   {"device", CardPosition::kDevice}};
  for (const auto& [name, pos] : kPlaces) {
    if (where == name) {
      m.placeCard(pos);
      return "OK";
    }
  }
  return "ERR unknown position";
}

std::string timeScale(PrinterModel& m, const std::string& word) {
  double scale = 0;
  try {
    // Text that stod cannot read leaves scale at 0, which the check below rejects, as it does for
    // negative values and NaN.
    scale = std::stod(word);
  } catch (...) {
  }
  if (!(scale > 0)) return "ERR bad time scale";
  m.setTimeScale(scale);
  return "OK";
}

std::string ok() { return "OK"; }

}  // namespace

// Parses the line once and runs the first verb that matches. An empty answer from a handler, like
// a verb not in the table, becomes "ERR unknown command".
std::string VirtualPrinter::control(const std::string& line) {
  using P = VirtualPrinter;
  using M = PrinterModel;
  using C = ControlLine;
  // The words after the verb: a, b.
  static const ControlVerb kVerbs[] = {
      {"plug", [](P& p, M&, const C&) { p.plug(); return ok(); }},
      {"unplug", [](P& p, M&, const C&) { p.unplug(); return ok(); }},
      {"state", [](P& p, M& m, const C&) {
         std::string s = m.stateJson();
         // Puts the plugged field just before the final character of the model's JSON. For example
         // {"a":1} becomes {"a":1,"plugged":true}.
         s.insert(s.size() - 1, std::string(",\"plugged\":") + (p.plugged() ? "true" : "false"));
         return "OK " + s;
       }},
      {"card", [](P&, M& m, const C&) { return "OK " + m.cardJson(); }},
      {"last", [](P&, M& m, const C&) { return "OK " + m.lastPrintedJson(); }},
      {"hopper", [](P&, M& m, const C& c) {
         int64_t n = 0;
         if (!number(c.word(1), &n)) return std::string();
         m.setHopper(static_cast<int>(n));
         return ok();
       }},
      {"load", [](P&, M& m, const C& c) { return loadCard(m, c); }},
      {"cover", [](P&, M& m, const C& c) {
         const std::string& a = c.word(1);
         if (a != "open" && a != "closed" && a != "close") return std::string();
         m.setCoverOpen(a == "open");
         return ok();
       }},
      {"ribbon", [](P&, M& m, const C& c) {
         const std::string& a = c.word(1);
         if (a == "empty" || a == "full") {
           m.setRibbonEmpty(a == "empty");
           return ok();
         }
         // Without a type word, type stays -1, the same value applySettings passes for
         // ribbonRemaining.
         int64_t n = 0, type = -1;
         if (!number(a, &n)) return std::string();
         if (!c.word(2).empty() && !number(c.word(2), &type)) return std::string("ERR bad ribbon type");
         m.setRibbon(static_cast<int>(n), static_cast<int>(type));
         return ok();
       }},
      {"busy", [](P&, M& m, const C& c) {
         const std::string& a = c.word(1);
         int64_t n = 0;
         // on and off latch the busy bit, while a number sets it for that many printer ms.
         if (a == "on" || a == "off") m.setBusyLatched(a == "on");
         else if (number(a, &n)) m.setBusy(static_cast<int>(n));
         else return std::string();
         return ok();
       }},
      {"fault", [](P&, M& m, const C& c) {
         int64_t n = 0;
         if (!number(c.word(1), &n)) return std::string();
         m.injectFault(static_cast<uint32_t>(n));
         return ok();
       }},
      {"failnext", [](P&, M& m, const C& c) {
         int64_t n = 0;
         if (!number(c.word(1), &n)) return std::string();
         m.failNextAction(static_cast<uint32_t>(n));
         return ok();
       }},
      {"clear", [](P&, M& m, const C&) { m.clearStatus(); return ok(); }},
      {"lock", [](P&, M& m, const C&) { m.setLocked(true); return ok(); }},
      {"unlock", [](P&, M& m, const C&) { m.setLocked(false); return ok(); }},
      {"password", [](P&, M& m, const C& c) { m.setPassword(unescape(c.word(1))); return ok(); }},
      {"sbs", [](P&, M& m, const C& c) {
         if (c.word(1).empty()) return std::string();
         m.setSbs(onOff(c.word(1)));
         return ok();
       }},
      {"view", [](P&, M& m, const C& c) {
         const std::string& a = c.word(1);
         if (a != "landscape" && a != "portrait") return std::string();
         m.setLandscapeView(a == "landscape");
         return ok();
       }},
      {"testmode", [](P&, M& m, const C& c) {
         if (c.word(1).empty()) return std::string();
         m.setTestMode(onOff(c.word(1)));
         return ok();
       }},
      {"place", [](P&, M& m, const C& c) { return placeCard(m, c.word(1)); }},
      {"timescale", [](P&, M& m, const C& c) { return timeScale(m, c.word(1)); }},
      {"set", [](P& p, M&, const C& c) { return p.applySettings(c.rest); }},
      {"ioerror", [](P& p, M&, const C& c) {
         int64_t n = 0;
         if (!count(c.word(1), &n)) return std::string();
         p.ioErrors_ = static_cast<int>(n);
         return ok();
       }},
      {"chaos", [](P& p, M&, const C& c) {
         int64_t seed = 0, percent = 0;
         if (!count(c.word(1), &seed)) return std::string();
         if (!parseNumber(c.word(2), 0, 100, &percent)) return std::string("ERR bad percentage");
         // The seed and percent change together under the lock that chance() takes, so no draw
         // sees one without the other.
         std::lock_guard<std::mutex> lock(p.chaosMutex_);
         p.chaos_.seed(static_cast<uint32_t>(seed));
         p.chaosPercent_ = static_cast<int>(percent);
         return ok();
       }},
      {"short", [](P& p, M&, const C& c) {
         int64_t n = 0;
         if (!count(c.word(1), &n)) return std::string();
         p.shortReplies_ = static_cast<int>(n);
         return ok();
       }},
      {"delay", [](P& p, M&, const C& c) {
         int64_t n = 0;
         if (!count(c.word(1), &n)) return std::string();
         // Limits one request's wait to 60000 ms.
         p.delayMs_ = static_cast<int>(std::min<int64_t>(n, 60000));
         return ok();
       }},
  };
  const ControlLine c = parseControlLine(line);
  for (const ControlVerb& v : kVerbs) {
    if (c.verb() != v.verb) continue;
    std::string answer = v.run(*this, *model_, c);
    return answer.empty() ? "ERR unknown command" : answer;
  }
  return "ERR unknown command";
}

}  // namespace tavik::sim

namespace tavik::sim {

// Parses both forms of `set`. One pass checks every key and value and a second one applies them;
// for example "hopper=3 cover=ajar" returns "ERR bad value for cover" and leaves the hopper
// unchanged.
std::string VirtualPrinter::applySettings(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!splitSettings(text, &pairs)) return "ERR expected {\"key\":value,...} or key=value ...";
  // Checked first, applied after: a bad line changes nothing.
  for (const auto& [key, value] : pairs) {
    int64_t n = 0;
    bool number = parseNumber(value, INT64_MIN, INT64_MAX, &n);
    bool flag = value == "true" || value == "false" || value == "on" || value == "off";
    // Counts and the ribbon type must be whole numbers of 0 or more.
    if (key == "hopper" || key == "ribbonRemaining" || key == "ribbonType") {
      if (!number || n < 0) return "ERR bad value for " + key;
    } else if (key == "sbs" || key == "testMode" || key == "locked" || key == "ribbonEmpty" ||
               key == "plugged") {
      if (!flag) return "ERR bad value for " + key;
    } else if (key == "cover") {
      if (value != "open" && value != "closed") return "ERR bad value for cover";
    } else if (key == "timeScale") {
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      // The whole value must parse as a number greater than 0, so "0.5x" and "0" are both
      // rejected.
      if (end == value.c_str() || *end != '\0' || !(v > 0)) return "ERR bad value for timeScale";
    } else if (key != "password") {
      return "ERR unknown setting " + key;
    }
  }
  PrinterModel& m = *model_;
  // Pairs are applied in order, so a repeated key keeps its last value. plugged goes through
  // plug() and unplug(), which bumps the generation and is recorded like the control verbs.
  for (const auto& [key, value] : pairs) {
    int64_t n = 0;
    parseNumber(value, INT64_MIN, INT64_MAX, &n);
    // Only true and on switch a flag on; the check pass has already limited flags to true, false,
    // on and off.
    bool on = value == "true" || value == "on";
    if (key == "hopper") m.setHopper(static_cast<int>(n));
    else if (key == "ribbonRemaining") m.setRibbon(static_cast<int>(n), -1);
    else if (key == "ribbonType") m.setRibbonType(static_cast<int>(n));
    else if (key == "sbs") m.setSbs(on);
    else if (key == "testMode") m.setTestMode(on);
    else if (key == "locked") m.setLocked(on);
    else if (key == "ribbonEmpty") m.setRibbonEmpty(on);
    else if (key == "plugged") on ? plug() : unplug();
    else if (key == "cover") m.setCoverOpen(value == "open");
    else if (key == "timeScale") m.setTimeScale(std::strtod(value.c_str(), nullptr));
    else if (key == "password") m.setPassword(value);
  }
  return "OK";
}

}  // namespace tavik::sim
