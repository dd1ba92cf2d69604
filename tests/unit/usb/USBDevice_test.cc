// The bridge in-process, against the virtual printer and the gadget
// simulator in a private sysroot. The printer port runs on a clock whose
// sleeps pass at once (a 600 s ownership wait takes no time); the bridge's
// own pauses run twenty times faster than on the module.
#include "usb/USBDevice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "config/ConfigStore.h"
#include "base/Logger.h"
#include "platform/LogFiles.h"
#include "sim/gadget/GadgetSimulator.h"
#include "sim/printer/VirtualPrinter.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

// A "CC" frame asking the printer for its status; the printer answers it
// on its data channel with a 20-byte "CC" frame.
const std::vector<uint8_t> kStatusFrame = {'C', 'C', 2, 0, 11, 0, 0, 0, 0, 0, 0};
constexpr size_t kStatusAnswer = 20;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sim::makeSysroot(root_.root(), &error), 0) << error;
    sim::PrinterConfig config;
    config.timeScale = 0.01;
    printer_ = std::make_unique<sim::VirtualPrinter>(config);
    ASSERT_TRUE(printer_->start(root_.root()));
    ASSERT_TRUE(gadget_.start(root_.root()));
    logger_ = std::make_unique<Logger>(platform::logFiles());
    logger_->setThreshold(0);
    store_ = std::make_unique<ConfigStore>();
    port_ = std::make_unique<PrinterPort>(portClock_);
    usb_ = std::make_unique<USBDevice>(bridgeClock_);
  }
  void TearDown() override {
    usb_.reset();
    port_.reset();
  }

  void startBridge() { ASSERT_EQ(usb_->start(*port_, *logger_, *store_), 0); }
  bool gadgetOpen() {
    return gadget_.control("state").find("loaded=1 open=1") != std::string::npos;
  }
  std::string log() const { return test::readFile(root_.path("/var/log/tavik.log.0")); }
  bool waitForLog(const std::string& text) {
    return test::waitFor([&] { return log().find(text) != std::string::npos; });
  }
  size_t count(const std::string& text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // Collects what reached the PC until `size` bytes came or 10 s passed.
  std::vector<uint8_t> receive(size_t size) {
    std::vector<uint8_t> got;
    test::waitFor([&] {
      auto more = gadget_.receiveBulk(size - got.size());
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= size;
    });
    return got;
  }
  void sendFromPc(const std::vector<uint8_t>& data) {
    ASSERT_EQ(gadget_.sendBulk(data.data(), data.size(), 5000), long(data.size()));
  }

  test::ScopedSysroot root_;
  std::unique_ptr<sim::VirtualPrinter> printer_;
  sim::GadgetSimulator gadget_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<ConfigStore> store_;
  // Sleeps move the port's clock on without waiting.
  test::TestClock portClock_{{.realTime = true, .yield = true}};
  // The bridge sleeps a twentieth of what it asks (at least 1 ms).
  test::TestClock bridgeClock_{
      {.realTime = true, .skip = false, .realDivisor = 20, .realMinUs = 1000}};
  std::unique_ptr<PrinterPort> port_;
  std::unique_ptr<USBDevice> usb_;
};

