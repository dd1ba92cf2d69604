// tavikctl's admin verbs against the running module: what an administrator
// does from a PC. Upgrade with an image made by tavik-mkimage, versions,
// settings changed by field name and seen after a restart, accounts, reset.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

bool answersOn(const FirmwareProcess& fw, uint16_t port) {
  client::TvnpConnection c;
  return c.connect(fw.address(), port, true, 2000) == 0;
}

TEST(TavikctlAdmin, UpgradeVersionsAndASettingAcrossARestart) {
  FirmwareProcess fw;
  std::string error, out;
  ASSERT_TRUE(fw.start(&error)) << error;
  const std::string payload = fw.path("/tmp/rootfs.bin"), image = fw.path("/tmp/rootfs.img");
  ASSERT_TRUE(writeFile(payload, std::string(300 * 1024, 'r')));
  std::string mkimage = shellLine(programCommand("tools/fwimage/tavik-mkimage")) +
                        " fs 2.2.0-pc " + payload + " " + image + " 2>&1";
  ASSERT_EQ(std::system(mkimage.c_str()), 0);

  ASSERT_EQ(fw.tavikctl("--password pelun admin upgrade " + image, &out), 0) << out;
  EXPECT_NE(out.find("sending [########################################] 100%"), std::string::npos)
      << out;
  EXPECT_NE(out.find("erases, writes and checks"), std::string::npos) << out;
  ASSERT_EQ(fw.tavikctl("--password pelun admin versions", &out), 0) << out;
  EXPECT_NE(out.find("file system (mtd4)  tavik-fs 2.2.0-pc"), std::string::npos) << out;
  EXPECT_NE(out.find("kernel (mtd3)       tavik-os 2.6.21-tavik1"), std::string::npos) << out;

  ASSERT_EQ(fw.tavikctl("--password pelun admin config set svc sdk_port=11112 log_level=2", &out),
            0) << out;
  ASSERT_EQ(fw.tavikctl("--json --password pelun admin config get svc", &out), 0) << out;
  EXPECT_NE(out.find("\"sdk_port\":11112,\"sdk_timeout\":300000,\"log_level\":2"),
            std::string::npos) << out;
  // The running services keep the settings they started with ...
  EXPECT_TRUE(answersOn(fw, 11110));
  EXPECT_FALSE(answersOn(fw, 11112));
  // ... until the next start.
  ASSERT_TRUE(fw.restartServer(&error)) << error;
  EXPECT_TRUE(answersOn(fw, 11112));
  EXPECT_FALSE(answersOn(fw, 11110));
  // The new SDK port is what discovery reports.
  ASSERT_EQ(fw.tavikctl("discover --to " + fw.address(), &out), 0) << out;
  EXPECT_NE(out.find("sdk 11112 TLS"), std::string::npos) << out;
}

TEST(TavikctlAdmin, AccountsInformationAndAResetThatAsksFirst) {
  FirmwareProcess fw;
  std::string error, out;
  ASSERT_TRUE(fw.start(&error)) << error;
  struct Step {
    std::string args;
    int status;
    const char* shows;
  } steps[] = {
      {"--password wrong admin versions", 1, "wrong user name or password"},
      {"--password pelun admin users add bob b0b", 0, "users add bob: done"},
      {"--password pelun admin users list", 0, "admin\nbob\n"},
      {"--user bob --password b0b admin users passwd bob n3w", 0, "users passwd bob: done"},
      {"--user bob --password n3w admin users list", 1, "result 0x80000300"},
      {"--json --password pelun admin users list", 0, "\"users\":[\"admin\",\"bob\"]"},
      {"--password pelun admin users del bob", 0, "users del bob: done"},
      {"--password pelun admin ethernet", 0, "00:1B:2C:3D:4E:5F"},
      {"--password pelun admin usb", 0, "PORT 0:  TC-D200\nPORT 1:  PC Twin Reader"},
      {"--password pelun admin config set svc spool_port=11110", 1, "share a TCP port"},
      {"--password pelun admin config set svc no_such=1", 1, "no field \"no_such\""},
      // Out of range: refused with the field's name and range, nothing sent.
      {"--password pelun admin config set svc sdk_port=70000", 1,
       "sdk_port must be 1 to 65535, not 70000"},
      {"--password pelun admin config set svc spool_port=0", 1,
       "spool_port must be 1 to 65535, not 0"},
      {"--password pelun admin config set ocp enabled=1 port=65536", 1,
       "port must be 1 to 65535, not 65536"},
      {"--password pelun admin config set svc usb_spool=2", 1, "usb_spool must be 0 or 1, not 2"},
      {"--password pelun admin config get nothing", 2, "config get|set sys|svc|ocp"},
      // No answer on standard input: the reset does not happen.
      {"--password pelun admin reset </dev/null", 1, "not confirmed"},
  };
  const std::string service = readFile(fw.path("/flash/tavik_service"));
  const std::string ocp = readFile(fw.path("/flash/tavik_ocp"));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    EXPECT_EQ(fw.tavikctl(s.args, &out), s.status) << out;
    EXPECT_NE(out.find(s.shows), std::string::npos) << out;
  }
  EXPECT_TRUE(fileExists(fw.path("/flash/tavik_user")));
  EXPECT_EQ(readFile(fw.path("/flash/tavik_service")), service);
  EXPECT_EQ(readFile(fw.path("/flash/tavik_ocp")), ocp);
  // A record an older tool stored with a port out of range: the field is
  // named before anything is sent, and mended in the same command.
  ServiceConfig stored{};
  ASSERT_EQ(service.size(), sizeof stored);
  std::memcpy(&stored, service.data(), sizeof stored);
  stored.sdk_port = 0;
  ASSERT_TRUE(writeFile(fw.path("/flash/tavik_service"),
                        std::string(reinterpret_cast<const char*>(&stored), sizeof stored)));
  EXPECT_EQ(fw.tavikctl("--password pelun admin config set svc log_level=2", &out), 1) << out;
  EXPECT_NE(out.find("stored svc record: sdk_port must be 1 to 65535, not 0 (set sdk_port too)"),
            std::string::npos) << out;
  EXPECT_EQ(fw.tavikctl("--password pelun admin config set svc log_level=2 sdk_port=11110", &out), 0)
      << out;
  ASSERT_EQ(fw.tavikctl("--password pelun admin reset --yes", &out), 0) << out;
  EXPECT_FALSE(fileExists(fw.path("/flash/tavik_user")));
  EXPECT_TRUE(waitFor([&] { return readFile(fw.path("/sim/commands.log")).find("reboot\n") !=
                                   std::string::npos; },
                      std::chrono::seconds(15)));
}

}  // namespace
}  // namespace tavik::test
