// The module's USB gadget driver g_usbtavik off the module, with the PC
// plugged into its device port. Public face of sim/gadget/ (library
// tavik_gadgetsim) for tests, the PC-side tool and the tavik-gadget-sim
// program.
//
// Driver side, $ROOT/dev/usbtavik (device socket):
//   - opens only while the sysroot's stub insmod has loaded g_usbtavik
//     ($ROOT/sim/modules lists it); otherwise, and on every open file
//     after the stub rmmod took the module out, ENODEV, as on the module;
//   - POLLPRI while a control request from the PC waits to be fetched,
//     POLLIN while the PC's bulk data waits, POLLOUT while the PC can take
//     more;
//   - 0x80016721 delivers the oldest waiting request in the request block
//     (platform/UsbGadget.h); EAGAIN when none waits;
//   - 0xC0016722 takes the completion of the delivered request (status,
//     length, reply) and hands it back to the PC, or records a notice;
//   - read takes the PC's bulk data (EAGAIN when there is none), write
//     hands bytes to the PC (EAGAIN while the PC does not read).
// Faults a test can switch on (control "fault hangup|fetch on|off"): every
// poll also reports POLLERR | POLLHUP at once, as the driver does with no
// host attached or the host suspended; or POLLPRI is reported while the
// request fetch fails (EIO).
// What it saw goes to $ROOT/sim/gadget.log: loads with the insmod
// parameters, unloads, opens, notices, requests and completions.
//
// PC side, $ROOT/sim/gadget.ctl (one line each way; see control()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/DeviceServer.h"

namespace tavik::sim {

class GadgetSimulator {
 public:
  // What the PC got for a control transfer.
  struct Transfer {
    uint32_t status = 0;         // the bridge's completion status
    uint32_t length = 0;         // the length it completed with
    std::vector<uint8_t> reply;  // device-to-host: at most wLength bytes
  };
  enum class TransferResult { kDone, kNoDevice, kTimeout };

  // The PC keeps at most this much bulk data queued for the module, as the
  // USB host would stop sending while the device does not take it.
  static constexpr size_t kPcSendWindow = 64 * 1024;
  // The PC side keeps what the module sent up to this much unread.
  static constexpr size_t kPcReceiveLimit = 4 * 1024 * 1024;

  GadgetSimulator();
  ~GadgetSimulator();
  GadgetSimulator(const GadgetSimulator&) = delete;
  GadgetSimulator& operator=(const GadgetSimulator&) = delete;

  // Serves hostRoot/dev/usbtavik and hostRoot/sim/gadget.ctl and watches
  // hostRoot/sim/modules. False with errno when a socket cannot be set up.
  bool start(const std::string& hostRoot);
  void stop();

  // The PC sends a control request and waits up to timeoutMs for the
  // bridge's completion. Host-to-device requests carry `data`;
  // device-to-host ones ask for at most `wLength` reply bytes.
  TransferResult controlTransfer(uint8_t requestType, uint8_t request, uint16_t value,
                                 const std::vector<uint8_t>& data, uint16_t wLength,
                                 int timeoutMs, Transfer* out);
  // The PC sends bulk data; waits up to timeoutMs for the module to take it
  // in. Returns the bytes queued (fewer on time-out), -1 without a gadget.
  long sendBulk(const uint8_t* data, size_t size, int timeoutMs);
  // Takes up to `max` bytes the module sent to the PC.
  std::vector<uint8_t> receiveBulk(size_t max);
  // While stalled the PC reads nothing: the module's writes fail (EAGAIN).
  void setStalled(bool stalled);
  enum class Fault { kHangup, kFetch };
  void setFault(Fault fault, bool on);

  bool loaded();
  int openFiles() const { return openFiles_.load(); }
  std::string params() const;  // insmod arguments of the current load
  std::vector<uint32_t> notices() const;
  uint64_t bytesFromPc() const;  // taken by the module so far
  uint64_t bytesToPc() const;    // written by the module so far

  // Answers one control line ("OK ..." or "ERR ..."):
  //   state | params | notices | help
  //   vendor TYPE REQUEST VALUE [HEXDATA | WLENGTH]   (numbers hex 0x.. or
  //          decimal; host-to-device takes hex data, device-to-host a
  //          reply size, default 4096) -> OK status=0x%08X length=N data=HEX
  //   bulk HEXDATA -> OK N      read [MAX] -> OK HEX      stall on|off
  //   fault hangup|fetch on|off
  std::string control(const std::string& line);

 private:
  class Model;
  class File;
  friend class File;

  // Where the PC waits for its transfer to end.
  struct Outcome {
    bool finished = false;
    TransferResult result = TransferResult::kTimeout;
    Transfer transfer;
  };
  struct Pending {
    uint8_t requestType = 0, request = 0;
    uint16_t value = 0, wLength = 0;
    std::vector<uint8_t> data;
    std::shared_ptr<Outcome> outcome;
  };
  // Ends every waiting and delivered transfer with `result`. Expects mutex_.
  void abandonLocked(TransferResult result);

  // Re-reads $ROOT/sim/modules; a change of state starts a new generation.
  // Expects mutex_ held.
  void refreshLocked();
  void watch();
  void appendLog(const std::string& line);
  std::string readParams() const;

  // Driver operations of open file `generation`.
  int64_t ioctl(uint64_t generation, uint32_t request, std::vector<uint8_t>* buffer, int* error);
  int64_t read(uint64_t generation, uint32_t max, std::vector<uint8_t>* out, int* error);
  int64_t write(uint64_t generation, const std::vector<uint8_t>& data, int* error);
  int64_t poll(uint64_t generation, uint32_t events, int32_t timeoutMs, int* error);
  uint32_t eventsLocked() const;

  std::string root_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<DeviceServer> device_;
  std::unique_ptr<ControlServer> control_;
  std::thread watcher_;
  std::atomic<bool> running_{false};
  std::atomic<int> openFiles_{0};

  mutable std::mutex mutex_;
  std::condition_variable changed_;   // any state change below
  bool loaded_ = false;               // guarded by mutex_
  uint64_t generation_ = 1;           // guarded by mutex_; new on every load and unload
  std::string params_;                // guarded by mutex_
  std::vector<uint32_t> notices_;     // guarded by mutex_
  std::deque<Pending> pending_;       // guarded by mutex_; waiting to be fetched
  bool inFlight_ = false;             // guarded by mutex_; delivered, not completed
  Pending current_{};                 // guarded by mutex_; the delivered one
  std::deque<uint8_t> fromPc_;        // guarded by mutex_
  std::deque<uint8_t> toPc_;          // guarded by mutex_
  bool stalled_ = false;              // guarded by mutex_
  bool hangupFault_ = false;          // guarded by mutex_
  bool fetchFault_ = false;           // guarded by mutex_
  uint64_t bytesFromPc_ = 0;          // guarded by mutex_
  uint64_t bytesToPc_ = 0;            // guarded by mutex_

  std::mutex logMutex_;  // serialises appends to gadget.log
};

}  // namespace tavik::sim
