// OCP sessions on the real printer port in front of the virtual printer,
// with the real log, settings store and accounts in a private sysroot.
// Long waits (the 2 s login delay, cleaning polls) are recorded by the
// port's clock instead of being slept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/Logger.h"
#include "config/ConfigStore.h"
#include "ocp/OcpSession.h"
#include "platform/LogFiles.h"
#include "printer/PrinterPort.h"
#include "sim/printer/VirtualPrinter.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {

// Real time, except that sleeps of a second or more jump the clock forward
// at once (and are counted) instead of blocking the test.
class SkippingClock : public PortClock {
 public:
  void now(int64_t* seconds, int64_t* micros) override {
    auto t = std::chrono::steady_clock::now().time_since_epoch();
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t).count() + skippedUs_;
    *seconds = us / 1000000;
    *micros = us % 1000000;
  }
  void sleepMs(int ms) override {
    if (ms >= 1000) {
      skippedUs_ += int64_t(ms) * 1000;
      longSleepsMs_ += ms;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  int64_t longSleepsMs() const { return longSleepsMs_.load(); }

 private:
  std::atomic<int64_t> skippedUs_{0};
  std::atomic<int64_t> longSleepsMs_{0};
};

class OcpFixture : public ::testing::Test {
 protected:
  // Settings of the shell; tests change them before the first session.
  OcpConfig ocp = [] {
    OcpConfig c = defaultOcpConfig();
    c.echo = 0;  // most tests read plain replies
    return c;
  }();

  void SetUp() override {
    writeFile(root_.path("/proc/bus/usb/devices"),
              "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=12  MxCh= 0\n"
              "P:  Vendor=0016 ProdID=0101 Rev= 1.00\n");
    sim::PrinterConfig pc;
    pc.timeScale = 0.01;
    printer_ = std::make_unique<sim::VirtualPrinter>(pc);
    ASSERT_TRUE(printer_->start(root_.root()));
  }

  void startModule() {
    logger_ = std::make_unique<Logger>(platform::logFiles());
    logger_->setThreshold(0);
    config_ = std::make_unique<ConfigStore>();
    ASSERT_EQ(config_->writeOcp(ocp), 0);
    config_->load();
    port_ = std::make_unique<PrinterPort>(clock_);
  }

  // A connected session and its greeting.
  std::unique_ptr<OcpSession> connect(std::string* greeting = nullptr) {
    if (!port_) startModule();
    auto s = std::make_unique<OcpSession>();
    const std::string& g = s->connect(*port_, *logger_, *config_, "10.0.0.9");
    if (greeting != nullptr) *greeting = g;
    return s;
  }

  // One chunk's answer, followed by "<closed>" when the session ends the
  // connection after it.
  static std::string send(OcpSession& s, const std::string& chunk) {
    const std::string* r = s.receive(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    if (r == nullptr) return "<closed>";
    return s.state() == OcpSession::kClosing ? *r + "<closed>" : *r;
  }

  // A session in command mode with the device open.
  std::unique_ptr<OcpSession> openSession() {
    auto s = connect();
    EXPECT_EQ(send(*s, "OpenDevice\r\n"), "00000000 - Success\r\nTAVIK TC-D200> ");
    return s;
  }

  std::string transcript() const { return readFile(root_.path("/sim/printer/transcript.log")); }
  std::string logText() const {
    return readFile(root_.path("/var/log/tavik.log.0")) +
           readFile(root_.path("/var/log/tavik.log.1"));
  }

  ScopedSysroot root_;
  SkippingClock clock_;
  std::unique_ptr<sim::VirtualPrinter> printer_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<ConfigStore> config_;
  std::unique_ptr<PrinterPort> port_;
};

}  // namespace tavik::test
