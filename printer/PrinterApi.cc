// PrinterApi: frame helpers, status and identity queries, setting commands,
// actions without card movement and the status waits.
#include "printer/PrinterApi.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace tavik {

namespace {

// Reply room for the status, extended status and temperature requests; each caller reads only the
// few leading bytes it checks for.
constexpr size_t kStatusCapacity = 32;
// Reply room for the raw setting queries passed through by rawQuery.
constexpr size_t kRawCapacity = 1024;
// Reply room for the version and serial texts; the text ends at the first zero byte inside it.
constexpr size_t kTextCapacity = 256;
// Width of the short text field used by passwords, the device id and the text beside data in
// setting frames.
constexpr size_t kShortText = 8;
// Width of the long text field used by the serial number frames.
constexpr size_t kLongText = 16;
// Every status wait sleeps this long before each poll and once more after its condition is met.
constexpr int kPollMs = 100;
constexpr int kDefaultBusyLimitMs = 1000;
// Upper bound on polls in waitMotion; at 100 ms a poll this gives at least ten seconds of sleeping
// before the timeout.
constexpr int kMotionPolls = 100;

// Fills `field` bytes at `offset` (already zero) from a 16-bit text: low
// bytes, cut at the field's size; the zero after it comes from the clearing.
void putText(std::vector<uint8_t>* frame, size_t offset, size_t field, const char16_t* text) {
  std::string narrow = narrowText(text);
  // A text as long as the field or longer fills it completely with no terminator, so a 10-unit
  // text in an 8-byte field sends its first 8 bytes only.
  std::copy_n(narrow.begin(), std::min(field, narrow.size()), frame->begin() + offset);
}

// Returns a zero-filled frame of `total` bytes (at least 3) with the three command bytes in front;
// the zeros are the padding and terminators that putText relies on.
std::vector<uint8_t> head(uint8_t c0, uint8_t c1, uint8_t c2, size_t total) {
  std::vector<uint8_t> frame(total, 0);
  frame[0] = c0;
  frame[1] = c1;
  frame[2] = c2;
  return frame;
}

}  // namespace

PrinterApi::PrinterApi(PrinterPort& port) : port_(port) {}

ResultCode PrinterApi::send(const std::vector<uint8_t>& frame, bool needPositive) {
  // An oversized frame is refused before anything is written.
  if (frame.size() > PrinterPort::kMaxRequestSize) return rc::kErrInvalidParameter;
  int result = port_.commandWrite(frame.data(), frame.size());
  // A negative write result is a failure; a zero result fails only for callers that ask for a
  // positive count, which the all-tracks magnetic write does.
  if (result < 0 || (needPositive && result == 0)) return rc::kErrCommunication;
  return rc::kSuccess;
}

ResultCode PrinterApi::request(uint8_t c0, uint8_t c1, uint8_t c2, size_t capacity,
                               std::vector<uint8_t>* reply) {
  // The buffer never shrinks below 3 bytes, even for a smaller requested capacity.
  std::vector<uint8_t> buffer(std::max<size_t>(capacity, 3), 0);
  const uint8_t frame[3] = {c0, c1, c2};
  int n = port_.commandRead(frame, sizeof frame, buffer.data(), buffer.size());
  if (n < 0) return rc::kErrCommunication;
  // An empty reply is still a success here; each caller decides whether zero bytes are acceptable.
  // The count is clamped so that a larger value from the port cannot grow the vector.
  buffer.resize(std::min(static_cast<size_t>(n), buffer.size()));
  *reply = std::move(buffer);
  return rc::kSuccess;
}

// ---- status and identity queries ----

ResultCode PrinterApi::getStatus(PrinterStatus* status) {
  uint8_t raw[8];
  // The byte form already refuses replies shorter than 8 bytes, so both words are always backed by
  // received bytes.
  ResultCode r = getStatus(raw);
  if (r != rc::kSuccess) return r;
  if (status != nullptr) {
    // Word A comes from bytes 0 to 3 and word B from bytes 4 to 7; a null `status` still performs
    // the query and reports its result.
    status->a = loadU32(raw);
    status->b = loadU32(raw + 4);
  }
  return rc::kSuccess;
}

