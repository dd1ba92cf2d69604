#include "ocp/OcpSession.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/Logger.h"
#include "config/ConfigStore.h"
#include "config/UserAccounts.h"
#include "ocp/OcpCommands.h"
#include "ocp/OcpFiles.h"
#include "ocp/OcpHelp.h"
#include "ocp/OcpText.h"
#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"
#include "render/PageDraw.h"
#include "smartcard/CardLink.h"

namespace tavik {
namespace {

// DO ECHO, DO REMOTE-FLOW-CONTROL, WILL ECHO, WILL SUPPRESS-GO-AHEAD: puts a
// telnet client in character mode with the echo on our side.
constexpr char kNegotiation[] = "\xFF\xFD\x01\xFF\xFD\x21\xFF\xFB\x01\xFF\xFB\x03";
constexpr uint8_t kTelnetIac = 0xFF;
constexpr uint8_t kUploadEnd = '.';
constexpr const char* kLoginPrompt = "login: ";
constexpr const char* kPasswordPrompt = "password: ";
constexpr const char* kLoginIncorrect = "Login incorrect\r\n";

}  // namespace

OcpSession::OcpSession() : page_(PageCreate()) { ocp::makeStoreDirectories(); }

OcpSession::~OcpSession() { end(); }

const std::string& OcpSession::connect(PrinterPort& port, Logger& logger, ConfigStore& config,
                                       const char* peer) {
  port_ = &port;
  logger_ = &logger;
  config_ = &config;
  printer_ = std::make_unique<PrinterApi>(port);
  card_ = std::make_unique<CardLink>(port.clock());
  // The settings as stored now; the copy loaded at start stands in when the
  // record cannot be read.
  if (config.readOcp(&settings_) != 0) settings_ = config.ocp();
  peerAddress_ = peer != nullptr ? std::string(peer).substr(0, 31) : "";
  line_.clear();
  reply_.clear();
  state_ = kConnected;
  sessionNumber_ = port.nextSessionId();
  connected_ = true;
  logEvent("OCP_CONNECTED");

  if (settings_.echo != 0) reply_.append(kNegotiation, sizeof kNegotiation - 1);
  reply_.append(kWelcome);
  reply_.append(settings_.login != 0 ? kLoginPrompt : commandPrompt());
  return reply_;
}

const std::string* OcpSession::receive(const uint8_t* data, size_t n) {
  if (n == 0 || !connected_) return nullptr;
  reply_.clear();
  replyKept_ = 0;
  size_t pos = 0;
  if (state_ == kConnected) {
    // The client's answer to our negotiation is not input; what it typed
    // in the same chunk is.
    if (data[0] == kTelnetIac) {
      pos = ocp::LineInput::skipTelnetCommands(data, n, 0);
      if (pos == n) return &reply_;
    }
    state_ = settings_.login != 0 ? kAskUser : kCommandMode;
  }
  const bool echo = settings_.echo != 0;
  while (pos < n) {
    if (uploadMode_ != kUploadNone) {
      pos = receiveUpload(data, n, pos);
      limitReply();
      continue;
    }
    const size_t lineStart = reply_.size();
    const bool fed = line_.feed(data, n, &pos, echo, state_ == kAskPassword, &reply_);
    if (fed) runStateMachine();
    if (state_ == kClosing) {
      // exit and quit get no echo and no answer; the lines before them in
      // this chunk keep theirs, and the rest of the chunk is not read.
      reply_.resize(lineStart);
      line_.clear();
      return &reply_;
    }
    limitReply();
    if (!fed) break;
    line_.clear();
  }
  // After a cut the reply still ends with the prompt for what comes next.
  if (replyKept_ != 0) reply_.append(statePrompt());
  return &reply_;
}

void OcpSession::limitReply() {
  if (replyKept_ != 0) {
    reply_.resize(replyKept_);
    return;
  }
  if (reply_.size() <= kReplyLimit) return;
  // Cut after the last whole line that fits.
  size_t lineEnd = reply_.rfind('\n', kReplyLimit - 1);
  reply_.resize(lineEnd == std::string::npos ? 0 : lineEnd + 1);
  reply_.append(kReplyCut);
  replyKept_ = reply_.size();
}

std::string OcpSession::statePrompt() const {
  switch (state_) {
    case kAskUser:
      return kLoginPrompt;
    case kAskPassword:
      return kPasswordPrompt;
    case kCommandMode:
      return uploadMode_ == kUploadNone ? commandPrompt() : std::string();
    default:
      return std::string();
  }
}

void OcpSession::runStateMachine() {
  const std::string_view line = line_.line();
  const bool fits = !line.empty() && line.size() <= kMaxLoginInput && !line_.overflowed();
  switch (state_) {
    case kAskUser:
      if (fits) {
        userName_.assign(line);
        state_ = kAskPassword;
        reply_.append(kPasswordPrompt);
      } else {
        reply_.append(kLoginPrompt);
      }
      break;
    case kAskPassword:
      askPassword();
      break;
    case kCommandMode:
      commandLine();
      if (state_ != kClosing && uploadMode_ == kUploadNone) reply_.append(commandPrompt());
      break;
    default:
      break;
  }
}

void OcpSession::askPassword() {
  const std::string_view line = line_.line();
  const bool fits = !line.empty() && line.size() <= kMaxLoginInput && !line_.overflowed();
  if (fits) {
    password_.assign(line);
    UserAccounts accounts(*config_);
    if (accounts.verify(userName_.c_str(), password_.c_str()) == AccountResult::kOk) {
      state_ = kCommandMode;
      reply_.append(commandPrompt());
      return;
    }
  }
  // A wrong guess costs time, which slows a password search down.
  port_->clock().sleepMs(kLoginDelayMs);
  if (fits) reply_.append(kLoginIncorrect);
  state_ = kAskUser;
  reply_.append(kLoginPrompt);
}

void OcpSession::commandLine() {
  std::vector<std::string> args;
  // A line that did not fit the line buffer or the argument table is not
  // run in part: it is answered as a whole.
  if (!ocp::tokenize(line_.line(), &args) || line_.overflowed()) {
    ocp::appendResultLine(rc::kErrOcpArgumentCount, &reply_);
    return;
  }
  if (args.empty()) return;
  if (ocp::sameWord(args[0], "exit") || ocp::sameWord(args[0], "quit")) {
    state_ = kClosing;
    return;
  }
  if (ocp::sameWord(args[0], "help")) {
    ocp::appendHelp(int(args.size()), args.data(), &reply_);
    return;
  }
  ocp::ExecuteCommand(*this, args);
}

std::string OcpSession::commandPrompt() const {
  return deviceOpen_ ? printerId_ + "> " : std::string("OCP> ");
}

void OcpSession::setDeviceOpen(bool open, const std::string& printerId) {
  deviceOpen_ = open;
  printerId_ = open ? printerId : std::string();
}

void OcpSession::beginUpload(UploadMode mode, const std::string& name,
                             const ImagePlacement& placement) {
  releaseUpload();
  uploadMode_ = mode;
  uploadName_ = name;
  placement_ = placement;
}

size_t OcpSession::receiveUpload(const uint8_t* data, size_t n, size_t pos) {
  const uint8_t* end = std::find(data + pos, data + n, kUploadEnd);
  size_t length = size_t(end - (data + pos));
  if (!uploadOverflow_ && !appendUploadText(data + pos, length)) {
    // Past the limit nothing more is kept; the terminator still ends the
    // upload and answers "Not enough memory space".
    uploadOverflow_ = true;
    std::vector<char>().swap(uploadText_);
  }
  uploadLength_ += length;
  if (end == data + n) return n;  // no terminator yet

  ocp::appendResultLine(finishUpload(), &reply_);
  reply_.append(commandPrompt());
  releaseUpload();
  // The rest of the terminator's line is dropped; what follows are commands.
  const uint8_t* next = std::find(end + 1, data + n, uint8_t('\n'));
  return next == data + n ? n : size_t(next + 1 - data);
}

bool OcpSession::appendUploadText(const uint8_t* data, size_t length) {
  if (uploadLength_ + length >= kUploadLimit) return false;
  // The buffer grows with the data (doubling, capped at the limit) so that
  // idle uploads on a small module hold no more than they received.
  size_t need = uploadText_.size() + length;
  if (need > uploadText_.capacity()) {
    size_t grown = std::min(std::max(need, uploadText_.capacity() * 2), kUploadLimit);
    try {
      uploadText_.reserve(grown);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  uploadText_.insert(uploadText_.end(), data, data + length);
  return true;
}

ResultCode OcpSession::finishUpload() {
  if (uploadOverflow_) return rc::kErrOcpMemory;
  std::vector<uint8_t> bytes;
  ocp::decodeHex(std::string_view(uploadText_.data(), uploadText_.size()), &bytes);
  std::vector<char>().swap(uploadText_);
  if (uploadMode_ == kUploadDrawImage) {
    const std::string path = ocp::temporaryImagePath(sessionNumber_);
    ResultCode r = rc::kErrOcpDisk;
    if (ocp::writeWholeFile(path, bytes.data(), bytes.size())) {
      const ImagePlacement& p = placement_;
      r = PageDrawImage(page(), p.panel, p.sx, p.sy, p.ex, p.ey, p.r, p.g, p.b, p.scale, path) == 1
              ? rc::kSuccess
              : rc::kErrOcpDraw;
    }
    ocp::removeFile(path);
    return r;
  }
  const char* dir = uploadMode_ == kUploadImage ? ocp::kImageDir : ocp::kFontDir;
  return ocp::writeWholeFile(dir + uploadName_, bytes.data(), bytes.size()) ? rc::kSuccess
                                                                            : rc::kErrOcpDisk;
}

void OcpSession::releaseUpload() {
  uploadMode_ = kUploadNone;
  uploadLength_ = 0;
  uploadOverflow_ = false;
  std::vector<char>().swap(uploadText_);
  uploadName_.clear();
}

void OcpSession::end() {
  if (!connected_ || ended_) return;
  ended_ = true;
  if (deviceOpen_ && settings_.eject_on_close != 0) printer_->ejectCardLeftInside();
  port_->release(sessionNumber_);
  deviceOpen_ = false;
  // A dropped connection must not leave a card powered or a reader held.
  card_->releaseCard();
  card_.reset();
  printer_.reset();
  page_.reset();
  releaseUpload();
  logEvent("OCP_CLOSED");
}

void OcpSession::logEvent(const char* event) {
  logger_->log(LogLevel::kSession, "[%08d][%15s] %s", sessionNumber_, peerAddress_.c_str(), event);
}

}  // namespace tavik
