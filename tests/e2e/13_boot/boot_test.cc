// The boot script as the module's init runs it, under dash and under
// BusyBox's ash: start runs ifsetup and then TavikServer, a TavikServer that
// dies is started again, restart gives a fresh keeper and program, stop ends
// both and closes the ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::FirmwareOptions;
using test::FirmwareProcess;
using test::waitFor;

constexpr int kAdminPort = 11111;

// Running, not merely a zombie waiting for its parent.
bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'Z';
}

class BootScript : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "busybox sh" && !test::fileExists("/usr/bin/busybox") &&
        !test::fileExists("/bin/busybox")) {
      GTEST_SKIP() << "busybox is not installed (scripts/deps.sh installs it)";
    }
    FirmwareOptions options;
    options.startServer = false;
    fw_ = std::make_unique<FirmwareProcess>(options);
    std::string error;
    ASSERT_TRUE(fw_->start(&error)) << error;
    // The module's sbin, with the programs of this build.
    sbin_ = fw_->path("/usr/sbin");
    ::mkdir(fw_->path("/usr").c_str(), 0755);
    ::mkdir(sbin_.c_str(), 0755);
    ASSERT_TRUE(test::installFirmwareProgram("server/TavikServer", sbin_ + "/TavikServer"));
    ASSERT_TRUE(test::installFirmwareProgram("ifsetup/ifsetup", sbin_ + "/ifsetup"));
  }

  void TearDown() override {
    if (!fw_) return;
    init("stop");
    for (const char* file : {"/var/run/TavikServer.pid", "/var/run/tavik.pid"}) {
      pid_t pid = pidIn(file);
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  int init(const std::string& verb) {
    return fw_->inNamespace("TAVIK_SBINDIR=" + sbin_ + " TAVIK_STOP_WAIT=15 " + GetParam() +
                                " " + test::buildDir() + "/boot/tavik " + verb,
                            fw_->path("/sim/init.out"));
  }
  pid_t pidIn(const std::string& file) const {
    std::string text = test::readFile(fw_->path(file));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  pid_t server() const { return pidIn("/var/run/TavikServer.pid"); }
  pid_t keeper() const { return pidIn("/var/run/tavik.pid"); }
  bool serving() const { return fw_->portOpen(kAdminPort); }
  std::string bootLog() const { return test::readFile(fw_->path("/var/log/tavik-boot.log")); }

  std::unique_ptr<FirmwareProcess> fw_;
  std::string sbin_;
};

TEST_P(BootScript, StartsKeepsRestartsAndStopsTheFirmware) {
  ASSERT_EQ(init("start"), 0) << test::readFile(fw_->path("/sim/init.out"));
  ASSERT_TRUE(waitFor([&] { return serving(); }, 20s)) << bootLog();
  const pid_t keeper1 = keeper();
  const pid_t server1 = server();
  EXPECT_TRUE(alive(keeper1));
  EXPECT_TRUE(alive(server1));
  EXPECT_EQ(init("status"), 0);
  // ifsetup ran: its "ifconfig eth0 hw ether ..." reached the sbin stub.
  EXPECT_NE(test::readFile(fw_->path("/sim/commands.log")).find("hw ether"), std::string::npos)
      << test::readFile(fw_->path("/sim/commands.log"));
  // A second start leaves the running firmware alone.
  EXPECT_EQ(init("start"), 0);
  EXPECT_EQ(keeper(), keeper1);
  EXPECT_EQ(server(), server1);

  // A crash (SIGKILL: status 137) is followed by a fresh TavikServer.
  ASSERT_EQ(::kill(server1, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return server() != server1 && alive(server()) && serving(); }, 20s))
      << bootLog();
  EXPECT_NE(bootLog().find("ended with status 137, starting it again"), std::string::npos)
      << bootLog();
  EXPECT_EQ(keeper(), keeper1);

  // restart: a new keeper with a new program.
  const pid_t server2 = server();
  ASSERT_EQ(init("restart"), 0);
  EXPECT_FALSE(alive(keeper1));
  EXPECT_FALSE(alive(server2));
  ASSERT_TRUE(waitFor([&] { return alive(server()) && serving(); }, 20s)) << bootLog();
  const pid_t keeper3 = keeper();
  const pid_t server3 = server();
  EXPECT_NE(keeper3, keeper1);
  EXPECT_NE(server3, server2);

  // stop: keeper and program gone, port closed, pid files removed.
  ASSERT_EQ(init("stop"), 0);
  EXPECT_FALSE(alive(keeper3));
  EXPECT_FALSE(alive(server3));
  EXPECT_FALSE(serving());
  EXPECT_FALSE(test::fileExists(fw_->path("/var/run/tavik.pid")));
  EXPECT_FALSE(test::fileExists(fw_->path("/var/run/TavikServer.pid")));
  EXPECT_EQ(init("status"), 3);
  EXPECT_NE(bootLog().find("TavikServer stopped"), std::string::npos) << bootLog();
}

INSTANTIATE_TEST_SUITE_P(Shells, BootScript, ::testing::Values("sh", "busybox sh"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "sh" ? "Dash" : "BusyBox";
                         });

}  // namespace
}  // namespace tavik
