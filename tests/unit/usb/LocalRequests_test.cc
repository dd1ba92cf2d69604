// The module's own requests on its USB port (bRequest 0xF0), and the
// command line that loads the gadget driver with the printer's identity.
#include "usb/LocalRequests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/WireText.h"
#include "config/ConfigStore.h"
#include "printer/PrinterPort.h"
#include "sim/mtd/MtdSimulator.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/TestSupport.h"
#include "platform/UsbGadget.h"
#include "usb/USBDevice.h"

namespace tavik::usb {
namespace {

using gadget::kReplySize;

using Bytes = std::vector<uint8_t>;

Bytes frame(uint16_t value, const Bytes& data = {}) {
  Bytes f(3 + data.size());
  f[0] = 0xF0;
  f[1] = uint8_t(value >> 8);
  f[2] = uint8_t(value & 0xFF);
  std::copy(data.begin(), data.end(), f.begin() + 3);
  return f;
}

Bytes wide(const std::string& text, bool terminated = true) {
  Bytes wire = encodeWireText(text);
  // The text ends with its zero unit; without it, the size stays in range
  // for the compiler too (GCC 12 warned of a huge memset in the sanitizer build).
  if (!terminated && wire.size() >= 2) wire.resize(wire.size() - 2);
  return wire;
}

class LocalRequestsTest : public ::testing::Test {
 protected:
  LocalRequestsTest() : local_(store_, nullptr) {
    local_.setModuleReboot([this] { ++reboots_; });
    local_.setEthernetText([] { return std::string("00:1B:2C:3D:4E:5F"); });
  }

  int send(uint16_t value, const Bytes& data = {}) {
    Bytes reply;
    return local_.handle(false, value, frame(value, data), kReplySize, &reply);
  }
  int ask(uint16_t value, Bytes* reply, size_t capacity = kReplySize) {
    return local_.handle(true, value, frame(value), capacity, reply);
  }
  int checkLogin() {
    Bytes reply;
    EXPECT_EQ(ask(0x0000, &reply), 0);
    return reply.size() == 1 ? reply[0] : -1;
  }