ResultCode PrinterApi::getStatus(uint8_t out[8]) {
  std::vector<uint8_t> reply;
  ResultCode r = request(frame::kStatus, 0x00, 0x00, kStatusCapacity, &reply);
  if (r != rc::kSuccess) return r;
  // Fewer than the two words would hand out bytes the printer never sent.
  if (reply.size() < 8) return rc::kErrCommunication;
  // Only the first 8 bytes of a reply of up to 32 are handed out.
  if (out != nullptr) std::memcpy(out, reply.data(), 8);
  return rc::kSuccess;
}

ResultCode PrinterApi::readExtended(std::vector<uint8_t>* reply) {
  return request(frame::kExtendedStatus, 0x00, 0x00, kStatusCapacity, reply);
}

ResultCode PrinterApi::getStatus2(std::vector<uint8_t>* reply) {
  std::vector<uint8_t> ext;
  ResultCode r = readExtended(&ext);
  if (r != rc::kSuccess) return r;
  // Any non-empty length is accepted, so callers must check the size before indexing.
  if (ext.empty()) return rc::kErrCommunication;
  if (reply != nullptr) *reply = std::move(ext);
  return rc::kSuccess;
}

ResultCode PrinterApi::getRibbonType(uint32_t* type) {
  std::vector<uint8_t> ext;
  ResultCode r = readExtended(&ext);
  if (r != rc::kSuccess) return r;
  // Byte 8 must be present, which needs at least 9 bytes.
  if (ext.size() < 9) return rc::kErrCommunication;
  if (type != nullptr) *type = ext[8];
  return rc::kSuccess;
}

ResultCode PrinterApi::getRibbonRemain(uint32_t* remain) {
  std::vector<uint8_t> ext;
  ResultCode r = readExtended(&ext);
  if (r != rc::kSuccess) return r;
  // loadU16 reads bytes 10 and 11, so 12 bytes are required.
  if (ext.size() < 12) return rc::kErrCommunication;
  if (remain != nullptr) *remain = loadU16(ext.data() + 10);
  return rc::kSuccess;
}

ResultCode PrinterApi::getTemperature(uint32_t* first, uint32_t* second) {
  std::vector<uint8_t> reply;
  ResultCode r = request(frame::kSetting, 0x10, 0x00, kStatusCapacity, &reply);
  if (r != rc::kSuccess) return r;
  // At least 4 bytes are needed: the first value comes from bytes 0 and 1, the second from bytes 2
  // and 3.
  if (reply.size() <= 3) return rc::kErrCommunication;
  if (first != nullptr) *first = loadU16(reply.data());
  if (second != nullptr) *second = loadU16(reply.data() + 2);
  return rc::kSuccess;
}

ResultCode PrinterApi::rawQuery(uint8_t code, bool allowEmpty, std::vector<uint8_t>* reply) {
  std::vector<uint8_t> got;
  ResultCode r = request(frame::kSetting, code, 0x00, kRawCapacity, &got);
  if (r != rc::kSuccess) return r;
  // `allowEmpty` separates getDevParam, which fails on an empty reply, from the other raw queries,
  // which return it as is.
  if (!allowEmpty && got.empty()) return rc::kErrCommunication;
  if (reply != nullptr) *reply = std::move(got);
  return rc::kSuccess;
}

ResultCode PrinterApi::getDevParam(std::vector<uint8_t>* reply) { return rawQuery(0x03, false, reply); }
ResultCode PrinterApi::getDevExParam(std::vector<uint8_t>* reply) { return rawQuery(0x0D, true, reply); }
ResultCode PrinterApi::getMonitorings(std::vector<uint8_t>* reply) { return rawQuery(0x0B, true, reply); }
ResultCode PrinterApi::getUserIssueCount(std::vector<uint8_t>* reply) { return rawQuery(0x11, true, reply); }
ResultCode PrinterApi::getFactIssueCount(std::vector<uint8_t>* reply) { return rawQuery(0x12, true, reply); }

