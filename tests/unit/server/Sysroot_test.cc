/*
 * Builds a simulated root filesystem with makeSysroot and checks what it lays down: the module's
 * directories, a platform config file, the USB device list, the smart-card reader map, and stub
 * commands under /sbin that append each call to /sim/commands.log. Fixture tests start from a
 * freshly made root held by a ScopedSysroot. Later tests run the tavik-sysroot program on its own,
 * first to make a root and then, through its --user-ports and --ports options, to read and rewrite
 * the stored OCP and service records.
 */
#include "sim/sysroot/Sysroot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigRecords.h"
#include "platform/Shell.h"
#include "tests/support/TestSupport.h"

namespace tavik::sim {
namespace {

class SysrootTest : public ::testing::Test {
 protected:
  // Every fixture test starts from a newly made root; a nonzero return from makeSysroot stops the
  // test and prints its error text.
  void SetUp() override {
    std::string error;
    ASSERT_EQ(makeSysroot(root_.root(), &error), 0) << error;
  }
  // Tests compare the whole log text exactly, so any other stub call made earlier in the same test
  // would also appear here.
  std::string commands() const { return test::readFile(root_.path("/sim/commands.log")); }

  test::ScopedSysroot root_;
};

TEST_F(SysrootTest, MakesTheModulesDirectories) {
  for (const char* dir : {"/flash", "/flash/ocp", "/dev", "/tmp/pcscd", "/var/log",
                          "/etc/network", "/proc/bus/usb", "/sim", "/sbin", "/lib/modules"}) {
    // Streaming the path makes a failure name the directory that is missing.
    EXPECT_TRUE(std::filesystem::is_directory(root_.path(dir))) << dir;
  }
}

TEST_F(SysrootTest, PlatformConfigHoldsTheMacAddress) {
  std::string cfg = test::readFile(root_.path("/flash/vusk_system.cfg"));
  // The file must be exactly 414 bytes; only the first six are non-zero.
  ASSERT_EQ(cfg.size(), 414u);
  EXPECT_EQ(cfg.substr(0, 6), std::string("\x00\x1B\x2C\x3D\x4E\x5F", 6));
  // Searching for a non-zero byte from offset 6 and getting npos means every byte from 6 to 413 is
  // zero.
  EXPECT_EQ(cfg.find_first_not_of('\0', 6), std::string::npos);
}

TEST_F(SysrootTest, DeviceListShowsThePrinterIdentity) {
  std::vector<std::string> lines = test::readLines(root_.path("/proc/bus/usb/devices"));
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind("P:  Vendor=0016", 0) != 0) ++at;
  // This also fails when no such line was found, because at then equals lines.size(); it
  // guarantees the three lines after it exist before they are indexed.
  ASSERT_LT(at + 3, lines.size());
  EXPECT_EQ(lines[at], "P:  Vendor=0016 ProdID=0101 Rev= 1.00");
  EXPECT_EQ(lines[at + 1], "S:  Manufacturer=TAVIK");
  EXPECT_EQ(lines[at + 2], "S:  Product=TC-D200");
  EXPECT_EQ(lines[at + 3], "S:  SerialNumber=TD2A0012345");
}

// The hub's devices, as the module reads them: the port number at column 31
// of each "T:  Bus=01 Lev=02 Prnt=02" line, the device number after "Dev#=",
// and the first product line after it.
TEST_F(SysrootTest, InternalHubCarriesPrinterAndReaders) {
  std::vector<std::string> lines = test::readLines(root_.path("/proc/bus/usb/devices"));
  std::vector<std::string> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("T:  Bus=01 Lev=02 Prnt=02", 0) != 0) continue;
    // The line must be longer than 33 characters, so the pointer to column 31 stays inside the
    // string.
    ASSERT_GT(lines[i].size(), 33u);
    int port = std::atoi(lines[i].c_str() + 31);
    size_t dev = lines[i].find("Dev#=");
    ASSERT_NE(dev, std::string::npos);
    // The + 5 skips the five characters of "Dev#="; atoi skips leading spaces and stops at the
    // first non-digit.
    int device = std::atoi(lines[i].c_str() + dev + 5);
    std::string product;
    // The product is the first "S:  Product=" line after this topology line, wherever it falls
    // later in the file.
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].rfind("S:  Product=", 0) == 0) {
        product = lines[j].substr(12);
        break;
      }
    }
    // Port 0 with device 3 and product TC-D200 becomes "0/3 TC-D200"; entries stay in file order.
    found.push_back(std::to_string(port) + "/" + std::to_string(device) + " " + product);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"0/3 TC-D200", "1/4 PC Twin Reader",
                                             "2/5 ABCM COMBI", "3/6 PC Twin Reader"}));
}

