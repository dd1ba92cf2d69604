// Test helpers: the virtual printer in a private sysroot, reached the way
// the firmware reaches it (DeviceFile on /dev/usblp0), and a small PRN
// image encoder for hand-made print images.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "platform/DeviceFile.h"
#include "sim/printer/VirtualPrinter.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/protocol/PrnTestImage.h"

namespace tavik::test {

constexpr unsigned long kDeviceIdRequest = 0x80005001;
constexpr unsigned long kCommandWriteRequest = 0x4000500E;
constexpr unsigned long kCommandReadRequest = 0x8000500F;

inline unsigned long withSize(unsigned long request, size_t n) {
  return request + static_cast<unsigned long>(n) * 0x10000;
}

// The driver's view of the printer.
class PrinterLink {
 public:
  int open() { return file_.open("/dev/usblp0", O_RDWR); }
  platform::DeviceFile& file() { return file_; }

  // Command write of one frame; returns the driver result.
  int send(std::vector<uint8_t> frame) {
    return file_.ioctl(withSize(kCommandWriteRequest, frame.size()), frame.data(), frame.size());
  }
  // Command read; returns the reply (result < 0 gives an empty reply and
  // sets *result when asked).
  std::vector<uint8_t> ask(std::vector<uint8_t> request, size_t capacity = 32,
                           int* result = nullptr) {
    std::vector<uint8_t> buffer(capacity, 0xEE);
    std::copy(request.begin(), request.end(), buffer.begin());
    int r = file_.ioctl(withSize(kCommandReadRequest, capacity), buffer.data(), capacity);
    if (result) *result = r;
    if (r < 0) return {};
    buffer.resize(static_cast<size_t>(r));
    return buffer;
  }
  uint32_t wordA() {
    auto s = ask({0x00, 0x00, 0x00});
    return s.size() >= 8 ? loadU32(s.data()) : 0xFFFFFFFF;
  }
  uint32_t wordB() {
    auto s = ask({0x00, 0x00, 0x00});
    return s.size() >= 8 ? loadU32(s.data() + 4) : 0xFFFFFFFF;
  }
  // Waits until none of the activity bits is set.
  bool waitIdle() {
    return waitFor([&] { return (wordA() & 0x2503FFFF) == 0; }, std::chrono::seconds(20));
  }

 private:
  platform::DeviceFile file_;
};

// A running virtual printer in a fresh sysroot.
class VirtualPrinterTest : public ::testing::Test {
 protected:
  static sim::PrinterConfig fastConfig() {
    sim::PrinterConfig c;
    c.timeScale = 0.05;  // a 1200 ms feed takes 60 ms
    c.hopperCount = 5;
    return c;
  }
  VirtualPrinterTest() : printer_(fastConfig()) {}
  void SetUp() override {
    ASSERT_TRUE(printer_.start(root_.root()));
    ASSERT_EQ(link_.open(), 0);
  }
  std::string ctl(const std::string& line) {
    return sim::controlRequest(root_.path("/sim/printer.ctl"), line);
  }

  ScopedSysroot root_;
  sim::VirtualPrinter printer_;
  PrinterLink link_;
};

}  // namespace tavik::test