ResultCode PrinterApi::textQuery(uint8_t code, std::u16string* text, int* length) {
  std::vector<uint8_t> reply;
  ResultCode r = request(frame::kSetting, code, 0x00, kTextCapacity, &reply);
  if (r != rc::kSuccess) return r;
  // Without a zero byte the whole reply is taken as text.
  auto end = std::find(reply.begin(), reply.end(), 0);
  if (text != nullptr) {
    *text = widenText(std::string_view(reinterpret_cast<const char*>(reply.data()),
                                       static_cast<size_t>(end - reply.begin())));
  }
  // `length` is the whole reply size and includes the bytes after the zero: a 7-byte reply "V1.0"
  // plus three zeros yields the text "V1.0" with length 7.
  if (length != nullptr) *length = static_cast<int>(reply.size());
  return rc::kSuccess;
}

ResultCode PrinterApi::getVersion(std::u16string* text, int* length) { return textQuery(0x01, text, length); }
ResultCode PrinterApi::getSerial(std::u16string* text, int* length) { return textQuery(0x02, text, length); }
ResultCode PrinterApi::getHeadSerial(std::u16string* text, int* length) { return textQuery(0x04, text, length); }

ResultCode PrinterApi::usbGetCommand(const uint8_t* frame, int requestLength, int capacity,
                                     std::vector<uint8_t>* reply) {
  // The length check comes before the capacity check, so a wrong request length is reported as
  // kFail even when the capacity is also too small.
  if (frame == nullptr || requestLength != 3) return rc::kFail;
  if (capacity < 3) return rc::kErrInvalidParameter;
  std::vector<uint8_t> got;
  ResultCode r = request(frame[0], frame[1], frame[2], static_cast<size_t>(capacity), &got);
  if (r != rc::kSuccess) return r;
  if (reply != nullptr) *reply = std::move(got);
  return rc::kSuccess;
}

// ---- setting commands ----

ResultCode PrinterApi::dataAndText(uint8_t code, const char16_t* text, const uint8_t* data,
                                   int length, bool textFirst) {
  if (data == nullptr || length < 1) return rc::kFail;
  size_t n = static_cast<size_t>(length);
  // The size is checked before the frame is built; `n` comes from a positive int, so the sum
  // cannot wrap.
  if (n + 3 + kShortText > PrinterPort::kMaxRequestSize) return rc::kErrInvalidParameter;
  std::vector<uint8_t> frame = head(frame::kSetting, code, 0x00, n + 3 + kShortText);
  // Layout with the text first is head, 8-byte text, data; otherwise head, data, text. For n = 4
  // without textFirst, the data fills bytes 3 to 6 and the text bytes 7 to 14, 15 bytes in all.
  size_t dataAt = textFirst ? 3 + kShortText : 3;
  size_t textAt = textFirst ? 3 : 3 + n;
  std::memcpy(frame.data() + dataAt, data, n);
  putText(&frame, textAt, kShortText, text);
  return send(frame);
}

ResultCode PrinterApi::twoTexts(uint8_t code, const char16_t* first, const char16_t* second) {
  // A 19-byte frame with the first text at bytes 3 to 10 and the second at bytes 11 to 18.
  std::vector<uint8_t> frame = head(frame::kSetting, code, 0x00, 3 + 2 * kShortText);
  putText(&frame, 3, kShortText, first);
  putText(&frame, 3 + kShortText, kShortText, second);
  return send(frame);
}

ResultCode PrinterApi::setDevParam(const char16_t* text, const uint8_t* data, int length) {
  // Device parameters and extended parameters put the data before the text in the frame; the PC
  // name and both issue counts put the text first.
  return dataAndText(0x03, text, data, length, false);
}
ResultCode PrinterApi::setDevExParam(const char16_t* text, const uint8_t* data, int length) {
  return dataAndText(0x0D, text, data, length, false);
}
ResultCode PrinterApi::setPcName(const char16_t* name, const uint8_t* data, int length) {
  return dataAndText(0x07, name, data, length, true);
}
ResultCode PrinterApi::setUserIssueCount(const char16_t* text, const uint8_t* data, int length) {
  return dataAndText(0x11, text, data, length, true);
}
ResultCode PrinterApi::setFactIssueCount(const char16_t* text, const uint8_t* data, int length) {
  return dataAndText(0x12, text, data, length, true);
}