TEST_F(SysrootTest, ReaderMapNamesEachReadersDeviceNumber) {
  std::vector<std::string> found;
  for (const std::string& line : test::readLines(root_.path("/tmp/pcscd/readermap"))) {
    // Each reader-map line is taken as colon-separated fields: the name runs up to the first
    // colon, and the device number sits between the last two colons.
    size_t last = line.rfind(':');
    ASSERT_NE(last, std::string::npos);
    // A colon at index 0 would make last - 1 wrap around in size_t, so it is refused first.
    ASSERT_GT(last, 0u);
    size_t before = line.rfind(':', last - 1);
    ASSERT_NE(before, std::string::npos);
    // For a line "N:x:4:0", the name is "N", before is 3, and atoi reads "4:0" as 4, giving "N=4".
    found.push_back(line.substr(0, line.find(':')) + "=" +
                    std::to_string(std::atoi(line.c_str() + before + 1)));
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "Gemalto PC Twin Reader 00 00=4", "DE-ABCM COMBI 00 00=5",
                       "Gemalto PC Twin Reader 00 01=6", "DE-ABCM COMBI 00 01=7"}));
}

TEST_F(SysrootTest, StubsRecordTheirCalls) {
  EXPECT_EQ(platform::runCommand("/sbin/reboot"), 0);
  EXPECT_EQ(platform::runCommand("ifconfig eth0 hw ether 00:1b:2c:3d:4e:5f"), 0);
  EXPECT_EQ(platform::runCommand("/sbin/ifup -a"), 0);
  // Each stub logs its own base name and arguments, so "/sbin/reboot" is recorded as "reboot".
  EXPECT_EQ(commands(), "reboot\nifconfig eth0 hw ether 00:1b:2c:3d:4e:5f\nifup -a\n");
}

TEST_F(SysrootTest, LsmodListsWhatInsmodLoaded) {
  std::string out;
  // grep prints nothing while the module list holds no g_usbtavik entry.
  platform::runCommandRead("/sbin/lsmod | /bin/grep g_usbtavik", &out);
  EXPECT_EQ(out, "");

  // The shell removes the quotes, so the stub receives the product name as one argument; the log
  // check at the end of the test sees it without quotes.
  EXPECT_EQ(platform::runCommand("insmod /etc/drivers/g_usbtavik.ko idVendor=0x0016 "
                                 "iProduct=\"Tavik ID Card Printer\""),
            0);
  platform::runCommandRead("/sbin/lsmod | /bin/grep g_usbtavik", &out);
  EXPECT_EQ(out.rfind("g_usbtavik ", 0), 0u) << out;

  // A second load fails as the kernel's would.
  int again = platform::runCommand("insmod /etc/drivers/g_usbtavik.ko 2>/dev/null");
  // runCommand returns a raw wait status, which is why the exit code is taken out with WIFEXITED
  // and WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(again));
  EXPECT_NE(WEXITSTATUS(again), 0);

  EXPECT_EQ(platform::runCommand("rmmod g_usbtavik"), 0);
  platform::runCommandRead("/sbin/lsmod | /bin/grep g_usbtavik", &out);
  EXPECT_EQ(out, "");
  EXPECT_NE(commands().find("insmod /etc/drivers/g_usbtavik.ko idVendor=0x0016 "
                            "iProduct=Tavik ID Card Printer\n"),
            std::string::npos)
      << commands();
}

TEST_F(SysrootTest, StubsStayInTheirSysrootWithoutTavikRoot) {
  // Run directly, from elsewhere, with no TAVIK_ROOT: the log still lands
  // beside the stub.
  std::string command = "cd / && env -u TAVIK_ROOT " + root_.path("/sbin/reboot") + " now";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(commands(), "reboot now\n");
}

TEST_F(SysrootTest, RenewingKeepsFlashAndForgetsLoadedModules) {
  // Marks the flash so the test can show that making the root again keeps it.
  test::writeFile(root_.path("/flash/tavik_service"), "settings");
  ASSERT_EQ(platform::runCommand("insmod /etc/drivers/g_usbtavik.ko"), 0);
  std::string error;
  // Making the root again over an existing one keeps /flash but drops the command log and the
  // loaded-module list.
  ASSERT_EQ(makeSysroot(root_.root(), &error), 0) << error;
  EXPECT_EQ(test::readFile(root_.path("/flash/tavik_service")), "settings");
  EXPECT_FALSE(test::fileExists(root_.path("/sim/commands.log")));
  std::string out;
  platform::runCommandRead("/sbin/lsmod | /bin/grep g_usbtavik", &out);
  EXPECT_EQ(out, "");
}

TEST(Sysroot, RefusesTheHostRoot) {
  std::string error;
  // "/", an empty path and "/tmp/../", which resolves to "/", are all refused with -1; only the
  // first call's error text is checked.
  EXPECT_EQ(makeSysroot("/", &error), -1);
  EXPECT_NE(error, "");
  EXPECT_EQ(makeSysroot("", &error), -1);
  EXPECT_EQ(makeSysroot("/tmp/../", &error), -1);
}