TEST_F(BridgeTest, PcDataWaitsForOwnershipAndFailsAfterTenMinutes) {
  startBridge();
  ASSERT_TRUE(test::waitFor([&] { return gadgetOpen(); }));
  ASSERT_EQ(port_->acquire(10, 0), 10);  // a network client has the printer
  int64_t before = portClock_.nowMs();
  sendFromPc(kStatusFrame);
  ASSERT_TRUE(waitForLog("[00000002][      local USB] SPOOL SESSION ON FAILED")) << log();
  // The wait counts clock time: skipped sleeps and the real time between them.
  EXPECT_GE(portClock_.nowMs() - before, 600 * 1000);
  // The block read at that moment never reached the printer.
  EXPECT_FALSE(printer_->model().hasReply());
  EXPECT_EQ(usb_->spoolState(), 0);
  EXPECT_EQ(port_->owner(), 10);

  // The next data tries again and gets the printer once it is free.
  port_->release(10);
  sendFromPc(kStatusFrame);
  ASSERT_TRUE(waitForLog("SPOOL SESSION ON\n")) << log();
  EXPECT_EQ(port_->owner(), USBDevice::kSpoolSession);
  std::vector<uint8_t> answer = receive(kStatusAnswer);
  ASSERT_EQ(answer.size(), kStatusAnswer);
  EXPECT_EQ(answer[0], 'C');
  EXPECT_EQ(answer[1], 'C');
  EXPECT_TRUE(waitForLog("READ_FROM_PC 11 Bytes, WRITE_TO_PRINTER 11 Bytes")) << log();
  EXPECT_TRUE(waitForLog("READ_FROM_PRINTER 20 Bytes, WRITE_TO_PC 20 Bytes")) << log();
}

TEST_F(BridgeTest, PrinterDataIsLeftAloneWhileAnotherSessionOwnsThePrinter) {
  startBridge();
  ASSERT_TRUE(test::waitFor([&] { return gadgetOpen(); }));
  ASSERT_EQ(port_->acquire(10, 0), 10);
  // A read the bridge began before the printer was taken may still finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(port_->write(kStatusFrame.data(), kStatusFrame.size()), ssize_t(kStatusFrame.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(printer_->model().hasReply());  // still the network client's
  EXPECT_EQ(gadget_.bytesToPc(), 0u);

  port_->release(10);  // nobody owns it: the bridge passes the data on
  EXPECT_EQ(receive(kStatusAnswer).size(), kStatusAnswer);
  // When another session takes the printer the bridge says how much it sent.
  ASSERT_EQ(port_->acquire(11, 0), 11);
  EXPECT_TRUE(waitForLog("[00000002][      local USB] Transmitted 20 Bytes")) << log();
  port_->release(11);
}

TEST_F(BridgeTest, PcThatStopsReadingLosesTheRestOfThatBlockOnce) {
  startBridge();
  ASSERT_TRUE(test::waitFor([&] { return gadgetOpen(); }));
  gadget_.setStalled(true);
  ASSERT_EQ(port_->write(kStatusFrame.data(), kStatusFrame.size()), ssize_t(kStatusFrame.size()));
  ASSERT_TRUE(waitForLog("WRITE_TO_PC DROPPED 20 Bytes")) << log();
  EXPECT_TRUE(waitForLog("READ_FROM_PRINTER 20 Bytes, WRITE_TO_PC 0 Bytes")) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count("WRITE_TO_PC DROPPED"), 1u);

  // The bridge goes on with the printer's next data.
  gadget_.setStalled(false);
  ASSERT_EQ(port_->write(kStatusFrame.data(), kStatusFrame.size()), ssize_t(kStatusFrame.size()));
  EXPECT_EQ(receive(kStatusAnswer).size(), kStatusAnswer);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(gadget_.receiveBulk(4096).empty());
}

TEST_F(BridgeTest, PrinterAbsentAtStartThenPluggedIn) {
  printer_->unplug();
  startBridge();
  EXPECT_TRUE(usb_->isRunning());
  EXPECT_FALSE(usb_->gadgetOpen());
  EXPECT_FALSE(gadget_.loaded());
  printer_->plug();
  ASSERT_TRUE(test::waitFor([&] { return gadgetOpen(); })) << gadget_.control("state");
  // The request thread, started before the gadget existed, serves it.
  sim::GadgetSimulator::Transfer t;
  ASSERT_EQ(gadget_.controlTransfer(0xC0, 0x00, 0, {}, 64, 5000, &t),
            sim::GadgetSimulator::TransferResult::kDone);
  EXPECT_EQ(t.status, 4u);
  EXPECT_EQ(t.reply.size(), 12u);
}

