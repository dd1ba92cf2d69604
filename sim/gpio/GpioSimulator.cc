/*
 * Simulates the GPIO driver behind hostRoot/dev/gpio. Every open file forwards its ioctls to one
 * shared handleIoctl, which counts init calls, records LED changes with their time and the button
 * reads before them, answers button reads from a queued script or a steady state, and keeps the
 * setup block. The control socket hostRoot/sim/gpio.ctl and the public methods drive the button
 * and read that state back. Simulator state is guarded by mutex_; lines for sim/gpio.log are
 * appended after mutex_ is released, under logMutex_.
 */
#include "sim/gpio/GpioSimulator.h"
#include "base/HexText.h"
#include "sim/ControlLine.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace tavik::sim {
namespace {

// Uses the monotonic clock so recorded LED times do not jump with wall-clock changes; nowMs
// measures from the construction time.
int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A count argument: at most a billion.
bool parseCount(const std::string& text, uint64_t* out) { return sim::parseCount(text, 1000000000, out); }

}  // namespace

// Every open of /dev/gpio reaches the same driver state.
class GpioSimulator::Model : public DeviceModel {
 public:
  explicit Model(GpioSimulator& sim) : sim_(sim) {}
  // Flags are ignored and the open never fails; each File is bound to the same simulator, so all
  // opens share one state.
  std::shared_ptr<OpenDevice> open(uint32_t, int*) override {
    return std::make_shared<File>(sim_);
  }

 private:
  class File : public OpenDevice {
   public:
    explicit File(GpioSimulator& sim) : sim_(sim) {}
    int64_t ioctl(uint32_t request, std::vector<uint8_t>* buffer, int* error) override {
      return sim_.handleIoctl(request, buffer, error);
    }

   private:
    GpioSimulator& sim_;
  };
  GpioSimulator& sim_;
};

// startNs_ is taken at construction, not in start(), so LED times count from when the simulator
// object was built.
GpioSimulator::GpioSimulator() : model_(std::make_unique<Model>(*this)), startNs_(monotonicNs()) {}

GpioSimulator::~GpioSimulator() { stop(); }

// Calling stop() first lets a second start() replace the servers; logPath_ is set before any
// request can arrive.
bool GpioSimulator::start(const std::string& hostRoot) {
  stop();
  logPath_ = hostRoot + "/sim/gpio.log";
  device_ = std::make_unique<DeviceServer>(hostRoot + "/dev/gpio", *model_);
  control_ = std::make_unique<ControlServer>(
      hostRoot + "/sim/gpio.ctl", [this](const std::string& line) { return control(line); });
  if (!device_->start() || !control_->start()) {
    // stop() may change errno, so the first failure's errno is saved and restored for the caller.
    int saved = errno;
    stop();
    errno = saved;
    return false;
  }
  return true;
}

void GpioSimulator::stop() {
  if (control_) control_->stop();
  if (device_) device_->stop();
  control_.reset();
  device_.reset();
}

int64_t GpioSimulator::nowMs() const { return (monotonicNs() - startNs_) / 1000000; }

void GpioSimulator::appendLog(const std::string& line) {
  // Before start() there is no log path and lines are dropped; the file is opened per line and a
  // failed open drops the line.
  if (logPath_.empty()) return;
  std::lock_guard<std::mutex> lock(logMutex_);
  FILE* f = std::fopen(logPath_.c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// Expects mutex_ held. Every read is counted, scripted or not. Spent segments are dropped, then
// one read is taken from the front one, and with no script the steady pressed_ state answers.
// Example: hold 2 then free 1 gives held, held, released, then pressed_.
bool GpioSimulator::readButtonLocked() {
  ++buttonReads_;
  while (!script_.empty() && script_.front().reads == 0) script_.pop_front();
  if (script_.empty()) return pressed_;
  Segment& front = script_.front();
  bool held = front.held;
  if (--front.reads == 0) script_.pop_front();
  return held;
}

int64_t GpioSimulator::handleIoctl(uint32_t request, std::vector<uint8_t>* buffer, int* error) {
  char line[160];
  switch (request) {
    // Init leaves the switch instead of returning, so its log line is written below once the lock
    // has been released.
    case kInit: {
      std::lock_guard<std::mutex> lock(mutex_);
      ++initCount_;
      break;
    }
    case kLedA:
    case kLedB: {
      LedChange change{nowMs(), request, 0};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The read count is taken under the same lock as the push, so it is the number of button
        // reads before this change.
        change.buttonReads = buttonReads_;
        leds_.push_back(change);
      }
      std::snprintf(line, sizeof line, "%" PRId64 " 0x%04x led %s", change.timeMs, request,
                    request == kLedA ? "A" : "B");
      appendLog(line);
      return 0;
    }
    case kButton: {
      std::lock_guard<std::mutex> lock(mutex_);
      // Returns 0 while held and 1 while released.
      return readButtonLocked() ? 0 : 1;
    }
    case kSetup: {
      // The driver copies exactly the block in and out; a smaller buffer
      // would make it read past the caller's memory.
      if (buffer->size() < kSetupSize) {
        *error = EFAULT;
        return -1;
      }
      // Only the first kSetupSize bytes are kept; any longer tail in the buffer is ignored.
      std::vector<uint8_t> block(buffer->begin(), buffer->begin() + kSetupSize);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        setup_ = block;
        ++setupCount_;
      }
      std::snprintf(line, sizeof line, "%" PRId64 " 0x%04x setup ", nowMs(), request);
      appendLog(line + hex::encode(block));
      return 0;
    }
    default:
      *error = ENOTTY;
      return -1;
  }
  // Reached only from kInit.
  std::snprintf(line, sizeof line, "%" PRId64 " 0x%04x init", nowMs(), request);
  appendLog(line);
  return 0;
}