TEST(Sysroot, ToolMakesARoot) {
  test::ScopedSysroot scratch;
  std::string root = scratch.root() + "/made";
  // shellLine turns the program's command words into one line for std::system.
  const std::string tool = test::shellLine(test::programCommand("sim/sysroot/tavik-sysroot"));
  std::string command = tool + " " + root;
  ASSERT_EQ(std::system(command.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/sbin/insmod").c_str(), &st), 0);
  // The stub must carry the owner's execute bit for the shell to run it.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The device list the program writes must match usbDeviceListText() byte for byte.
  EXPECT_EQ(test::readFile(root + "/proc/bus/usb/devices"), usbDeviceListText());
  // Running the program with no root argument must exit nonzero.
  EXPECT_NE(std::system((tool + " 2>/dev/null").c_str()), 0);
}

// The run command's settings step: tavik-sysroot reads and adjusts the
// stored records by field name, so the script holds no record layout.
namespace ports {

// Runs tavik-sysroot on a root with the given options and returns its standard output; stderr is
// not captured.
std::string run(const std::string& root, const std::string& options) {
  const std::string command = test::buildDir() + "/sim/sysroot/tavik-sysroot " + root + " " + options;
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A sentinel text makes any exact-output comparison fail when popen cannot start the command.
  if (p == nullptr) return "<no program>";
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit status puts "<failed>" in front of the output, so the comparison fails but
  // still shows what was printed.
  return ::pclose(p) == 0 ? out : "<failed>" + out;
}

TEST(SysrootSettings, UserPortsMoveTheOcpPortAndKeepTheRest) {
  test::ScopedSysroot root;
  // Factory settings, written with 2323 when there is no OCP record.
  EXPECT_EQ(run(root.root(), "--user-ports --ports"),
            "2323\nspool 9100 (raw print images), SDK 11110 (TVNP over TLS), OCP 2323 (telnet)\n");
  OcpConfig ocp{};
  std::string file = test::readFile(root.path("/flash/tavik_ocp"));
  // The stored record is copied raw into OcpConfig, so its size must equal the struct's size.
  ASSERT_EQ(file.size(), sizeof ocp);
  std::memcpy(&ocp, file.data(), sizeof ocp);
  EXPECT_EQ(ocp.port, 2323);
  EXPECT_EQ(ocp.timeout, defaultOcpConfig().timeout);

  // A stored port below 1024 moves; the other fields stay as stored.
  ocp.port = 23;
  ocp.echo = 0;
  ASSERT_TRUE(test::writeFile(root.path("/flash/tavik_ocp"),
                              std::string(reinterpret_cast<const char*>(&ocp), sizeof ocp)));
  ServiceConfig service = defaultServiceConfig();
  service.net_sdk = 0;
  service.spool_port = 9101;
  ASSERT_TRUE(test::writeFile(root.path("/flash/tavik_service"),
                              std::string(reinterpret_cast<const char*>(&service), sizeof service)));
  // --ports alone reports port 23 unchanged; only --user-ports moves it. net_sdk set to 0 is shown
  // as "SDK off".
  EXPECT_EQ(run(root.root(), "--ports"),
            "23\nspool 9101 (raw print images), SDK off, OCP 23 (telnet)\n");
  EXPECT_EQ(run(root.root(), "--user-ports --ports"),
            "2323\nspool 9101 (raw print images), SDK off, OCP 2323 (telnet)\n");
  file = test::readFile(root.path("/flash/tavik_ocp"));
  std::memcpy(&ocp, file.data(), sizeof ocp);
  // The move to 2323 rewrote only the port field; echo keeps the 0 stored above.
  EXPECT_EQ(ocp.echo, 0);
  // A port a user may listen on stays.
  ocp.port = 4000;
  ASSERT_TRUE(test::writeFile(root.path("/flash/tavik_ocp"),
                              std::string(reinterpret_cast<const char*>(&ocp), sizeof ocp)));
  EXPECT_EQ(run(root.root(), "--user-ports --ports").substr(0, 5), "4000\n");
}

// Ports the module does not listen on are shown as such, never as the
// numbers stored.
TEST(SysrootSettings, PortsOutOfRangeShowAsNotStarted) {
  test::ScopedSysroot root;
  ServiceConfig service = defaultServiceConfig();
  service.spool_port = 0;
  service.sdk_port = 70000;
  OcpConfig ocp = defaultOcpConfig();
  ocp.port = 65536;
  ASSERT_TRUE(test::writeFile(root.path("/flash/tavik_service"),
                              std::string(reinterpret_cast<const char*>(&service), sizeof service)));
  ASSERT_TRUE(test::writeFile(root.path("/flash/tavik_ocp"),
                              std::string(reinterpret_cast<const char*>(&ocp), sizeof ocp)));
  // The first line still prints the stored 65536; the summary names each out-of-range field with
  // its value instead of a port.
  EXPECT_EQ(run(root.root(), "--ports"),
            "65536\nspool not started (spool_port must be 1 to 65535, not 0), SDK not started "
            "(sdk_port must be 1 to 65535, not 70000), OCP not started (port must be 1 to 65535, "
            "not 65536)\n");
}

}  // namespace ports

}  // namespace
}  // namespace tavik::sim