TEST_F(BridgeTest, FinalStopSendsTheClosingNoticeUnloadsAndFreesThePrinter) {
  startBridge();
  ASSERT_TRUE(test::waitFor([&] { return gadgetOpen(); }));
  sendFromPc(kStatusFrame);
  ASSERT_TRUE(test::waitFor([&] { return port_->owner() == USBDevice::kSpoolSession; }));
  EXPECT_EQ(usb_->stop(true), 0);
  EXPECT_FALSE(usb_->isRunning());
  EXPECT_EQ(gadget_.notices(), (std::vector<uint32_t>{0x80000001, 0x80000000}));
  EXPECT_FALSE(gadget_.loaded());
  EXPECT_NE(test::readFile(root_.path("/sim/commands.log")).find("rmmod -w g_usbtavik\n"),
            std::string::npos);
  EXPECT_EQ(port_->owner(), 0);
  EXPECT_EQ(usb_->stop(true), -1);  // nothing left to close
}

// A network session keeps the printer (its server did not stop in time)
// while a USB print job waits for it: stopping the bridge still ends soon.
TEST_F(BridgeTest, StopEndsWhileAUsbJobWaitsForAPrinterANetworkSessionHolds) {
  // The printer's ten-minute wait takes its real time here.
  port_ = std::make_unique<PrinterPort>(Clock::system());
  startBridge();
  ASSERT_TRUE(test::waitFor([&] { return gadgetOpen(); }));
  ASSERT_EQ(port_->acquire(10, 0), 10);
  sendFromPc(kStatusFrame);
  ASSERT_TRUE(test::waitFor([&] { return gadget_.bytesFromPc() == kStatusFrame.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // waiting for the printer now

  std::atomic<bool> stopped{false};
  auto began = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    usb_->stop(true);
    stopped = true;
  });
  bool inTime = test::waitFor([&] { return stopped.load(); }, std::chrono::seconds(5));
  auto took = std::chrono::steady_clock::now() - began;
  if (!inTime) port_->release(10);  // lets a stuck bridge go on, so that the test ends
  stopper.join();
  EXPECT_TRUE(inTime) << "stop waited for the printer";
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_FALSE(usb_->isRunning());
  EXPECT_FALSE(gadget_.loaded());
  EXPECT_NE(log().find("[00000002][      local USB] SPOOL SESSION ON FAILED"), std::string::npos)
      << log();
  EXPECT_EQ(usb_->spoolState(), 0);
  EXPECT_EQ(port_->owner(), inTime ? 10 : 0);  // the network session keeps it
}

// A final stop that begins while the monitor is opening the gadget (the
// printer came back a moment ago) leaves neither the gadget open nor its
// driver loaded.
TEST_F(BridgeTest, FinalStopDuringTheMonitorsOpenClosesTheGadget) {
  // insmod takes its time after loading, so that the stop below falls
  // inside the monitor's opening of the gadget.
  const std::string insmod = root_.path("/sbin/insmod");
  ASSERT_EQ(::rename(insmod.c_str(), (insmod + ".real").c_str()), 0);
  ASSERT_TRUE(test::writeFile(insmod, "#!/bin/sh\n\"$0.real\" \"$@\"\nstatus=$?\n"
                                      ": >\"$0.ran\"\nsleep 0.5\nexit $status\n"));
  ASSERT_EQ(::chmod(insmod.c_str(), 0755), 0);
  printer_->unplug();
  startBridge();
  ASSERT_FALSE(usb_->gadgetOpen());
  printer_->plug();
  ASSERT_TRUE(test::waitFor([&] { return test::fileExists(insmod + ".ran"); }));
  EXPECT_EQ(usb_->stop(true), 0);
  EXPECT_FALSE(usb_->gadgetOpen());
  EXPECT_FALSE(gadget_.loaded());
  EXPECT_EQ(gadget_.notices(), (std::vector<uint32_t>{0x80000001, 0x80000000}));
}

}  // namespace
}  // namespace tavik