void GpioSimulator::press() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any queued script is discarded so the steady state answers the very next read.
  script_.clear();
  pressed_ = true;
}

void GpioSimulator::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.clear();
  pressed_ = false;
}

void GpioSimulator::scriptButton(bool held, uint64_t reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A zero count queues nothing.
  if (reads > 0) script_.push_back(Segment{held, reads});
}

// Reports what the next read would return without taking a read, skipping spent segments.
bool GpioSimulator::buttonHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Segment& s : script_) {
    if (s.reads > 0) return s.held;
  }
  return pressed_;
}

uint64_t GpioSimulator::buttonReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buttonReads_;
}

uint64_t GpioSimulator::initCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initCount_;
}

std::vector<GpioSimulator::LedChange> GpioSimulator::ledHistory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return leds_;
}

void GpioSimulator::clearLedHistory() {
  std::lock_guard<std::mutex> lock(mutex_);
  leds_.clear();
}

std::vector<uint8_t> GpioSimulator::setupBlock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setup_;
}

uint64_t GpioSimulator::setupCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setupCount_;
}

std::string GpioSimulator::control(const std::string& line) {
  const ControlLine c = parseControlLine(line);
  const std::string &command = c.word(0), &argument = c.word(1), &extra = c.word(2);
  // At most two words are accepted; every command except hold and free needs no argument.
  if (!extra.empty()) return "error: too many arguments";
  uint64_t count = 0;
  if (command == "press" && argument.empty()) {
    press();
    return "ok";
  }
  if (command == "release" && argument.empty()) {
    release();
    return "ok";
  }
  // hold and free need a count of at most a billion; zero is accepted but changes nothing.
  if ((command == "hold" || command == "free") && parseCount(argument, &count)) {
    scriptButton(command == "hold", count);
    return "ok";
  }
  if (command == "clear" && argument.empty()) {
    clearLedHistory();
    return "ok";
  }
  if (command == "leds" && argument.empty()) {
    // "A@620/4 B@1120/9 ...": phase, ms, button reads before the change.
    std::string out;
    for (const LedChange& c : ledHistory()) {
      if (!out.empty()) out += ' ';
      out += (c.request == kLedA ? "A@" : "B@") + std::to_string(c.timeMs) + "/" +
             std::to_string(c.buttonReads);
    }
    return out.empty() ? "none" : out;
  }
  if (command == "setup" && argument.empty()) {
    std::vector<uint8_t> block = setupBlock();
    return block.empty() ? "none" : hex::encode(block);
  }
  if (command == "state" && argument.empty()) {
    std::vector<LedChange> leds = ledHistory();
    // The LED shown is the one of the last recorded change, "off" when the history is empty,
    // including after clear.
    std::string led = leds.empty() ? "off" : (leds.back().request == kLedA ? "A" : "B");
    // Each value is read under its own lock by a separate call.
    return std::string("button=") + (buttonHeld() ? "held" : "released") +
           " reads=" + std::to_string(buttonReads()) + " led=" + led +
           " changes=" + std::to_string(leds.size()) + " init=" + std::to_string(initCount()) +
           " setup=" + std::to_string(setupCount());
  }
  if (command == "help") {
    return "press | release | hold N | free N | state | leds | setup | clear";
  }
  return "error: unknown command (try help)";
}

}  // namespace tavik::sim
