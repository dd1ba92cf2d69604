// The USB gadget bridge: makes the module look, on its USB device port,
// like the card printer itself, and relays between the PC and the printer.
// Public face of usb/ for the entry point.
//
// The bridge loads the gadget driver g_usbtavik with the printer's own USB
// identity and talks to it through /dev/usbtavik. Four threads:
//   thread_monitor      every second: opens the gadget while the printer is
//                       there, closes it (and unloads the driver) when not;
//   thread_ioctl        control requests from the PC: vendor requests are
//                       forwarded to the printer as command frames, bRequest
//                       0xF0 is answered by the module (LocalRequests.h);
//   thread_data_pc2prn  the PC's print data to the printer, under printer
//                       ownership 2 (the USB spool session, ended after more
//                       than 10 s without data);
//   thread_data_prn2pc  the printer's returned data to the PC, left alone
//                       while another session owns the printer.
//
// Locks: the bridge lock serialises one vendor request, one transfer in
// either direction, and the opening and closing of the gadget; the gadget
// lock is held for one read, write or ioctl on the gadget. Order: bridge
// lock, then gadget lock, then any PrinterPort lock; never the other way.
//
// Every thread keeps its own handle on the gadget and follows the current
// one: after the monitor closes and reopens the gadget (printer unplugged
// and plugged in again) the threads serve the new one.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DeviceFile.h"
#include "printer/PrinterPort.h"
#include "base/Logger.h"
#include "base/Service.h"
#include "usb/LocalRequests.h"

namespace tavik {

class ConfigStore;
class PrinterApi;

class USBDevice : public Service {
 public:
  static constexpr int kSpoolSession = PrinterPort::kUsbBridgeSession;  // 2
  static constexpr int kSpoolWaitSeconds = 600;  // for printer ownership
  static constexpr int kSpoolIdleEndMs = 10000;  // a session ends after more
  static constexpr int kDataPollMs = 50;         // PC data wait, one idle step
  static constexpr int kRequestPollMs = 2;       // control request wait
  static constexpr int kPrinterIdleMs = 20;      // nothing from the printer
  static constexpr int kOtherOwnerMs = 50;       // printer owned by another
  static constexpr int kMonitorMs = 1000;
  static constexpr int kClosedWaitMs = 50;       // a thread without a gadget
  static constexpr int kStartPauseMs = 50;       // monitor first, then the rest
  static constexpr int kCloseNoticeMs = 200;     // PC's time to see the notice
  static constexpr int kPcWriteAttempts = 100;
  static constexpr int kPcWriteRetryMs = 50;
  static constexpr size_t kBlock = 4096;  // transfers move in blocks of this

  // Sleeps (not the gadget's poll waits) go through `clock`; tests pass a
  // faster one. Borrowed.
  explicit USBDevice(Clock& clock = Clock::system());
  // Stops with final = 1 and waits for the threads.
  ~USBDevice() override;
  USBDevice(const USBDevice&) = delete;
  USBDevice& operator=(const USBDevice&) = delete;

  // Unloads a left-over driver, opens the gadget (a missing printer leaves
  // it closed for the monitor to open later) and starts the four threads.
  // Returns 0, or -1 when already started or a thread cannot be created.
  // The objects are borrowed until stop.
  int start(PrinterPort& port, Logger& logger, ConfigStore& config) override;
  // True while the threads run.
  bool isRunning() const override { return monitorRun_.load(); }
  void stop() override { stop(true); }

  // Sends the closing notice, closes the gadget and unloads the driver if it
  // is open; with `final` also ends the four threads. Returns the close
  // result, -1 when the gadget was not open.
  int stop(bool final);

  bool gadgetOpen() const { return gadgetOpen_.load(); }
  // 2 while the USB spool session owns the printer, else 0.
  int spoolState() const { return spool_.load(); }

