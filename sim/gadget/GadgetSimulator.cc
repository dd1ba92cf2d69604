/*
 * Simulates the USB gadget driver's device node and plays the PC's side of the cable for tests
 * through the control socket. The module counts as loaded while its name is listed in the
 * sysroot's module list, which the watcher thread and each PC-side call reread; every load or
 * unload bumps generation_, and files opened under an older generation then fail with ENODEV. The
 * device-side ioctl, read, write and poll and the PC-side controlTransfer, sendBulk and
 * receiveBulk share the queues under mutex_ and wake each other through changed_.
 */
#include "sim/gadget/GadgetSimulator.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/HexText.h"
#include "platform/UsbGadget.h"
#include "sim/ControlLine.h"

namespace tavik::sim {
namespace {

using Clock = std::chrono::steady_clock;

// "0x1F" or "31"; false for anything else or above `max`.
bool parseNumber(const std::string& text, uint32_t max, uint32_t* out) {
  uint64_t v = 0;
  if (!parseCount(text, max, &v)) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

// Every open reaches the one simulated driver; a file remembers the load it
// was opened under.
class GadgetSimulator::File : public OpenDevice {
 public:
  File(GadgetSimulator& sim, uint64_t generation) : sim_(sim), generation_(generation) {
    // openFiles_ counts live files; controlTransfer and sendBulk refuse the PC side while it is 0.
    ++sim_.openFiles_;
  }
  ~File() override { --sim_.openFiles_; }
  int64_t ioctl(uint32_t request, std::vector<uint8_t>* buffer, int* error) override {
    return sim_.ioctl(generation_, request, buffer, error);
  }
  int64_t read(uint32_t max, std::vector<uint8_t>* out, int* error) override {
    return sim_.read(generation_, max, out, error);
  }
  int64_t write(const std::vector<uint8_t>& data, int* error) override {
    return sim_.write(generation_, data, error);
  }
  int64_t poll(uint32_t events, int32_t timeoutMs, int* error) override {
    return sim_.poll(generation_, events, timeoutMs, error);
  }

 private:
  GadgetSimulator& sim_;
  uint64_t generation_;
};

class GadgetSimulator::Model : public DeviceModel {
 public:
  explicit Model(GadgetSimulator& sim) : sim_(sim) {}
  // The open flags are ignored; any open made while the module is listed succeeds.
  std::shared_ptr<OpenDevice> open(uint32_t, int* error) override {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(sim_.mutex_);
      sim_.refreshLocked();  // insmod may have run a moment ago
      if (!sim_.loaded_) {
        *error = ENODEV;
        return nullptr;
      }
      // The file keeps this generation; after a later unload or reload each of its calls fails
      // with ENODEV.
      generation = sim_.generation_;
    }
    sim_.appendLog("OPEN");
    return std::make_shared<File>(sim_, generation);
  }

 private:
  GadgetSimulator& sim_;
};

GadgetSimulator::GadgetSimulator() : model_(std::make_unique<Model>(*this)) {}

GadgetSimulator::~GadgetSimulator() { stop(); }

bool GadgetSimulator::start(const std::string& hostRoot) {
  // A repeated start first tears down the previous servers and watcher.
  stop();
  root_ = hostRoot;
  device_ = std::make_unique<DeviceServer>(hostRoot + gadget::kGadgetNode, *model_);
  control_ = std::make_unique<ControlServer>(
      hostRoot + "/sim/gadget.ctl", [this](const std::string& line) { return control(line); });
  if (!device_->start() || !control_->start()) {
    // stop() may change errno; the caller gets the error of the server that failed to start.
    int saved = errno;
    stop();
    errno = saved;
    return false;
  }
  running_ = true;
  watcher_ = std::thread([this] { watch(); });
  return true;
}

void GadgetSimulator::stop() {
  // running_ false ends watch() and makes blocked poll() calls return ENODEV, and the notify wakes
  // them; this comes before the servers' stop() below joins the connection threads, one of which
  // may sit in a poll without a time-out.
  if (running_.exchange(false)) {
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Callers waiting in controlTransfer get kNoDevice instead of waiting out their time-out.
    abandonLocked(TransferResult::kNoDevice);
  }
  changed_.notify_all();
  if (control_) control_->stop();
  if (device_) device_->stop();
  control_.reset();
  device_.reset();
}

void GadgetSimulator::appendLog(const std::string& line) {
  // Nothing is logged before start() has set a root.
  if (root_.empty()) return;
  std::lock_guard<std::mutex> lock(logMutex_);
  FILE* f = std::fopen((root_ + "/sim/gadget.log").c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

std::string GadgetSimulator::readParams() const {
  // The stub insmod logs "insmod FILE ARGS..." with the quotes the shell
  // took off; the last load of the gadget module is the current one.
  std::ifstream in(root_ + "/sim/commands.log");
  std::string line, last;
  const std::string head = std::string("insmod ") + gadget::kGadgetModuleFile;
  while (std::getline(in, line)) {
    // Each match overwrites last, so the newest load wins: with head H, lines "H a=1" then "H b=2"
    // give "b=2".
    if (line.compare(0, head.size(), head) == 0) last = line.substr(head.size());
  }
  if (!last.empty() && last[0] == ' ') last.erase(0, 1);
  return last;
}

void GadgetSimulator::refreshLocked() {
  if (root_.empty()) return;
  std::ifstream in(root_ + "/sim/modules");
  std::string line;
  bool listed = false;
  while (std::getline(in, line)) listed = listed || line == gadget::kGadgetModule;
  // Rereads that find the same state change nothing, so the watcher's 10 ms rereads leave queues
  // and files alone.
  if (listed == loaded_) return;
  loaded_ = listed;
  ++generation_;  // files opened under the old state are gone
  abandonLocked(TransferResult::kNoDevice);
  // Data the PC sent under the old load is dropped; bytes queued toward the PC stay.
  fromPc_.clear();
  if (listed) {
    params_ = readParams();
    appendLog("LOAD " + params_);
  } else {
    appendLog("UNLOAD");
  }
  changed_.notify_all();
}

void GadgetSimulator::watch() {
  while (running_.load()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      refreshLocked();
      // Rereads the module list every 10 ms; stop()'s notify ends the wait at once.
      changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !running_.load(); });
    }
  }
}

void GadgetSimulator::abandonLocked(TransferResult result) {
  // The outcome is shared with the waiting controlTransfer caller; one already finished, such as a
  // withdrawn transfer, keeps its result.
  auto end = [&](Pending& p) {
    if (p.outcome && !p.outcome->finished) {
      p.outcome->finished = true;
      p.outcome->result = result;
    }
  };
  for (Pending& p : pending_) end(p);
  pending_.clear();
  if (inFlight_) end(current_);
  inFlight_ = false;
  changed_.notify_all();
}

bool GadgetSimulator::loaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  return loaded_;
}

