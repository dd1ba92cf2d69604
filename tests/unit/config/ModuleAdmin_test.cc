// The module's own administration: firmware upgrade against the simulated
// NOR flash, versions, the USB hub listing, the Ethernet address, the
// reboot script and the network reset.
#include "config/ModuleAdmin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/DeviceInfo.h"
#include "config/FirmwareUpgrade.h"
#include "sim/mtd/MtdSimulator.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "config/FirmwareImage.h"

namespace tavik {
namespace {

using test::ScopedSysroot;
using test::TestClock;

constexpr uint32_t kErase = 4096;
constexpr sim::MtdGeometry kKernel{16 * kErase, kErase};
constexpr sim::MtdGeometry kRootfs{32 * kErase, kErase};

// A text as the command handlers hand it over (8-bit).
using Wide = std::string;

// An image of `size` bytes whose name field starts with `name`; the other
// bytes are a pattern with both 0 and 1 bits everywhere.
std::vector<uint8_t> imageNamed(const std::string& name, size_t size) {
  std::vector<uint8_t> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 37 + 11);
  for (size_t i = 0; i < FirmwareUpgrade::kNameSize && 32 + i < size; ++i)
    image[32 + i] = i < name.size() ? uint8_t(name[i]) : 0;
  return image;
}

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class ModuleAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both partitions start as written, non-erased flash (all zero bits), so
    // that an erase shows as 0xFF and an untouched block as 0x00.
    ASSERT_TRUE(test::writeFile(root_.path("/sim/mtd3.img"), std::string(kKernel.size, '\0')));
    ASSERT_TRUE(test::writeFile(root_.path("/sim/mtd4.img"), std::string(kRootfs.size, '\0')));
    ASSERT_TRUE(mtd_.start(root_.root(), kKernel, kRootfs));
  }
  std::string flash(int n) const {
    return test::readFile(root_.path("/sim/mtd" + std::to_string(n) + ".img"));
  }
  std::string ctl(const std::string& line) { return mtd_.control(line); }
  std::string commands() const { return test::readFile(root_.path("/sim/commands.log")); }
  ResultCode upgrade(const std::vector<uint8_t>& image) {
    return admin_.upgrade(admin, pelun, image.data(), image.size());
  }

  ScopedSysroot root_;
  sim::MtdSimulator mtd_;
  ConfigStore store_;
  TestClock clock_;  // the settle wait after the erase is only counted
  ModuleAdmin admin_{store_, clock_};
  const Wide admin{"admin"};
  const Wide pelun{"pelun"};
};