  // The shell command that loads the driver with the printer's identity
  // (the 640-byte block of PrinterPort::describe). Values that would leave
  // their place on the command line are refused (false): the identifiers
  // and the revision must be plain words, and the quoted strings have the
  // shell's special characters escaped.
  static bool insmodCommand(const char* identity, std::string* command);

  // The thread functions, each given the bridge.
  friend void thread_monitor(USBDevice* device);
  friend void thread_ioctl(USBDevice* device);
  friend void thread_data_pc2prn(USBDevice* device);
  friend void thread_data_prn2pc(USBDevice* device);

 private:
  // A thread's own handle on the gadget, re-attached whenever the gadget
  // was closed or reopened since the thread last looked. Closing the gadget
  // closes every view too: the driver can only be unloaded once nothing
  // holds it open, and a thread may be waiting for the bridge lock.
  struct GadgetView {
    platform::DeviceFile file;
    uint64_t generation = 0;  // used by its thread only
  };

  void logUsb(LogLevel level, int session, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Both expect the bridge lock held.
  int openGadget();  // 0 or -1
  int initDevice();  // load the driver: 0 or -1
  void closeDevice();  // unload the driver if loaded
  bool moduleLoaded();
  // Sends a notice on the gadget (gadget lock). 0 or -1.
  int sendNotice(uint32_t notice);
  // Sends the closing notice, closes the gadget and unloads the driver
  // (bridge lock, taken twice). The close result, -1 when it was not open.
  int closeGadget();

  // Brings `view` to the current gadget; true when it is open now.
  bool follow(GadgetView* view);

  void monitorLoop();
  void requestLoop();
  void pcToPrinterLoop();
  void printerToPcLoop();
  // Fetches and answers one control request; false when none could be
  // fetched.
  bool handleRequest(GadgetView* view, std::vector<uint8_t>* block);
  // Under the bridge lock: reads one block from the PC and writes it to the
  // printer, opening the spool session first. Bytes read from the PC (0:
  // none; a block dropped because the printer stayed owned counts too).
  ssize_t spoolBlock(GadgetView* view, std::vector<uint8_t>* data);
  // Writes to the PC in at most kPcWriteAttempts attempts. Bytes written.
  size_t writeToPc(GadgetView* view, const uint8_t* data, size_t size);
  // Sleeps `ms` in short steps while `flag` stays set.
  void nap(int ms, const std::atomic<bool>& flag);
  void endThreads();

  Clock& clock_;
  PrinterPort* port_ = nullptr;     // borrowed from start to stop
  Logger* logger_ = nullptr;        // borrowed
  ConfigStore* config_ = nullptr;   // borrowed
  std::unique_ptr<PrinterApi> api_;             // set by start; used under bridgeMutex_
  std::unique_ptr<usb::LocalRequests> local_;  // set by start; guarded by bridgeMutex_

  // One vendor request, one transfer in either direction, the opening and
  // closing of the gadget. Taken before gadgetMutex_ and any port lock.
  std::mutex bridgeMutex_;
  // One read, write or ioctl on the gadget. Taken after bridgeMutex_ when
  // both are held.
  std::mutex gadgetMutex_;
  platform::DeviceFile gadget_;          // guarded by gadgetMutex_; opened and closed
                                         // under bridgeMutex_ too
  std::atomic<bool> gadgetOpen_{false};
  std::atomic<uint64_t> generation_{0};  // bumped on every open and close

  GadgetView requestView_, pc2prnView_, prn2pcView_;  // one per thread

  std::thread monitor_, request_, pc2prn_, prn2pc_;
  std::atomic<bool> monitorRun_{false}, requestRun_{false}, pc2prnRun_{false},
      prn2pcRun_{false};
  std::atomic<bool> finalStop_{false};
  // Set while a stop closes the gadget: the wait for printer ownership,
  // made with the bridge lock held, gives up.
  std::atomic<bool> closing_{false};
  std::atomic<int> spool_{0};  // written by thread_data_pc2prn under bridgeMutex_
};

}  // namespace tavik