std::string GadgetSimulator::params() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

std::vector<uint32_t> GadgetSimulator::notices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

uint64_t GadgetSimulator::bytesFromPc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesFromPc_;
}

uint64_t GadgetSimulator::bytesToPc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesToPc_;
}

uint32_t GadgetSimulator::eventsLocked() const {
  uint32_t events = 0;
  // Raised under the fetch fault too, so the device side goes on to fetch and gets EIO.
  if (!pending_.empty() || fetchFault_) events |= POLLPRI;
  if (!fromPc_.empty()) events |= POLLIN;
  // POLLOUT means room in the queue toward the PC, which a stall closes whatever its size.
  if (!stalled_ && toPc_.size() < kPcReceiveLimit) events |= POLLOUT;
  return events;
}

int64_t GadgetSimulator::poll(uint64_t generation, uint32_t events, int32_t timeoutMs,
                              int* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A negative time-out leaves the deadline unused and waits in 100 ms slices so that an unload or
  // stop is still seen; a time-out of 0 returns 0 at once when no asked event holds.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (generation != generation_ || !running_.load()) {
      *error = ENODEV;
      return -1;
    }
    uint32_t revents = eventsLocked() & events;
    if (hangupFault_) revents |= POLLERR | POLLHUP;  // reported whatever was asked
    if (revents != 0) return revents;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return 0;
    if (timeoutMs < 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    } else {
      changed_.wait_until(lock, deadline);
    }
  }
}

