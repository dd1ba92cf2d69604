// The module around a unit test, inside the test's own sysroot: the virtual
// printer on /dev/usblp0 (listed in the kernel's USB device list), and the
// real log, settings store and printer port. Fixtures derive from it
// (tests/unit/net/EngineFixture.h, tests/unit/ocp/OcpFixture.h); their
// tests link the virtual printer, the config and the printer libraries.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/Logger.h"
#include "config/ConfigStore.h"
#include "platform/LogFiles.h"
#include "printer/PrinterPort.h"
#include "sim/printer/VirtualPrinter.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {

class ModuleRig {
 protected:
  // `clock` is the clock the port gets when a fixture asks for the rig's.
  explicit ModuleRig(TestClock::Options clock = {}) : clock_(clock) {}

  static constexpr const char* kDeviceList =
      "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=12  MxCh= 0\n"
      "P:  Vendor=0016 ProdID=0101 Rev= 1.00\n";
  static sim::PrinterConfig quickPrinter() {
    sim::PrinterConfig pc;
    pc.timeScale = 0.01;  // actions at a hundredth of their time
    return pc;
  }

  // The kernel's device list and the virtual printer on /dev/usblp0.
  void startPrinter(const sim::PrinterConfig& config = quickPrinter(),
                    const char* deviceList = kDeviceList) {
    writeFile(root_.path("/proc/bus/usb/devices"), deviceList);
    printer_ = std::make_unique<sim::VirtualPrinter>(config);
    ASSERT_TRUE(printer_->start(root_.root()));
  }

  // The log (every level, stamped by `logClock`), the store with the
  // records `write(store)` puts in (it returns the write's result) loaded,
  // and the port on `clock`.
  template <typename Write>
  void startModule(Write write, Clock& clock, LogClock logClock = &systemLogTime) {
    logger_ = std::make_unique<Logger>(platform::logFiles(), logClock);
    logger_->setThreshold(0);
    config_ = std::make_unique<ConfigStore>();
    ASSERT_EQ(write(*config_), 0);
    config_->load();
    port_ = std::make_unique<PrinterPort>(clock);
  }

  std::string logText() const {
    return readFile(root_.path("/var/log/tavik.log.0")) + readFile(root_.path("/var/log/tavik.log.1"));
  }
  std::string transcript() const { return readFile(root_.path("/sim/printer/transcript.log")); }

  ScopedSysroot root_;
  TestClock clock_;
  std::unique_ptr<sim::VirtualPrinter> printer_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<ConfigStore> config_;
  std::unique_ptr<PrinterPort> port_;
};

}  // namespace tavik::test
