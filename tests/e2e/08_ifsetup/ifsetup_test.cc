// ifsetup as it runs at boot: in its own sysroot (made by the simulator
// set-up, with the sbin stubs) and its own network namespace, with the GPIO
// simulator serving /dev/gpio. Its shell commands reach the stubs, which log
// them to sim/commands.log.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/ConfigRecords.h"
#include "sim/gpio/GpioSimulator.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

const std::string kDhcpFile =
    "auto lo eth0\n"
    "iface lo inet loopback\n"
    "iface eth0 inet dhcp\n";

class IfsetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sim::makeSysroot(root_.root(), &error), 0) << error;
  }
  // Runs the program in a new network namespace; its exit status and output.
  int run(std::string* output) {
    std::string command = "TAVIK_ROOT=" + root_.root() + " unshare --net -- " +
                          shellLine(firmwareCommand("ifsetup/ifsetup")) + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[1024];
    size_t n;
    output->clear();
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string file(const char* modulePath) const { return readFile(root_.path(modulePath)); }

  ScopedSysroot root_;
  sim::GpioSimulator gpio_;
};

TEST_F(IfsetupTest, WithoutASystemRecordItMakesTheDefaultsAndAsksForDhcp) {
  ASSERT_TRUE(gpio_.start(root_.root()));
  ASSERT_FALSE(fileExists(root_.path("/flash/tavik_system")));
  std::string out;
  ASSERT_EQ(run(&out), 0) << out;
  SystemConfig d = defaultSystemConfig();
  EXPECT_EQ(file("/flash/tavik_system"), std::string(reinterpret_cast<char*>(&d), sizeof d));
  EXPECT_EQ(file("/etc/network/interfaces"), kDhcpFile);
  EXPECT_EQ(out, "ifconfig eth0 hw ether 00:1b:2c:3d:4e:5f\nDHCP: ON\n" + kDhcpFile) << out;
  EXPECT_EQ(file("/sim/commands.log"), "ifconfig eth0 hw ether 00:1b:2c:3d:4e:5f\nifup -a\n");
}

TEST_F(IfsetupTest, RecordsGiveTheirInterfaceFile) {
  SystemConfig fixed = defaultSystemConfig();
  fixed.dhcp = 0;
  const uint8_t ip[4] = {10, 0, 0, 5}, mask[4] = {255, 0, 0, 0}, gw[4] = {10, 0, 0, 254};
  std::memcpy(fixed.ip, ip, 4);
  std::memcpy(fixed.netmask, mask, 4);
  std::memcpy(fixed.gateway, gw, 4);
  SystemConfig d = defaultSystemConfig();
  const std::string fixedBytes(reinterpret_cast<char*>(&fixed), sizeof fixed);
  const std::string defaults(reinterpret_cast<char*>(&d), sizeof d);
  struct Case {
    const char* why;
    std::string record;      // the file before the boot
    std::string recordAfter;
    std::string interfaces;
  } cases[] = {
      {"static 10.0.0.5", fixedBytes, fixedBytes,
       "auto lo eth0\niface lo inet loopback\niface eth0 inet static\n"
       "\taddress 10.0.0.5\n\tnetmask 255.0.0.0\n\tgateway 10.0.0.254\n"},
      // A damaged record is replaced by the defaults, whole.
      {"a 10-byte record", fixedBytes.substr(0, 10), defaults, kDhcpFile},
      // A longer file is read up to the record's size and kept as it is.
      {"a 20-byte record", fixedBytes + "XXXX", fixedBytes + "XXXX",
       "auto lo eth0\niface lo inet loopback\niface eth0 inet static\n"
       "\taddress 10.0.0.5\n\tnetmask 255.0.0.0\n\tgateway 10.0.0.254\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(writeFile(root_.path("/flash/tavik_system"), c.record));
    std::string out;
    ASSERT_EQ(run(&out), 0) << out;
    EXPECT_EQ(file("/flash/tavik_system"), c.recordAfter);
    EXPECT_EQ(file("/etc/network/interfaces"), c.interfaces);
    EXPECT_NE(out.find(c.interfaces), std::string::npos) << out;  // shown by cat
  }
}

TEST_F(IfsetupTest, WithoutThePlatformFileTheMacIsSixZeroPairs) {
  ASSERT_EQ(std::remove(root_.path("/flash/vusk_system.cfg").c_str()), 0);
  std::string out;
  ASSERT_EQ(run(&out), 0) << out;
  EXPECT_EQ(file("/sim/commands.log"), "ifconfig eth0 hw ether 00:00:00:00:00:00\nifup -a\n");
  // No GPIO simulator here: the tool says so and still exits with 0.
  EXPECT_NE(out.find("Fail to open /dev/gpio"), std::string::npos) << out;
}

TEST_F(IfsetupTest, TheGpioSetupBlockReachesTheDriver) {
  ASSERT_TRUE(gpio_.start(root_.root()));
  std::string out;
  ASSERT_EQ(run(&out), 0) << out;
  EXPECT_EQ(gpio_.initCount(), 1u);
  EXPECT_EQ(gpio_.setupCount(), 1u);
  std::vector<uint8_t> expected(36, 0);  // words 0 to 8
  for (uint32_t w : {0x00400000u, 0xC03F300Fu, 0x06FED22Fu})
    for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(w >> (8 * i)));
  EXPECT_EQ(gpio_.setupBlock(), expected);
  EXPECT_EQ(out.find("Fail to open"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavik::test