int64_t GadgetSimulator::ioctl(uint64_t generation, uint32_t request,
                               std::vector<uint8_t>* buffer, int* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (generation != generation_) {
    *error = ENODEV;
    return -1;
  }
  char line[160];
  if (request == gadget::kGetRequest) {
    // The driver copies the whole block out: a smaller buffer would be overrun.
    if (buffer->size() < gadget::kBlockSize) {
      *error = EFAULT;
      return -1;
    }
    if (fetchFault_) {
      *error = EIO;
      return -1;
    }
    if (pending_.empty()) {
      *error = EAGAIN;
      return -1;
    }
    if (inFlight_ && current_.outcome && !current_.outcome->finished) {
      // Fetching the next request leaves the previous one unanswered: the
      // PC sees a stalled transfer.
      current_.outcome->finished = true;
      current_.outcome->result = TransferResult::kTimeout;
    }
    // Requests are handed out oldest first.
    current_ = std::move(pending_.front());
    pending_.pop_front();
    inFlight_ = true;
    gadget::encodeRequest(current_.requestType, current_.request, current_.value, current_.data,
                       buffer);
    std::snprintf(line, sizeof line, "REQUEST type=0x%02X request=0x%02X value=0x%04X data=%zu",
                  current_.requestType, current_.request, current_.value, current_.data.size());
    // The log line was formatted while current_ could not change; only the file append runs with
    // mutex_ released.
    lock.unlock();
    appendLog(line);
    return 0;
  }
  if (request == gadget::kCompleteRequest) {
    uint32_t status = 0, length = 0;
    if (!gadget::decodeCompletion(*buffer, &status, &length)) {
      *error = EFAULT;
      return -1;
    }
    // Open and closing notices are only recorded and need no fetched request.
    if (status == gadget::kNoticeOpened || status == gadget::kNoticeClosing) {
      notices_.push_back(status);
      lock.unlock();
      std::snprintf(line, sizeof line, "NOTICE 0x%08X", status);
      appendLog(line);
      return 0;
    }
    // A completion with no request in flight fails with EINVAL.
    if (!inFlight_) {
      *error = EINVAL;
      return -1;
    }
    inFlight_ = false;
    Transfer t;
    t.status = status;
    t.length = length;
    // Only a successful device-to-host completion carries reply bytes; otherwise the reply stays
    // empty.
    bool toHost = (current_.requestType & gadget::kDirDeviceToHost) != 0;
    if (toHost && status == gadget::kStatusSuccess) {
      if (buffer->size() < gadget::kBlockSize) {
        *error = EFAULT;
        return -1;
      }
      // The least of the completion's length, the reply area and the request's wLength: a
      // completion claiming 64 bytes for wLength 8 hands back 8 when the reply area holds at least
      // 8.
      size_t n = std::min<size_t>({length, gadget::kReplySize, current_.wLength});
      t.reply.assign(buffer->begin() + gadget::kReplyOffset,
                     buffer->begin() + static_cast<long>(gadget::kReplyOffset + n));
    }
    // A transfer already withdrawn by its time-out or overtaken by the next fetch keeps its
    // result; this completion then only clears inFlight_.
    if (current_.outcome && !current_.outcome->finished) {
      current_.outcome->finished = true;
      current_.outcome->result = TransferResult::kDone;
      current_.outcome->transfer = t;
    }
    changed_.notify_all();
    lock.unlock();
    std::snprintf(line, sizeof line, "COMPLETE status=0x%08X length=%u", status, length);
    appendLog(line);
    return 0;
  }
  *error = ENOTTY;
  return -1;
}

int64_t GadgetSimulator::read(uint64_t generation, uint32_t max, std::vector<uint8_t>* out,
                              int* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) {
    *error = ENODEV;
    return -1;
  }
  if (fromPc_.empty()) {
    *error = EAGAIN;
    return -1;
  }
  // Reads may be partial: with 100 bytes queued and max 64, 64 come back and 36 stay.
  size_t n = std::min<size_t>(max, fromPc_.size());
  out->assign(fromPc_.begin(), fromPc_.begin() + static_cast<long>(n));
  fromPc_.erase(fromPc_.begin(), fromPc_.begin() + static_cast<long>(n));
  bytesFromPc_ += n;
  // Frees room in the PC's send window, which wakes a waiting sendBulk.
  changed_.notify_all();
  return static_cast<int64_t>(n);
}

