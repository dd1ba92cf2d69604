// The start, supervision and orderly stop of TavikServer: loads the settings,
// logs the start banner, starts the services the settings enable, then ticks
// every 100 ms on the main thread, blinking the status LED, watching the reset
// button (a hold of more than 30 ticks is a factory reset) and ending as soon
// as one of the watched services stops running. Internal to server/; used by
// the entry point and the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/Clock.h"
#include "platform/DeviceFile.h"

namespace tavik {

class ConfigStore;
class Logger;
class PrinterPort;
class Service;

// The setting that starts a service.
enum class ServiceSwitch {
  kAlways,    // the admin service
  kUsbSpool,  // ServiceConfig usb_spool
  kNetSpool,  // ServiceConfig net_spool
  kNetSdk,    // ServiceConfig net_sdk
  kOcp,       // OcpConfig enabled
};

// One service the entry point owns: a row of its service table. The rows
// start in table order and stop in rising `stopStep`.
struct ServiceRow {
  const char* name;
  Service* service;        // borrowed; null: nothing serves this row
  ServiceSwitch enabledBy;
  bool watched;            // its stop ends supervision
  int stopStep;            // 1 stops first
};

class Supervisor {
 public:
  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr int kLedTicks = 5;         // LED changes every 5 ticks
  static constexpr int kResetHoldTicks = 30;  // a longer hold resets the module

  // GPIO driver requests (argument-less).
  static constexpr unsigned long kGpioInit = 0x5500;
  static constexpr unsigned long kGpioLedA = 0x5506;
  static constexpr unsigned long kGpioLedB = 0x5507;
  static constexpr unsigned long kGpioButton = 0x5508;  // 0 while held

  // Borrows the logger, the store, the printer port, the services of the
  // table and the clock it ticks on, all of which must outlive the
  // supervisor. The services are started with *port; with no port no
  // service is started.
  Supervisor(Logger& logger, ConfigStore& config, PrinterPort* port,
             std::vector<ServiceRow> services, Clock& clock = Clock::system());
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Closes the printer once the services have stopped.
  void setPrinterClose(std::function<void()> close) { closePrinter_ = std::move(close); }
  // Reads the module's TLS key before the services start, or makes one
  // (logged either way). The entry point asks for it; tests of the loop
  // need no key.
  void setLoadsModuleKey(bool on) { loadsModuleKey_ = on; }

  // The whole life of the program once its objects exist: configure, start,
  // supervise, stop. Returns the exit status, 0.
  int run(int argc, const char* const* argv);

  // The steps run() is made of, in order.
  void configure(int argc, const char* const* argv);  // settings, threshold, "-c", banner
  void startServices();                               // key, services, GPIO driver
  void supervise();                                   // the tick loop
  void stop();                                        // services, printer, last log line

  // Exactly one argument "-c" selects console logging.
  static bool consoleRequested(int argc, const char* const* argv);

  // Ticks counted by the loop so far (readable from another thread).
  int32_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

 private:
  bool enabled(const ServiceRow& row) const;
  // The stored port of a row's network service and its field's name; false
  // for a row without one (the admin port is fixed, the USB bridge has none).
  bool storedPort(const ServiceRow& row, const char** field, int32_t* value) const;
  // Enabled, and a stored port it can listen on: started and watched.
  bool runs(const ServiceRow& row) const;
  bool watchedServicesRunning() const;
  void blinkLed();
  void watchButton();
  void factoryReset();
  void loadModuleKey();  // read, make or replace the TLS key, and log it

  Logger& logger_;
  ConfigStore& config_;
  PrinterPort* port_;
  std::vector<ServiceRow> services_;  // in start order
  Clock& clock_;  // not owned
  std::function<void()> closePrinter_;
  bool loadsModuleKey_ = false;

  platform::DeviceFile gpio_;
  std::atomic<int32_t> ticks_{0};  // written by the loop only
  int ledPhase_ = 0;
  int buttonHeldTicks_ = 0;
};

}  // namespace tavik