  test::ScopedSysroot root_;
  ConfigStore store_;
  LocalRequests local_;
  int reboots_ = 0;
};

struct LoginCase {
  const char* what;
  Bytes data;
  int result;
  int checked;  // what check-login answers afterwards
};

TEST_F(LocalRequestsTest, LoginThenCheckLogin) {
  const LoginCase cases[] = {
      {"administrator", wide("admin pelun"), 0, 1},
      {"wrong password", wide("admin pelun2"), 0, 0},
      {"no zero unit: the password ends with the data", wide("admin pelun", false), 0, 1},
      {"odd trailing byte ignored",
       [] {
         Bytes b = wide("admin pelun", false);
         b.push_back('x');
         return b;
       }(),
       0, 1},
      {"name in another case", wide("Admin pelun"), 0, 0},
      {"no blank: all name", wide("adminpelun"), 0, 0},
      {"63-character password fits", wide("admin " + std::string(63, 'p')), 0, 0},
      {"64-character password refused", wide("admin " + std::string(64, 'p')), -1, 0},
      {"64-character name refused", wide(std::string(64, 'n').append(" pelun")), -1, 0},
  };
  for (const LoginCase& c : cases) {
    ASSERT_EQ(send(0x0000, wide("admin pelun")), 0);  // a good login first
    EXPECT_EQ(send(0x0000, c.data), c.result) << c.what;
    EXPECT_EQ(checkLogin(), c.checked) << c.what;
  }
  ASSERT_EQ(send(0x0000, wide("admin " + std::string(64, 'p'))), -1);
  EXPECT_EQ(local_.loginName(), "");  // a refused login clears the stored one
}

TEST_F(LocalRequestsTest, RebootFailsAlwaysAndSchedulesOnlyForTheAdministrator) {
  EXPECT_EQ(send(0x0001), -1);
  EXPECT_EQ(reboots_, 0);
  ASSERT_EQ(send(0x0000, wide("admin pelun")), 0);
  EXPECT_EQ(send(0x0001), -1);
  EXPECT_EQ(reboots_, 1);
}

TEST_F(LocalRequestsTest, AdministratorRequests) {
  Bytes reply;
  EXPECT_EQ(ask(0x0102, &reply), -1);  // no login
  EXPECT_EQ(ask(0x0200, &reply), -1);
  ASSERT_EQ(send(0x0000, wide("admin pelun")), 0);
  ASSERT_EQ(ask(0x0102, &reply), 0);
  EXPECT_EQ(reply, wide("00:1B:2C:3D:4E:5F"));
  ASSERT_EQ(ask(0x0200, &reply), 0);
  EXPECT_EQ(reply, (Bytes{1, 0, 0, 0, 192, 168, 0, 223, 255, 255, 255, 0, 192, 168, 0, 1}));

  Bytes record = {0, 0, 0, 0, 10, 0, 0, 5, 255, 255, 255, 0, 10, 0, 0, 1};
  Bytes shortRecord(record.begin(), record.end() - 1);
  std::string before = test::readFile(root_.path("/flash/tavik_system"));
  EXPECT_EQ(send(0x0200, shortRecord), -1);
  EXPECT_EQ(test::readFile(root_.path("/flash/tavik_system")), before);
  EXPECT_EQ(send(0x0200, record), 0);
  ASSERT_EQ(ask(0x0200, &reply), 0);
  EXPECT_EQ(reply, record);

  ASSERT_EQ(send(0x0000, wide("admin wrong")), 0);
  EXPECT_EQ(send(0x0200, record), -1);
  EXPECT_EQ(ask(0x0102, &reply), -1);
}

// The network settings from the PC on the USB port go through the same
// range checks as over the network: an on/off dhcp other than 0 or 1 is
// refused and the stored record stays.
TEST_F(LocalRequestsTest, NetworkSettingsOutOfRangeAreRefused) {
  ASSERT_EQ(send(0x0000, wide("admin pelun")), 0);
  const Bytes stored = {0, 0, 0, 0, 10, 0, 0, 5, 255, 255, 255, 0, 10, 0, 0, 1};
  ASSERT_EQ(send(0x0200, stored), 0);
  struct Case {
    const char* what;
    Bytes dhcp;  // the record's first 4 bytes
    int result;
  };
  const Case cases[] = {
      {"dhcp 2", {2, 0, 0, 0}, -1},
      {"dhcp -1", {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {"dhcp 256", {0, 1, 0, 0}, -1},
      {"dhcp 1", {1, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(0x0200, stored), 0);
    Bytes record = stored;
    std::copy(c.dhcp.begin(), c.dhcp.end(), record.begin());
    EXPECT_EQ(send(0x0200, record), c.result);
    Bytes reply;
    ASSERT_EQ(ask(0x0200, &reply), 0);
    EXPECT_EQ(reply, c.result == 0 ? record : stored);
  }
}

TEST_F(LocalRequestsTest, UnknownAndMissingRequests) {
  ASSERT_EQ(send(0x0000, wide("admin pelun")), 0);
  Bytes reply;
  EXPECT_EQ(send(0x0300, {1, 2}), -1);    // unknown host-to-device
  EXPECT_EQ(ask(0x0101, &reply), -1);      // reader information needs the printer
  // Any other device-to-host request answers the last smart-card result.
  ASSERT_EQ(ask(0x1234, &reply), 0);
  EXPECT_EQ(reply, (Bytes{0, 0, 0, 0}));
  // Smart-card requests without their encoder byte fail and say so there.
  for (uint16_t value : {0x1000, 0x1001, 0x1002, 0x1100, 0x1101, 0x1102}) {
    EXPECT_EQ(send(value), -1) << std::hex << value;
    ASSERT_EQ(ask(0x1234, &reply), 0);
    EXPECT_EQ(reply, (Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << std::hex << value;
  }
  EXPECT_EQ(ask(0x1234, &reply, 3), -1);  // no room for the result
}

// The module version reads the firmware installed in the flash partitions,
// served here by the flash simulator over the sysroot's images.
class ModuleVersionTest : public LocalRequestsTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sim::makeSysroot(root_.root(), &error), 0) << error;
    using F = sim::SimulatedFlash;
    ASSERT_TRUE(mtd_.start(root_.root(), {F::kKernelSize, F::kEraseSize},
                           {F::kRootfsSize, F::kEraseSize}));
  }
  sim::MtdSimulator mtd_;
};

TEST_F(ModuleVersionTest, AnswersBothVersionsToTheAdministratorOnly) {
  const Bytes expected = wide("tavik-os 2.6.21-tavik1 tavik-fs 2.0.0");
  struct Case {
    const char* what;
    const char* login;  // nullptr: none stored
    int result;
  } cases[] = {
      {"no login", nullptr, -1},
      {"wrong password", "admin pelun2", -1},
      {"administrator", "admin pelun", 0},
  };
  for (const Case& c : cases) {
    if (c.login != nullptr) {
      ASSERT_EQ(send(0x0000, wide(c.login)), 0) << c.what;
    }
    Bytes reply;
    EXPECT_EQ(ask(0x0100, &reply), c.result) << c.what;
    EXPECT_EQ(reply, c.result == 0 ? expected : Bytes{}) << c.what;
  }
  Bytes reply;
  EXPECT_EQ(ask(0x0100, &reply, expected.size() - 1), -1);  // does not fit the reply
  // A partition that cannot be read fails the request rather than answering
  // half of it.
  mtd_.stop();
  EXPECT_EQ(ask(0x0100, &reply), -1);
}

// The 640-byte identity block PrinterPort::describe fills.
std::vector<char> identity(const std::vector<std::string>& slots, const std::string& deviceId) {
  std::vector<char> block(PrinterPort::kDescribeSize, 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    std::memcpy(block.data() + i * 64, slots[i].data(), slots[i].size());
  }
  std::memcpy(block.data() + 6 * 64, deviceId.data(), deviceId.size());
  return block;
}

TEST(InsmodCommand, CarriesThePrinterIdentity) {
  std::string command;
  auto block = identity({"0x0016", "0x0101", "1.00", "TAVIK", "TC-D200", "TD2A0012345"},
                        "MFG:TAVIK;MDL:TC-D200;DES:TAVIK TC-D200 Card Printer;");
  ASSERT_TRUE(USBDevice::insmodCommand(block.data(), &command));
  EXPECT_EQ(command,
            "insmod /etc/drivers/g_usbtavik.ko idVendor=0x0016 idProduct=0x0101 bcdDevice=1.00 "
            "iManufacturer=\"TAVIK\" iProduct=\"TC-D200\" iSerialNum=\"TD2A0012345\" "
            "iPNPstring=\"MFG:TAVIK;MDL:TC-D200;DES:TAVIK TC-D200 Card Printer;\"");
}

TEST(InsmodCommand, PrinterTextsCannotLeaveTheirPlace) {
  std::string command;
  // Unquoted values must be plain words.
  for (const char* vendor : {"0x0016;reboot", "0x0016 x", "$(reboot)", ""}) {
    auto block = identity({vendor, "0x0101", "1.00", "T", "P", "S"}, "ID");
    EXPECT_FALSE(USBDevice::insmodCommand(block.data(), &command)) << vendor;
  }
  // Quoted values keep their text, with the shell's characters escaped.
  auto block = identity({"0x0016", "0x0101", "1.00", "A\"B", "$(x)`y`", "C\\D"}, "E\nF");
  ASSERT_TRUE(USBDevice::insmodCommand(block.data(), &command));
  EXPECT_NE(command.find("iManufacturer=\"A\\\"B\" iProduct=\"\\$(x)\\`y\\`\" "
                         "iSerialNum=\"C\\\\D\" iPNPstring=\"E F\""),
            std::string::npos)
      << command;
  // A slot filled to its end without a zero does not run into the next.
  block = identity({"0x0016", "0x0101", "1.00", std::string(64, 'M'), "P", "S"}, "ID");
  ASSERT_TRUE(USBDevice::insmodCommand(block.data(), &command));
  EXPECT_NE(command.find("iManufacturer=\"" + std::string(63, 'M') + "\" iProduct=\"P\""),
            std::string::npos)
      << command;
}

}  // namespace
}  // namespace tavik::usb
