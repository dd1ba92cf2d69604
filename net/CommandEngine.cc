/*
 * Runs the per-connection request machine and its two byte buffers. receive routes each chunk by
 * state. headerStep collects the fixed header and length table, or writes a header for a raw
 * "CP"/"CC" stream, and sizes request_. bodyStep then either appends until the declared size,
 * parses and dispatches to a handler that builds reply_ through buildReply, or hands raw bytes to
 * frameLoop. frameLoop assembles length-prefixed frames and passes each to completeRawFrame, which
 * writes it to the printer or answers it. After kReply the service sends reply() and calls reset()
 * before feeding more. init must come first, and the destructor undoes it.
 */
#include "net/CommandEngine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/Logger.h"
#include "base/WireText.h"
#include "net/CommandTable.h"
#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"
#include "protocol/TvnpCommands.h"
#include "smartcard/CardLink.h"

namespace tavik {
namespace {

// "TVCID_RAW_PRINT TIMEOUT" and the like: a raw stream's name and what
// went wrong.
std::string rawLogLine(bool print, const char* what) {
  // Uses the same log name that bodyStep logs for the stream, so error lines match the traffic
  // lines.
  return std::string(commandLogName(print ? tvcid::kRawPrint : tvcid::kRawCommand)) + " " + what;
}

}  // namespace

bool OwnedBytes::allocate(size_t size) {
  reset();
  // A size of 0 still takes one byte, so empty(), which tests the pointer, is false after a
  // successful allocate(0); the () zeroes the bytes.
  data_.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
  if (data_ == nullptr) return false;
  size_ = size;
  return true;
}

void OwnedBytes::reset() {
  data_.reset();
  size_ = 0;
}

void GrowingBytes::Free::operator()(uint8_t* p) const { std::free(p); }

void GrowingBytes::reset(size_t limit) {
  data_.reset();
  size_ = 0;
  capacity_ = 0;
  limit_ = limit;
}

bool GrowingBytes::append(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  // The test is written as a subtraction so it cannot overflow; append keeps size_ at or below
  // limit_, so limit_ - size_ never wraps.
  if (size > limit_ - size_) return false;
  size_t need = size_ + size;
  if (need > capacity_) {
    // Doubling keeps the copies linear in the bytes received; malloc and
    // realloc (unlike new[]()) leave the pages beyond the content untouched.
    constexpr size_t kFirst = 4096;
    // With limit 100000, capacity 0 and need 200, max gives 4096; the next growth doubles to 8192,
    // and so on. The check above ensures the limit_ cap is at least need.
    size_t grown = std::min(limit_, std::max({need, capacity_ * 2, kFirst}));
    void* p = std::realloc(data_.get(), grown);
    if (p == nullptr) return false;
    (void)data_.release();
    data_.reset(static_cast<uint8_t*>(p));
    capacity_ = grown;
  }
  std::memcpy(data_.get() + size_, data, size);
  size_ = need;
  return true;
}

CommandEngine::CommandEngine() = default;

CommandEngine::~CommandEngine() {
  if (state_ == State::kIdle) return;  // never initialised: nothing taken
  // Logged before the reply is freed, so that a connection that ends after
  // a TVNP answer shows that answer's flags and result.
  logLine(LogLevel::kTraffic, "CLOSED");
  reset();
  api_.reset();
  cardLink_.reset();  // drops a card connection the client left open
  // This runs after reset and after the API and card link are destroyed, so both are gone before
  // the printer is released.
  port_->release(int(session_));
}

int CommandEngine::init(PrinterPort* port, Logger* logger, ConfigStore* config, const char* peer) {
  // A null pointer among the three, or a second call, returns -1 before anything is changed.
  if (port == nullptr || logger == nullptr || config == nullptr || state_ != State::kIdle)
    return -1;
  port_ = port;
  logger_ = logger;
  config_ = config;
  api_ = std::make_unique<PrinterApi>(*port);
  cardLink_ = std::make_unique<CardLink>(port->clock());
  // The peer name is truncated to kPeerSize - 1 characters; a null peer becomes an empty string.
  std::snprintf(peer_, sizeof peer_, "%s", peer ? peer : "");
  state_ = State::kAwaitHeader;
  // Taken once per connection; reset keeps it, so every request of the connection logs and
  // acquires the printer under this number.
  session_ = uint32_t(port_->nextSessionId());
  clearRaw();
  logLine(LogLevel::kTraffic, "CONNECTED");
  return 1;
}

void CommandEngine::clearRaw() {
  rawHeld_ = 0;
  rawLength_ = 0;
  rawFrame_.reset();
}

void CommandEngine::reset() {
  request_.reset();
  reply_.reset();
  view_ = tvnp::PacketView();
  headerReceived_ = 0;
  requestReceived_ = 0;
  requestSize_ = 0;
  replySize_ = 0;
  replyIsTvnp_ = false;
  clearRaw();
  // An engine that was never initialised stays kIdle, so the destructor still sees that nothing
  // was taken.
  if (state_ != State::kIdle) state_ = State::kAwaitHeader;
}

CommandEngine::Feed CommandEngine::receive(const uint8_t* data, size_t size) {
  if (state_ == State::kAwaitHeader) return headerStep(data, size);
  if (state_ == State::kReceiving) return bodyStep(data, size);
  // In kDispatching or kReplyReady any chunk ends the connection: input must wait for reset().
  return Feed::kClose;
}

CommandEngine::Feed CommandEngine::receivePending() {
  if (pending_.empty()) return Feed::kNeedTable;
  std::string chunk;
  // The held bytes are swapped out first, so that receive may store a new remainder in pending_
  // while this chunk is consumed.
  chunk.swap(pending_);
  return receive(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
}

CommandEngine::Feed CommandEngine::headerStep(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return Feed::kClose;
  size_t used = 0;
  // The header is examined only on a request's first chunk; later calls only fill in the length
  // table.
  if (headerReceived_ == 0) {
    tvnp::Header h;
    // A TVNP header must arrive whole in the first chunk; otherwise the first two bytes are tested
    // for a raw stream.
    if (size >= tvnp::kHeaderSize && tvnp::parseHeader(data, size, &h)) {
      // The header area holds 12 lengths; a larger count is a malformed
      // header like any other and ends the connection.
      if (h.count > tvnp::kMaxRequestArgs) return Feed::kClose;
      std::memcpy(header_, data, tvnp::kHeaderSize);
      used = tvnp::kHeaderSize;
    } else if (size >= 2 && data[0] == 'C' && (data[1] == 'P' || data[1] == 'C')) {
      // A raw stream gets a header with count 0, and no input is consumed, so its leading "C"
      // bytes are read again by frameLoop as the first frame header.
      h.sequence = 0;
      h.command = data[1] == 'P' ? tvcid::kRawPrint : tvcid::kRawCommand;
      h.flags = tvnp::kFlagRequest;
      h.count = 0;
      tvnp::writeHeader(h, header_);
    } else {
      return Feed::kClose;
    }
    headerReceived_ = int32_t(tvnp::kHeaderSize);
  }
  uint32_t count = loadU32(header_ + tvnp::header_at::kCount);
  // With count 3 the table needs kHeaderSize + 12 bytes. header_ holds kMaxRequestArgs lengths,
  // which the count check guarantees is enough; a short chunk is kept here and answered with
  // kNeedTable.
  size_t table = tvnp::kHeaderSize + 4 * size_t(count);
  size_t missing = table - size_t(headerReceived_);
  size_t take = std::min(missing, size - used);
  std::memcpy(header_ + headerReceived_, data + used, take);
  headerReceived_ += int32_t(take);
  used += take;
  if (size_t(headerReceived_) < table) return Feed::kNeedTable;

  uint64_t total = 0;
  // A declared size above kMaxPacketSize closes before any buffer grows.
  if (!tvnp::packetSize(header_, table, &total) || total > tvnp::kMaxPacketSize)
    return Feed::kClose;
  uint16_t command = loadU16(header_ + tvnp::header_at::kCommand);
  const bool raw = command == tvcid::kRawPrint || command == tvcid::kRawCommand;
  // A raw session reads frames after the table; its declared argument bytes
  // never arrive as such, so only the table is kept.
  // The buffer grows as the body arrives: a declared size alone takes no
  // memory.
  request_.reset(raw ? table : size_t(total));
  if (!request_.append(header_, table)) return Feed::kClose;
  requestSize_ = int32_t(total);
  requestReceived_ = uint32_t(table);
  // A raw stream starts with no partial frame.
  if (raw) clearRaw();
  state_ = State::kReceiving;
  // The rest of the chunk goes straight on, so a header and body in one chunk are handled in one
  // call.
  return bodyStep(data + used, size - used);
}

CommandEngine::Feed CommandEngine::bodyStep(const uint8_t* data, size_t size) {
  uint16_t command = loadU16(request_.data() + tvnp::header_at::kCommand);
  if (command == tvcid::kRawPrint) {
    // Logged on every chunk of the stream, not only the first.
    logLine(LogLevel::kTraffic, commandLogName(command));
    if (size == 0) return Feed::kNeedBody;
    // Each chunk waits up to kRawPrintWait for the printer under this connection's session; any
    // other return is logged as a timeout and closes.
    if (port_->acquire(int(session_), kRawPrintWait) != int(session_)) {
      logLine(LogLevel::kError, rawLogLine(true, "TIMEOUT").c_str());
      return Feed::kClose;
    }
    Feed r = frameLoop(data, size, true);
    // A print stream never yields a reply: success only asks for more bytes.
    return r == Feed::kClose ? Feed::kClose : Feed::kNeedBody;
  }
  if (command == tvcid::kRawCommand) {
    logLine(LogLevel::kTraffic, commandLogName(command));
    if (size == 0) return Feed::kNeedBody;
    return frameLoop(data, size, false);
  }
  // A client sends its next request only after reading the reply, so bytes
  // beyond the declared packet are a protocol error.
  if (uint64_t(requestReceived_) + size > uint64_t(requestSize_)) return Feed::kClose;
  if (!request_.append(data, size)) return Feed::kClose;
  requestReceived_ += uint32_t(size);
  if (requestReceived_ < uint32_t(requestSize_)) return Feed::kNeedBody;
  // The complete packet is parsed into view_, through which handlers read their arguments.
  if (!view_.parse(request_.data(), request_.size())) return Feed::kClose;
  state_ = State::kDispatching;
  dispatch();
  return Feed::kReply;
}

CommandEngine::Feed CommandEngine::frameLoop(const uint8_t* data, size_t size, bool print) {
  const char c1 = print ? 'P' : 'C';
  size_t pos = 0;
  while (pos < size) {
    // The frame header is gathered in rawHeader_ first, possibly across several chunks.
    if (rawHeld_ < tvnp::kRawHeaderSize) {
      size_t take = std::min(size_t(tvnp::kRawHeaderSize - rawHeld_), size - pos);
      std::memcpy(rawHeader_ + rawHeld_, data + pos, take);
      rawHeld_ += uint32_t(take);
      pos += take;
      if (rawHeld_ < tvnp::kRawHeaderSize) return Feed::kNeedBody;
      uint32_t length = 0;
      if (!tvnp::rawHeaderValid(rawHeader_, 'C', c1, &length)) {
        logLine(LogLevel::kError, rawLogLine(print, "WRONG HEADER").c_str());
        // A bad header is dropped and the following bytes are read as a new header, so the stream
        // goes on rather than closing.
        clearRaw();
        continue;
      }
      // The frame buffer grows with the frame's bytes up to its length
      // only, and is given back once the frame has gone to the printer.
      rawFrame_.reset(length);
      if (!rawFrame_.append(rawHeader_, tvnp::kRawHeaderSize)) return Feed::kClose;
      rawLength_ = length;
    }
    // The declared length counts the header, and so does rawHeld_; with length 20 and the 8 header
    // bytes held, up to 12 more are taken.
    size_t take = std::min(size_t(rawLength_ - rawHeld_), size - pos);
    if (!rawFrame_.append(data + pos, take)) return Feed::kClose;
    rawHeld_ += uint32_t(take);
    pos += take;
    if (rawHeld_ < rawLength_) return Feed::kNeedBody;
    // Further frames may follow in the same chunk; any result other than kNeedBody stops the loop.
    Feed r = completeRawFrame(print, data + pos, size - pos);
    if (r != Feed::kNeedBody) return r;
  }
  return Feed::kNeedBody;
}

CommandEngine::Feed CommandEngine::completeRawFrame(bool print, const uint8_t* rest,
                                                    size_t restSize) {
  if (print) {
    // The whole frame, header included, goes to the printer.
    ssize_t written = port_->write(rawFrame_.data(), rawLength_);
    if (written != ssize_t(rawLength_)) {
      char text[48];
      std::snprintf(text, sizeof text, "WRITE_ERROR(R:%d, W:%d)", int(rawLength_), int(written));
      logLine(LogLevel::kError, rawLogLine(true, text).c_str());
      clearRaw();
      return Feed::kClose;
    }
    clearRaw();
    return Feed::kNeedBody;
  }
  uint8_t answer[tvnp::kMaxRawAnswer];
  // Only the frame body, past its header, goes to commandRead; at most kMaxRawAnswer bytes come
  // back.
  int n = port_->commandRead(rawFrame_.data() + tvnp::kRawHeaderSize,
                             rawLength_ - tvnp::kRawHeaderSize, answer, sizeof answer);
  clearRaw();
  if (n < 1) {
    logLine(LogLevel::kError, rawLogLine(false, "ERROR").c_str());
    return Feed::kClose;
  }
  // A reply already held means a second raw command before the first
  // answer was taken (the spool port never resets): end the connection
  // rather than send the old answer again.
  if (!reply_.empty()) return Feed::kClose;
  size_t size = tvnp::kRawHeaderSize + size_t(n);
  // The answer is framed like a raw frame: "C", "C", 0x02, 0x00, then the total size of header
  // plus answer, then the answer.
  if (reply_.allocate(size)) {
    reply_.data()[0] = 'C';
    reply_.data()[1] = 'C';
    reply_.data()[2] = 0x02;
    reply_.data()[3] = 0x00;
    storeU32(reply_.data() + 4, uint32_t(size));
    std::memcpy(reply_.data() + tvnp::kRawHeaderSize, answer, size_t(n));
    replySize_ = int32_t(size);
    replyIsTvnp_ = false;
  }
  // What followed the frame in this chunk belongs to the next exchange.
  if (restSize > 0) pending_.assign(reinterpret_cast<const char*>(rest), restSize);
  return Feed::kReply;
}

// Handlers only build the reply; the engine alone moves its state.
void CommandEngine::dispatch() {
  // An unknown command id goes to the bad-command handler under the default name.
  const CommandEntry* entry = findCommand(command());
  if (entry == nullptr) {
    handleBadCommand(*this, kDefaultCommandName);
  } else {
    entry->handler(*this, commandLogName(entry->id));
  }
  // Set once the handler returns, whether or not it built a reply.
  state_ = State::kReplyReady;
}

bool CommandEngine::checkArgCount(uint32_t k) const {
  // The count must equal k exactly, and each argument must exist and be shorter than
  // kMaxArgLength.
  if (view_.count() != k) return false;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t* d;
    uint32_t len;
    if (!view_.arg(i, &d, &len) || len >= tvnp::kMaxArgLength) return false;
  }
  return true;
}

bool CommandEngine::argBytes(uint32_t i, const uint8_t** data, uint32_t* length) const {
  return view_.arg(i, data, length);
}

bool CommandEngine::argU32(uint32_t i, uint32_t* out) const { return view_.argU32(i, out); }

bool CommandEngine::argText(uint32_t i, std::u16string* out) const {
  const uint8_t* d;
  uint32_t len;
  if (!view_.arg(i, &d, &len)) return false;
  std::u16string text;
  // Decoded into a local first, so *out is left untouched on failure.
  if (!readWireText(d, len, &text)) return false;
  *out = std::move(text);
  return true;
}

int CommandEngine::buildReplyFrom(uint16_t errorBit, uint32_t result, const Data* args,
                                  size_t count) {
  // Only one reply per request, and never one without a request.
  if (!reply_.empty() || request_.empty()) return -1;
  // The size is the header, a length table of count + 1 entries, the 4-byte result, then the
  // arguments; one 10-byte argument gives kHeaderSize + 8 + 4 + 10.
  uint64_t size = tvnp::kHeaderSize + 4 * (count + 1) + 4;
  for (size_t i = 0; i < count; ++i) size += args[i].size;
  if (size > tvnp::kMaxPacketSize || !reply_.allocate(size_t(size))) return -1;
  uint8_t* out = reply_.data();
  // The request header is copied, so the reply keeps every header field except flags and count.
  std::memcpy(out, request_.data(), tvnp::kHeaderSize);
  storeU16(out + tvnp::header_at::kFlags, uint16_t(errorBit | tvnp::kFlagReply));
  storeU32(out + tvnp::header_at::kCount, uint32_t(count + 1));
  size_t pos = tvnp::kHeaderSize;
  // Argument 0 is always the 4-byte result.
  storeU32(out + pos, 4);
  pos += 4;
  for (size_t i = 0; i < count; ++i, pos += 4) storeU32(out + pos, uint32_t(args[i].size));
  storeU32(out + pos, result);
  pos += 4;
  for (size_t i = 0; i < count; ++i) {
    if (args[i].size > 0) std::memcpy(out + pos, args[i].data, args[i].size);
    pos += args[i].size;
  }
  replySize_ = int32_t(size);
  replyIsTvnp_ = true;
  return 0;
}

int CommandEngine::buildReply(uint16_t errorBit, uint32_t result) {
  return buildReplyFrom(errorBit, result, nullptr, 0);
}

int CommandEngine::buildReply(uint16_t errorBit, uint32_t result, Data a1) {
  return buildReplyFrom(errorBit, result, &a1, 1);
}

int CommandEngine::buildReply(uint16_t errorBit, uint32_t result, Data a1, Data a2) {
  Data a[] = {a1, a2};
  return buildReplyFrom(errorBit, result, a, 2);
}

int CommandEngine::buildReply(uint16_t errorBit, uint32_t result, Data a1, Data a2, Data a3) {
  Data a[] = {a1, a2, a3};
  return buildReplyFrom(errorBit, result, a, 3);
}

void CommandEngine::logLine(LogLevel level, const char* text, const char* extra) {
  if (logger_ == nullptr) return;
  const char* blank = (extra != nullptr && extra[0] != '\0') ? " " : "";
  if (extra == nullptr) extra = "";
  // Only a held TVNP reply adds sizes, flags and result; a raw command answer logs like no reply.
  if (replyIsTvnp_ && replySize_ >= 24) {
    // Argument 0 (the result) follows the length table.
    const uint8_t* r = reply_.data();
    size_t resultAt = tvnp::kHeaderSize + 4 * size_t(loadU32(r + tvnp::header_at::kCount));
    // When the count points past the reply's end, 0xFFFFFFFF is logged instead of reading beyond
    // it.
    uint32_t result = resultAt + 4 <= size_t(replySize_) ? loadU32(r + resultAt) : 0xFFFFFFFF;
    logger_->log(level, "[%08d][%15s] %s %d %d[0x%04X:0x%08X]%s%s", int(session_), peer_, text,
                 int(requestSize_), int(replySize_), unsigned(loadU16(r + tvnp::header_at::kFlags)),
                 unsigned(result), blank, extra);
  } else {
    logger_->log(level, "[%08d][%15s] %s%s%s", int(session_), peer_, text, blank, extra);
  }
}

}  // namespace tavik