ResultCode PrinterApi::setSerial(const char16_t* serial) {
  // A 19-byte frame; code 0x02 is the same code getSerial uses for reading.
  std::vector<uint8_t> frame = head(frame::kSetting, 0x02, 0x00, 3 + kLongText);
  putText(&frame, 3, kLongText, serial);
  return send(frame);
}

ResultCode PrinterApi::setHeadSerial(const char16_t* serial) {
  std::vector<uint8_t> frame = head(frame::kSetting, 0x04, 0x00, 3 + kLongText);
  putText(&frame, 3, kLongText, serial);
  return send(frame);
}

ResultCode PrinterApi::setPassword(const char16_t* first, const char16_t* second) {
  return twoTexts(0x05, first, second);
}
ResultCode PrinterApi::setUserPassword(const char16_t* first, const char16_t* second) {
  return twoTexts(0x17, first, second);
}
ResultCode PrinterApi::setDeviceId(const char16_t* first, const char16_t* second) {
  // The arguments are swapped, so `second` lands at byte 3 and `first` at byte 11.
  return twoTexts(0x06, second, first);
}

ResultCode PrinterApi::verifyPassword(const char16_t* password) {
  std::vector<uint8_t> frame = head(frame::kSetting, 0x0A, 0x00, 3 + kShortText);
  putText(&frame, 3, kShortText, password);
  return send(frame);
}

ResultCode PrinterApi::setMagCryptKey(const char16_t* text, const uint8_t* key, int length) {
  if (key == nullptr || length < 1) return rc::kFail;
  // A 27-byte frame: head, text in bytes 3 to 10, key in bytes 11 to 26.
  std::vector<uint8_t> frame = head(frame::kSetting, 0x09, 0x00, 3 + kShortText + 16);
  putText(&frame, 3, kShortText, text);
  // At most 16 bytes are copied; a shorter key leaves the remaining bytes zero.
  std::memcpy(frame.data() + 3 + kShortText, key, std::min(length, 16));
  return send(frame);
}

ResultCode PrinterApi::usbSetCommand(const uint8_t* frame, int length) {
  if (frame == nullptr || length < 3) return rc::kFail;
  // The driver's request carries at most 0x3FFF bytes: a longer frame
  // cannot be sent, which is a failed write.
  if (size_t(length) > PrinterPort::kMaxRequestSize) return rc::kErrCommunication;
  // send performs its own size check, but the check above has already returned for any frame it
  // would refuse.
  return send(std::vector<uint8_t>(frame, frame + length));
}

// ---- actions without card movement ----

ResultCode PrinterApi::beep() { return send(head(frame::kAction, 0x21, 0x00, 3)); }
ResultCode PrinterApi::reboot() { return send(head(frame::kAction, 0xF1, 0x00, 3)); }
// Clearing the status is the same frame and busy wait as the prepare step.
ResultCode PrinterApi::clearStatus() { return prepare(); }
ResultCode PrinterApi::sbsStart() { return send(head(frame::kAction, 0x0C, 0x00, 3)); }
ResultCode PrinterApi::sbsEnd() { return send(head(frame::kAction, 0x0D, 0x00, 3)); }

ResultCode PrinterApi::toggleTestMode() {
  // The busy wait makes the call return only after the printer has finished switching.
  ResultCode r = send(head(frame::kAction, 0x1D, 0x00, 3));
  if (r != rc::kSuccess) return r;
  return waitNotBusy(kDefaultBusyLimitMs);
}

ResultCode PrinterApi::autoRotatorSet() {
  ResultCode r = prepare();
  if (r != rc::kSuccess) return r;
  r = send(head(frame::kAction, 0x0F, 0x00, 3));
  if (r != rc::kSuccess) return r;
  // Polling starts only after half a second, and then up to 10 s are allowed.
  sleepMs(500);
  return waitNotBusy(10000);
}