int64_t GadgetSimulator::write(uint64_t generation, const std::vector<uint8_t>& data,
                               int* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) {
    *error = ENODEV;
    return -1;
  }
  // Writes may be partial: 10 bytes short of kPcReceiveLimit, a 100-byte write takes 10 and
  // returns 10.
  size_t room = stalled_ || toPc_.size() >= kPcReceiveLimit ? 0 : kPcReceiveLimit - toPc_.size();
  if (room == 0) {
    *error = EAGAIN;
    return -1;
  }
  size_t n = std::min(room, data.size());
  toPc_.insert(toPc_.end(), data.begin(), data.begin() + static_cast<long>(n));
  bytesToPc_ += n;
  changed_.notify_all();
  return static_cast<int64_t>(n);
}

GadgetSimulator::TransferResult GadgetSimulator::controlTransfer(
    uint8_t requestType, uint8_t request, uint16_t value, const std::vector<uint8_t>& data,
    uint16_t wLength, int timeoutMs, Transfer* out) {
  // Shared so that stop, an unload or the next fetch can settle it from another thread, and so a
  // late completion still writes to a live object.
  auto outcome = std::make_shared<Outcome>();
  std::unique_lock<std::mutex> lock(mutex_);
  refreshLocked();
  // The PC sees the device only while the bridge has it open.
  if (!loaded_ || openFiles_.load() == 0 || data.size() > gadget::kDataSize) {
    // Data too long for one request is refused the same way, with nothing queued.
    return TransferResult::kNoDevice;
  }
  Pending p;
  p.requestType = requestType;
  p.request = request;
  p.value = value;
  // A device-to-host request keeps only its wLength and a host-to-device one only its data.
  p.wLength = (requestType & gadget::kDirDeviceToHost) != 0 ? wLength : 0;
  if ((requestType & gadget::kDirDeviceToHost) == 0) p.data = data;
  p.outcome = outcome;
  pending_.push_back(std::move(p));
  changed_.notify_all();
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return outcome->finished; });
  // The withdrawn request stays in pending_ and can still be fetched; its completion then leaves
  // this outcome as it is.
  if (!outcome->finished) {
    // Withdrawn: a late completion finds nothing to hand back.
    outcome->finished = true;
    outcome->result = TransferResult::kTimeout;
  }
  if (out != nullptr) *out = outcome->transfer;
  return outcome->result;
}

long GadgetSimulator::sendBulk(const uint8_t* data, size_t size, int timeoutMs) {
  // One deadline covers the whole send, however many windows it takes.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  refreshLocked();
  if (!loaded_ || openFiles_.load() == 0) return -1;
  uint64_t generation = generation_;
  size_t sent = 0;
  while (sent < size) {
    bool ok = changed_.wait_until(lock, deadline, [&] {
      // Waits for room in the window; an unload bumps generation_ and ends the send.
      return fromPc_.size() < kPcSendWindow || generation != generation_;
    });
    if (!ok || generation != generation_) break;
    size_t n = std::min(size - sent, kPcSendWindow - fromPc_.size());
    fromPc_.insert(fromPc_.end(), data + sent, data + sent + n);
    sent += n;
    changed_.notify_all();
  }
  // Fewer than size when the deadline passes or the module goes away, possibly 0.
  return static_cast<long>(sent);
}

std::vector<uint8_t> GadgetSimulator::receiveBulk(size_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes what is queued now, up to max, without waiting; the notify wakes a poll waiting for
  // POLLOUT.
  size_t n = std::min(max, toPc_.size());
  std::vector<uint8_t> out(toPc_.begin(), toPc_.begin() + static_cast<long>(n));
  toPc_.erase(toPc_.begin(), toPc_.begin() + static_cast<long>(n));
  changed_.notify_all();
  return out;
}

void GadgetSimulator::setStalled(bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_ = stalled;
  changed_.notify_all();
}

void GadgetSimulator::setFault(Fault fault, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  (fault == Fault::kHangup ? hangupFault_ : fetchFault_) = on;
  changed_.notify_all();
}