TEST_F(ModuleAdminTest, TheTagChoosesThePartitionAndCaseMatters) {
  struct Case {
    const char* name;
    int partition;  // 0: refused
  } cases[] = {
      {"tavik-fs 2.1.0", 4},
      {"tavik-os 2.6.21-r2", 3},
      {"TAVIK-FS 2.1.0", 0},
      {"tavik-fx 2.1.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = imageNamed(c.name, 3 * kErase + 100);
    std::string before3 = flash(3), before4 = flash(4);
    ResultCode r = upgrade(image);
    if (c.partition == 0) {
      EXPECT_EQ(r, rc::kErrUpgrade);
      EXPECT_EQ(flash(3), before3);
      EXPECT_EQ(flash(4), before4);
      continue;
    }
    ASSERT_EQ(r, rc::kSuccess);
    EXPECT_EQ(flash(c.partition).substr(0, image.size()), bytes(image));
    EXPECT_EQ(flash(c.partition == 3 ? 4 : 3), c.partition == 3 ? before4 : before3);
  }
  EXPECT_EQ(mtd_.counters(3).faults + mtd_.counters(4).faults, 0u);
}

TEST_F(ModuleAdminTest, ImageOfExactlyOneBlockErasesTwoAndWaitsTheSettleTime) {
  auto image = imageNamed("tavik-fs one-block", kErase);
  ASSERT_EQ(upgrade(image), rc::kSuccess);
  std::string f = flash(4);
  EXPECT_EQ(f.substr(0, kErase), bytes(image));
  EXPECT_EQ(f.substr(kErase, kErase), std::string(kErase, '\xFF'));   // the extra block
  EXPECT_EQ(f.substr(2 * kErase, kErase), std::string(kErase, '\0'));  // untouched
  EXPECT_EQ(mtd_.counters(4).erases, 1u);
  EXPECT_EQ(std::chrono::milliseconds(clock_.sleptMs()), std::chrono::seconds(10));
}

TEST_F(ModuleAdminTest, FailuresLeaveThePartitionAsTheFailedStepLeftIt) {
  const size_t size = 2 * kErase + 10;  // erases three blocks
  struct Case {
    const char* fault;
    // What the three erased blocks hold afterwards.
    enum { kUntouched, kErased, kImage } left;
  } cases[] = {
      {"mtd4 fail erase", Case::kUntouched},
      {"mtd4 fail write", Case::kErased},
      {"mtd4 fail read", Case::kImage},
      {"mtd4 flip 0", Case::kImage},  // the read-back differs in its first byte only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Start each case from written (all-zero) flash again by erasing and
    // writing zeros through the device, as a previous image would be.
    std::string zeros(kRootfs.size, '\0');
    ASSERT_TRUE(test::writeFile(root_.path("/sim/mtd4.img"), zeros));
    auto image = imageNamed(std::string("tavik-fs ") + c.fault, size);
    ASSERT_EQ(ctl(c.fault), "ok");
    EXPECT_EQ(upgrade(image), rc::kErrUpgrade);
    std::string f = flash(4);
    const std::string erased(3 * kErase, '\xFF');
    std::string expected = c.left == Case::kUntouched ? std::string(3 * kErase, '\0')
                           : c.left == Case::kErased  ? erased
                                                      : bytes(image) + erased.substr(size);
    EXPECT_EQ(f.substr(0, 3 * kErase), expected);
    EXPECT_EQ(f.substr(3 * kErase), zeros.substr(3 * kErase));
  }
}

TEST_F(ModuleAdminTest, PowerCutMidWriteLeavesAHalfWrittenPartitionAndFails) {
  auto image = imageNamed("tavik-os cut", 5 * kErase);
  ASSERT_EQ(ctl("mtd3 cut 1000"), "ok");
  EXPECT_EQ(upgrade(image), rc::kErrUpgrade);
  std::string f = flash(3);
  EXPECT_EQ(f.substr(0, 1000), bytes(image).substr(0, 1000));
  EXPECT_EQ(f.substr(1000, 6 * kErase - 1000), std::string(6 * kErase - 1000, '\xFF'));
  // Until the power returns, the partition answers nothing.
  std::string kernel, rootfs;
  EXPECT_EQ(admin_.getVersions(admin, pelun, &kernel, &rootfs), rc::kErrVersion);
  ASSERT_EQ(ctl("mtd3 power"), "ok");
  EXPECT_EQ(upgrade(image), rc::kSuccess);
}

TEST_F(ModuleAdminTest, TooShortAndTooLargeImagesAreRefusedBeforeAnyErase) {
  struct Case {
    const char* why;
    std::vector<uint8_t> image;
  } cases[] = {
      // The tag is there, but the name field is not whole.
      {"63 bytes", imageNamed("tavik-fs short", 63)},
      {"40 bytes", imageNamed("tavik-fs", 40)},
      // Its erase (size rounded up, plus a block) would run past the end.
      {"partition size", imageNamed("tavik-fs big", kRootfs.size)},
      {"far larger", imageNamed("tavik-fs huge", 3 * kRootfs.size)},
  };
  std::string before = flash(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(upgrade(c.image), rc::kErrUpgrade);
  }
  EXPECT_EQ(mtd_.counters(4).erases, 0u);
  EXPECT_EQ(flash(4), before);
  // One byte less and the erase ends exactly at the partition's end.
  EXPECT_EQ(upgrade(imageNamed("tavik-fs fits", kRootfs.size - 1)), rc::kSuccess);
}

TEST_F(ModuleAdminTest, VersionsReadBackWhatWasWritten) {
  std::vector<uint8_t> kernel, rootfs;
  std::string error;
  std::vector<uint8_t> payload(3 * kErase, 0x5A);
  ASSERT_TRUE(
      fwimage::makeImage(fwimage::Kind::kKernel, "2.6.21-tavik9", payload, 1, &kernel, &error));
  ASSERT_TRUE(fwimage::makeImage(fwimage::Kind::kRootfs, "a-version-of-exactly-23", payload, 1,
                                 &rootfs, &error)) << error;
  ASSERT_EQ(upgrade(kernel), rc::kSuccess);
  ASSERT_EQ(upgrade(rootfs), rc::kSuccess);
  std::string k, f;
  ASSERT_EQ(admin_.getVersions(admin, pelun, &k, &f), rc::kSuccess);
  EXPECT_EQ(k, "tavik-os 2.6.21-tavik9");
  EXPECT_EQ(f, "tavik-fs a-version-of-exactly-23");  // all 32 bytes, no zero after it
}

TEST_F(ModuleAdminTest, VersionsFailWhenAPartitionIsMissing) {
  mtd_.stop();
  std::string k, f;
  EXPECT_EQ(admin_.getVersions(admin, pelun, &k, &f), rc::kErrVersion);
}

TEST_F(ModuleAdminTest, WrongCredentialsTouchNothing) {
  const Wide wrong{"Pelun"};
  auto image = imageNamed("tavik-fs 3.0", 2 * kErase);
  std::string before = flash(4), text;
  EXPECT_EQ(admin_.upgrade(admin, wrong, image.data(), image.size()), rc::kErrAuthentication);
  EXPECT_EQ(admin_.upgrade(Wide("Admin"), pelun, image.data(), image.size()),
            rc::kErrAuthentication);
  EXPECT_EQ(admin_.reboot(admin, wrong), rc::kErrAuthentication);
  EXPECT_EQ(admin_.reset(admin, wrong), rc::kErrAuthentication);
  EXPECT_EQ(admin_.getVersions(admin, wrong, &text, &text), rc::kErrAuthentication);
  EXPECT_EQ(admin_.getEthernet(admin, wrong, &text), rc::kErrAuthentication);
  EXPECT_EQ(admin_.getUsbState(admin, wrong, 2048, &text), rc::kErrAuthentication);
  EXPECT_EQ(flash(4), before);
  EXPECT_EQ(mtd_.counters(4).erases, 0u);
  EXPECT_TRUE(test::fileExists(root_.path("/flash/tavik_user")));
  EXPECT_FALSE(test::fileExists(root_.path("/tmp/.tavik_reboot")));
}

TEST_F(ModuleAdminTest, RebootRunsTheScriptWithARealSleep) {
  std::string error;
  ASSERT_EQ(sim::makeSysroot(root_.root(), &error), 0) << error;  // the sbin stubs
  ASSERT_EQ(admin_.reboot(admin, pelun), rc::kSuccess);
  std::string script = test::readFile(root_.path("/tmp/.tavik_reboot"));
  EXPECT_EQ(script, "sleep 3\n" + root_.root() + "/sbin/reboot\n");
  // Not at once: the reply must get out first.
  EXPECT_EQ(commands(), "");
  EXPECT_TRUE(test::waitFor([&] { return commands() == "reboot\n"; }, std::chrono::seconds(15)));
}

// What may already lie under the reboot script's name in /tmp, where anyone
// can create files; the script runs as root.
enum class Planted { Link, OthersFile };

struct PlantedCase {
  const char* why;
  Planted planted;
};

TEST(RebootScript, WhatLiesInTmpIsNeitherWrittenThroughNorReused) {
  const PlantedCase cases[] = {
      {"a link to another file", Planted::Link},
      {"a file another user made and can still change", Planted::OthersFile},
  };
  for (const PlantedCase& c : cases) {
    ScopedSysroot root;
    std::string error;
    ASSERT_EQ(sim::makeSysroot(root.root(), &error), 0) << error;
    const std::string script = root.path(ModuleAdmin::kRebootScript);
    const std::string victim = root.path("/flash/victim");
    ASSERT_TRUE(test::writeFile(victim, "keep\n"));
    if (c.planted == Planted::Link) {
      ASSERT_EQ(::symlink(victim.c_str(), script.c_str()), 0);
    } else {
      ASSERT_TRUE(test::writeFile(script, "echo planted\n"));
      ASSERT_EQ(::chmod(script.c_str(), 0666), 0);
      ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
    }
    ModuleAdmin::scheduleReboot(0);
    EXPECT_EQ(test::readFile(victim), "keep\n") << c.why;
    struct stat st {};
    ASSERT_EQ(::lstat(script.c_str(), &st), 0) << c.why;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.why;
    EXPECT_EQ(st.st_uid, ::getuid()) << c.why;
    EXPECT_EQ(st.st_mode & 0077, 0u) << c.why;
    EXPECT_EQ(test::readFile(script), "sleep 0\n" + root.root() + "/sbin/reboot\n") << c.why;
    EXPECT_TRUE(test::waitFor([&] {
      return test::readFile(root.path("/sim/commands.log")) == "reboot\n";
    })) << c.why;
  }
}

// True when some process runs with `text` in its command line.
bool processWithArgument(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = test::readFile(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(RebootScript, AScriptThatCannotBeWrittenWholeIsNotStarted) {
  ScopedSysroot root;
  std::string error;
  ASSERT_EQ(sim::makeSysroot(root.root(), &error), 0) << error;
  const std::string script = root.path(ModuleAdmin::kRebootScript);
  // In a child whose files may not grow beyond 8 bytes: the first line
  // ("sleep 5\n") is written, the reboot line is not.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ModuleAdmin::scheduleReboot(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A shell started on the half-written script would still be sleeping.
  EXPECT_FALSE(test::waitFor([&] { return processWithArgument(script); },
                             std::chrono::milliseconds(1500)));
  EXPECT_FALSE(test::fileExists(script));
  EXPECT_EQ(test::readFile(root.path("/sim/commands.log")), "");
}

TEST_F(ModuleAdminTest, ResetRemovesTheSettingsAndUploadsAndReboots) {
  std::string error;
  ASSERT_EQ(sim::makeSysroot(root_.root(), &error), 0) << error;
  ServiceConfig s{};
  ASSERT_EQ(store_.readService(&s), 0);
  std::filesystem::create_directories(root_.path("/flash/ocp/fonts"));
  ASSERT_TRUE(test::writeFile(root_.path("/flash/ocp/fonts/a.ttf"), "font"));
  ASSERT_EQ(admin_.reset(admin, pelun), rc::kSuccess);
  for (const char* gone : {"/flash/tavik_service", "/flash/tavik_user", "/flash/ocp"})
    EXPECT_FALSE(test::fileExists(root_.path(gone))) << gone;
  // The platform's own file is not the firmware's to remove.
  EXPECT_TRUE(test::fileExists(root_.path("/flash/vusk_system.cfg")));
  EXPECT_TRUE(test::waitFor([&] { return commands() == "reboot\n"; }, std::chrono::seconds(15)));
}

TEST_F(ModuleAdminTest, EthernetAddressOfAMissingInterfaceIsSixZeroPairs) {
  EXPECT_EQ(ethernetAddress("tavik-none0"), "00:00:00:00:00:00");
  std::string lo;
  EXPECT_EQ(admin_.getEthernet(admin, pelun, &lo), rc::kSuccess);
  EXPECT_EQ(lo.size(), 17u);
}

// ---- the USB hub listing ----------------------------------------------------

std::string hubDevice(int port, const char* product) {
  std::string s = "T:  Bus=01 Lev=02 Prnt=02 Port=0" + std::to_string(port) +
                  " Cnt=01 Dev#=  3 Spd=12   MxCh= 0\n"
                  "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
                  "P:  Vendor=0016 ProdID=0101 Rev= 1.00\n";
  if (product != nullptr) s += std::string("S:  Product=") + product + "\n";
  return s;
}

const char kRootHub[] =
    "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 1\n"
    "S:  Product=EHCI Host Controller\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 4\n"
    "S:  Product=USB2.0 Hub\n";

TEST(HubListing, OneLinePerPort) {
  struct Case {
    const char* why;
    std::string list;
    const char* expected;
  } cases[] = {
      {"nothing on the hub", kRootHub,
       "PORT 0:  \nPORT 1:  \nPORT 2:  \nPORT 3:  \n"},
      {"a device on port 2 only", std::string(kRootHub) + hubDevice(2, "TC-D200"),
       "PORT 0:  \nPORT 1:  \nPORT 2:  TC-D200\nPORT 3:  \n"},
      // The device on port 1 has no product string: the next product line
      // is taken, although it belongs to the device on port 3.
      {"the first product line after a hub device's line",
       std::string(kRootHub) + hubDevice(1, nullptr) + hubDevice(3, "Reader"),
       "PORT 0:  \nPORT 1:  Reader\nPORT 2:  \nPORT 3:  \n"},
      {"an empty device list", "", "PORT 0:  \nPORT 1:  \nPORT 2:  \nPORT 3:  \n"},
      // The external encoder's contact reader sits on port 3.
      {"the simulated module", sim::usbDeviceListText(),
       "PORT 0:  TC-D200\nPORT 1:  PC Twin Reader\nPORT 2:  ABCM COMBI\nPORT 3:  PC Twin Reader\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(hubListing(c.list, 2048), c.expected);
  }
}

TEST(HubListing, StaysInsideItsCapacity) {
  std::string full = hubListing(kRootHub, 2048);
  std::string cut = hubListing(kRootHub, 12);
  EXPECT_EQ(cut, full.substr(0, 11));  // the 12th byte is the terminating zero
  EXPECT_EQ(hubListing(kRootHub, 0), "");
}

TEST(HubListing, UnreadableDeviceListFails) {
  ScopedSysroot root;
  ConfigStore store;
  ModuleAdmin admin(store);
  std::string text;
  EXPECT_EQ(admin.getUsbState(Wide("admin"), Wide("pelun"), 2048, &text), rc::kErrUsbStatus);
  ASSERT_TRUE(test::writeFile(root.path("/proc/bus/usb/devices"), kRootHub));
  EXPECT_EQ(admin.getUsbState(Wide("admin"), Wide("pelun"), 2048, &text), rc::kSuccess);
  EXPECT_EQ(text, "PORT 0:  \nPORT 1:  \nPORT 2:  \nPORT 3:  \n");
}

}  // namespace
}  // namespace tavik