ResultCode PrinterApi::setLcdText(int mode, int line, const char16_t* text) {
  // A zero mode or line is allowed; only negative values and a null text are refused.
  if (mode < 0 || line < 0 || text == nullptr) return rc::kErrInvalidParameter;
  std::string narrow = narrowText(text);
  size_t width = mode == 1 ? 21 : 16;
  // Text is padded but never cut, so mode 0 with "HELLO" sends 5 characters plus 11 blanks and a
  // 21-byte frame; a long text is limited only by send's size check.
  if (narrow.size() < width) narrow.append(width - narrow.size(), ' ');
  std::vector<uint8_t> frame = head(frame::kAction, 0x20, 0x00, 3);
  // Mode and line are sent as one byte each, so only their low byte reaches the printer.
  frame.push_back(static_cast<uint8_t>(mode));
  frame.push_back(static_cast<uint8_t>(line));
  frame.insert(frame.end(), narrow.begin(), narrow.end());
  ResultCode r = send(frame);
  if (r != rc::kSuccess) return r;
  return waitNotBusy(kDefaultBusyLimitMs);
}

ResultCode PrinterApi::toggleRunTest(int type, const uint32_t values[5]) {
  int count = 0;
  switch (type) {
    case 2:
    case 5:
      count = 1;
      break;
    case 4:
      count = 2;
      break;
    case 7:
    case 8:
    case 9:
      count = 5;
      break;
    default:
      break;
  }
  // The test type travels in the third head byte, and the values for that type follow it.
  std::vector<uint8_t> frame = head(frame::kAction, 0x70, static_cast<uint8_t>(type), 3);
  ByteWriter out(&frame);
  // With null `values` the counted values are sent as zeros; type 4 gives 3 + 8 = 11 bytes.
  for (int i = 0; i < count; ++i) out.putU32(values != nullptr ? values[i] : 0);
  return send(frame);
}

// ---- waits ----

ResultCode PrinterApi::prepare() {
  // Clears the fault flags, then gives the printer up to 1 s to become idle.
  ResultCode r = send(head(frame::kAction, 0xF0, 0x00, 3));
  if (r != rc::kSuccess) return r;
  return waitNotBusy(kDefaultBusyLimitMs);
}

ResultCode PrinterApi::waitNotBusy(int limitMs) {
  if (limitMs <= 0) limitMs = kDefaultBusyLimitMs;
  int elapsed = 0;
  for (;;) {
    // The sleep comes before the first poll, so even an idle printer costs two poll intervals (one
    // before the poll and one after it).
    sleepMs(kPollMs);
    PrinterStatus st;
    ResultCode r = getStatus(&st);
    if (r != rc::kSuccess) return r;
    // Only the sleeps are counted, not the time spent on status requests.
    elapsed += kPollMs;
    if ((st.a & status_a::kSbsRunning) == 0) {
      sleepMs(kPollMs);
      return rc::kSuccess;
    }
    // The limit is tested after each poll: 1000 ms allows 10 polls and 150 ms allows 2.
    if (elapsed >= limitMs) return rc::kErrTimeout;
  }
}

ResultCode PrinterApi::waitMotion(uint32_t maskA, uint32_t maskB, ResultCode faultCode) {
  // A fresh watch per wait keeps an open cover seen in an earlier wait from counting here.
  CoverWatch cover;
  for (int poll = 0; poll < kMotionPolls; ++poll) {
    sleepMs(kPollMs);
    PrinterStatus st;
    ResultCode r = getStatus(&st);
    if (r != rc::kSuccess) return r;
    // The cover test runs before the rest test, so a second open reading ends the wait with
    // kErrCaseOpen even on the poll where the mechanism stopped.
    if (cover.openTwice(st)) return rc::kErrCaseOpen;
    if ((st.a & status_a::kActivity) == 0) {
      sleepMs(kPollMs);
      // Fault bits are read from the final status at rest only; a bit that cleared during the
      // motion is not reported.
      return ((st.b & maskB) != 0 || (st.a & maskA) != 0) ? faultCode : rc::kSuccess;
    }
  }
  return rc::kErrTimeout;
}

}  // namespace tavik