std::string GadgetSimulator::control(const std::string& line) {
  const ControlLine words = parseControlLine(line);
  // Word 5 is read only to check that a command has no more words than it allows.
  const std::string &cmd = words.word(0), &a = words.word(1), &b = words.word(2),
                    &c = words.word(3), &d = words.word(4), &extra = words.word(5);
  char text[160];
  if (cmd == "state" && a.empty()) {
    // loaded() takes mutex_ itself, so it runs before the lock below; calling it while holding the
    // std::mutex would deadlock.
    bool isLoaded = loaded();
    std::lock_guard<std::mutex> lock(mutex_);
    std::snprintf(text, sizeof text,
                  "OK loaded=%d open=%d pending=%zu fromPc=%zu toPc=%zu stalled=%d notices=%zu",
                  isLoaded ? 1 : 0, openFiles_.load(), pending_.size(), fromPc_.size(),
                  toPc_.size(), stalled_ ? 1 : 0, notices_.size());
    return text;
  }
  if (cmd == "params" && a.empty()) return "OK " + params();
  if (cmd == "notices" && a.empty()) {
    std::string out = "OK";
    for (uint32_t n : notices()) {
      std::snprintf(text, sizeof text, " 0x%08X", n);
      out += text;
    }
    return out;
  }
  if (cmd == "vendor" && extra.empty()) {
    // Without a fourth argument a device-to-host request asks for a full reply area.
    uint32_t type = 0, request = 0, value = 0, wLength = gadget::kReplySize;
    if (!parseNumber(a, 0xFF, &type) || !parseNumber(b, 0xFF, &request) ||
        !parseNumber(c, 0xFFFF, &value)) {
      return "ERR usage: vendor TYPE REQUEST VALUE [HEXDATA | WLENGTH]";
    }
    std::vector<uint8_t> data;
    bool toHost = (type & gadget::kDirDeviceToHost) != 0;
    // The fourth argument is a reply size for a device-to-host type and hex data otherwise.
    if (!d.empty() && (toHost ? !parseNumber(d, 0xFFFF, &wLength) : !hex::decode(d, &data))) {
      return toHost ? "ERR bad reply size" : "ERR bad hex data";
    }
    Transfer t;
    // The PC side waits up to 5 s for the device side to fetch and complete the request.
    switch (controlTransfer(uint8_t(type), uint8_t(request), uint16_t(value), data,
                            uint16_t(wLength), 5000, &t)) {
      case TransferResult::kNoDevice:
        return "ERR no device";
      case TransferResult::kTimeout:
        return "ERR timeout";
      case TransferResult::kDone:
        break;
    }
    std::snprintf(text, sizeof text, "OK status=0x%08X length=%u data=", t.status, t.length);
    return text + hex::encode(t.reply.data(), t.reply.size());
  }
  if (cmd == "bulk" && !a.empty() && b.empty()) {
    std::vector<uint8_t> data;
    if (!hex::decode(a, &data)) return "ERR bad hex data";
    // Up to 10 s in all; the answer's count falls short of the data given when the window stays
    // full that long.
    long n = sendBulk(data.data(), data.size(), 10000);
    if (n < 0) return "ERR no device";
    return "OK " + std::to_string(n);
  }
  if (cmd == "read" && b.empty()) {
    // 16384 bytes when no size is given; at most 1 MiB.
    uint32_t max = 16384;
    if (!a.empty() && !parseNumber(a, 1u << 20, &max)) return "ERR bad size";
    std::vector<uint8_t> got = receiveBulk(max);
    return "OK " + hex::encode(got.data(), got.size());
  }
  if (cmd == "stall" && (a == "on" || a == "off") && b.empty()) {
    setStalled(a == "on");
    return "OK";
  }
  if (cmd == "fault" && (a == "hangup" || a == "fetch") && (b == "on" || b == "off") &&
      c.empty()) {
    setFault(a == "hangup" ? Fault::kHangup : Fault::kFetch, b == "on");
    return "OK";
  }
  if (cmd == "help") {
    return "OK state | params | notices | vendor TYPE REQUEST VALUE [HEX|WLENGTH] | bulk HEX | "
           "read [MAX] | stall on|off | fault hangup|fetch on|off";
  }
  return "ERR unknown command (try help)";
}

}  // namespace tavik::sim
