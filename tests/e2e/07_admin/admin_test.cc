// Module administration over TLS on the admin port: credentials, the
// settings records, the accounts, reboot and reset through the real
// /bin/sh and the sbin stubs, the Ethernet address of the namespace's eth0,
// versions, USB ports and a firmware upgrade against the flash simulator.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/KnownPorts.h"
#include "base/WireText.h"
#include "config/ConfigRecords.h"
#include "config/FirmwareImage.h"
#include "config/UserAccounts.h"
#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using client::Reply;
using client::TvnpConnection;
using Args = std::vector<std::vector<uint8_t>>;

constexpr uint16_t kAdminPort = ports::kAdmin;

std::vector<uint8_t> text(const std::string& s) { return encodeWireText(s); }

template <typename Record>
std::vector<uint8_t> record(const Record& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

// Argument 0 (not looked at), the caller's name and password, then more.
Args withCaller(const std::string& user, const std::string& password, Args more = {}) {
  Args args = {tvnp::encodeU32(0xDEADBEEF), text(user), text(password)};
  for (auto& a : more) args.push_back(std::move(a));
  return args;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(fw_.start(&error)) << error;
    ASSERT_EQ(admin_.connect(fw_.address(), kAdminPort, true), 0) << admin_.error();
    // The first check of a password makes the accounts file with the
    // factory administrator.
    ASSERT_FALSE(fileExists(fw_.path("/flash/tavik_user")));
    ASSERT_TRUE(asAdmin(tvcid::kNetReload).ok());
    ASSERT_TRUE(fileExists(fw_.path("/flash/tavik_user")));
  }
  Reply ask(uint16_t id, const Args& args, TvnpConnection* c = nullptr) {
    Reply r;
    TvnpConnection& conn = c != nullptr ? *c : admin_;
    EXPECT_EQ(conn.request(id, args, &r), 0) << conn.error();
    return r;
  }
  Reply asAdmin(uint16_t id, Args more = {}) {
    return ask(id, withCaller("admin", "pelun", std::move(more)));
  }
  std::string file(const char* modulePath) const { return readFile(fw_.path(modulePath)); }
  std::string commands() const { return file("/sim/commands.log"); }

  FirmwareProcess fw_;
  TvnpConnection admin_;
};

TEST_F(AdminTest, WrongCredentialsAreRefusedByEveryCommand) {
  struct Case {
    uint16_t id;
    Args more;
  } cases[] = {
      {tvcid::kNetReboot, {}},
      {tvcid::kNetReload, {}},
      {tvcid::kNetReset, {}},
      {tvcid::kNetUpgrade, {std::vector<uint8_t>(100, 0)}},
      {tvcid::kNetGetSysConfig, {}},
      {tvcid::kNetSetSysConfig, {record(defaultSystemConfig())}},
      {tvcid::kNetGetSvcConfig, {}},
      {tvcid::kNetSetSvcConfig, {record(defaultServiceConfig())}},
      {tvcid::kNetListUser, {}},
      {tvcid::kNetAddUser, {text("eve"), text("x")}},
      {tvcid::kNetDelUser, {text("admin")}},
      {tvcid::kNetPasswdUser, {text("admin"), text("x")}},
      {tvcid::kNetGetUsbState, {}},
      {tvcid::kNetGetVersion, {}},
      {tvcid::kNetGetOcpConfig, {}},
      {tvcid::kNetSetOcpConfig, {record(defaultOcpConfig())}},
      {tvcid::kNetGetEthernet, {}},
  };
  std::string users = file("/flash/tavik_user"), service = file("/flash/tavik_service");
  for (const auto& [user, password] : {std::pair<std::string, std::string>{"admin", "Pelun"},
                                       {"Admin", "pelun"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tvcid::commandName(c.id)) + " as " + user + "/" + password);
      Reply r = ask(c.id, withCaller(user, password, c.more));
      EXPECT_EQ(r.header.flags, 0x0402);
      EXPECT_EQ(r.result(), 0x80000300u);
      EXPECT_EQ(r.args.size(), 1u);
    }
  }
  EXPECT_EQ(file("/flash/tavik_user"), users);
  EXPECT_EQ(file("/flash/tavik_service"), service);
  EXPECT_EQ(commands().find("reboot"), std::string::npos);
  EXPECT_EQ(fw_.transcript().find("reboot"), std::string::npos);
}

TEST_F(AdminTest, RecordsGetSetAndPortChecks) {
  // Defaults as the module made them (the harness turns the OCP shell off).
  Reply svc = asAdmin(tvcid::kNetGetSvcConfig);
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ(svc.args.at(1), record(defaultServiceConfig()));
  Reply sys = asAdmin(tvcid::kNetGetSysConfig);
  ASSERT_TRUE(sys.ok());
  EXPECT_EQ(sys.args.at(1), record(defaultSystemConfig()));
  EXPECT_EQ(file("/flash/tavik_system").size(), 16u);  // made by this first read
  Reply ocp = asAdmin(tvcid::kNetGetOcpConfig);
  ASSERT_TRUE(ocp.ok());
  OcpConfig ocpNow = defaultOcpConfig();
  ocpNow.enabled = 0;
  EXPECT_EQ(ocp.args.at(1), record(ocpNow));

  // A record of the wrong size is an argument error and writes nothing.
  std::vector<uint8_t> short15 = record(defaultSystemConfig());
  short15.pop_back();
  Reply bad = asAdmin(tvcid::kNetSetSysConfig, {short15});
  EXPECT_EQ(bad.header.flags, 0x0202);
  EXPECT_EQ(bad.result(), 0xFFFFFFFFu);
  std::string files = file("/flash/tavik_system") + file("/flash/tavik_service");
  for (auto [id, size] : {std::pair<uint16_t, size_t>{tvcid::kNetSetSysConfig, 17},
                          {tvcid::kNetSetSvcConfig, 43}, {tvcid::kNetSetSvcConfig, 45},
                          {tvcid::kNetSetOcpConfig, 27}, {tvcid::kNetSetOcpConfig, 0}}) {
    SCOPED_TRACE(std::string(tvcid::commandName(id)) + " " + std::to_string(size));
    EXPECT_EQ(asAdmin(id, {std::vector<uint8_t>(size, 0)}).header.flags, 0x0202);
    // Without the record at all: the wrong argument count.
    EXPECT_EQ(asAdmin(id).header.flags, 0x0202);
  }
  EXPECT_EQ(file("/flash/tavik_system") + file("/flash/tavik_service"), files);

  SystemConfig fixed = defaultSystemConfig();
  fixed.dhcp = 0;
  fixed.ip[0] = 10, fixed.ip[1] = 0, fixed.ip[2] = 0, fixed.ip[3] = 5;
  EXPECT_TRUE(asAdmin(tvcid::kNetSetSysConfig, {record(fixed)}).ok());
  EXPECT_EQ(file("/flash/tavik_system"), std::string(reinterpret_cast<char*>(&fixed), 16));

  // The spool port onto the SDK port: refused, file unchanged.
  ServiceConfig clash = defaultServiceConfig();
  clash.spool_port = clash.sdk_port;
  std::string before = file("/flash/tavik_service");
  Reply refused = asAdmin(tvcid::kNetSetSvcConfig, {record(clash)});
  EXPECT_EQ(refused.header.flags, 0x0402);
  EXPECT_EQ(refused.result(), 0xFFFFFFFFu);
  EXPECT_EQ(file("/flash/tavik_service"), before);
  // A port the module would listen on cut to 16 bits (70000 as 34463), an
  // OCP port 0 (any free port): refused over the wire too, files unchanged.
  ServiceConfig wide = defaultServiceConfig();
  wide.sdk_port = 70000;
  Reply outOfRange = asAdmin(tvcid::kNetSetSvcConfig, {record(wide)});
  EXPECT_EQ(outOfRange.header.flags, 0x0402);
  EXPECT_EQ(outOfRange.result(), 0xFFFFFFFFu);
  EXPECT_EQ(file("/flash/tavik_service"), before);
  OcpConfig anyPort = defaultOcpConfig();
  anyPort.port = 0;
  const std::string ocpBefore = file("/flash/tavik_ocp");
  EXPECT_EQ(asAdmin(tvcid::kNetSetOcpConfig, {record(anyPort)}).result(), 0xFFFFFFFFu);
  EXPECT_EQ(file("/flash/tavik_ocp"), ocpBefore);
  // With the SDK service off there is no clash.
  clash.net_sdk = 0;
  EXPECT_TRUE(asAdmin(tvcid::kNetSetSvcConfig, {record(clash)}).ok());
  EXPECT_EQ(file("/flash/tavik_service"), std::string(reinterpret_cast<char*>(&clash), 44));
  // The OCP shell onto the spool port, enabled: refused; disabled: accepted.
  OcpConfig onSpool = defaultOcpConfig();
  onSpool.port = clash.spool_port;
  EXPECT_EQ(asAdmin(tvcid::kNetSetOcpConfig, {record(onSpool)}).result(), 0xFFFFFFFFu);
  onSpool.enabled = 0;
  EXPECT_TRUE(asAdmin(tvcid::kNetSetOcpConfig, {record(onSpool)}).ok());

  // The running services keep their settings until the next start.
  TvnpConnection sdk;
  EXPECT_EQ(sdk.connect(fw_.address(), 11110, true), 0) << sdk.error();
}

TEST_F(AdminTest, AccountsAndOwnPasswordChanges) {
  EXPECT_TRUE(asAdmin(tvcid::kNetAddUser, {text("bob"), text("Secret#1")}).ok());
  EXPECT_TRUE(asAdmin(tvcid::kNetAddUser, {text("carol"), text("c4rol")}).ok());
  Reply dup = asAdmin(tvcid::kNetAddUser, {text("bob"), text("again")});
  EXPECT_EQ(dup.result(), 0x8000030Au);
  Reply list = asAdmin(tvcid::kNetListUser);
  std::string names;
  ASSERT_TRUE(list.text(1, &names));
  EXPECT_EQ(names, "admin\nbob\ncarol\n");
  EXPECT_EQ(list.args.at(1).size(), 2 * names.size() + 2);

  // bob changes his own password with his current one, not carol's.
  Reply own =
      ask(tvcid::kNetPasswdUser, withCaller("bob", "Secret#1", {text("bob"), text("New#2")}));
  EXPECT_TRUE(own.ok()) << std::hex << own.result();
  Reply other = ask(tvcid::kNetPasswdUser, withCaller("bob", "New#2", {text("carol"), text("x")}));
  EXPECT_EQ(other.header.flags, 0x0402);
  EXPECT_EQ(other.result(), 0x80000300u);
  // Only the administrator lists, adds and deletes.
  EXPECT_EQ(ask(tvcid::kNetListUser, withCaller("bob", "New#2")).result(), 0x80000300u);
  EXPECT_EQ(file("/flash/tavik_user"),
            "admin:" + UserAccounts::passwordDigest("pelun") + "\nbob:" +
                UserAccounts::passwordDigest("New#2") + "\ncarol:" +
                UserAccounts::passwordDigest("c4rol") + "\n");
  Reply ghost = asAdmin(tvcid::kNetPasswdUser, {text("ghost"), text("x")});
  EXPECT_EQ(ghost.result(), 0x8000030Cu);
  EXPECT_TRUE(asAdmin(tvcid::kNetDelUser, {text("carol")}).ok());
  EXPECT_EQ(asAdmin(tvcid::kNetDelUser, {text("carol")}).result(), 0x8000030Bu);
  ASSERT_TRUE(asAdmin(tvcid::kNetListUser).text(1, &names));
  EXPECT_EQ(names, "admin\nbob\n");
}

TEST_F(AdminTest, ReloadOnlyChecksTheCredentials) {
  std::string users = file("/flash/tavik_user"), service = file("/flash/tavik_service");
  Reply r = asAdmin(tvcid::kNetReload);
  EXPECT_EQ(r.header.flags, 0x0002);
  EXPECT_EQ(r.args.size(), 1u);
  EXPECT_EQ(file("/flash/tavik_user"), users);
  EXPECT_EQ(file("/flash/tavik_service"), service);
  EXPECT_EQ(commands().find("reboot"), std::string::npos);
  // Argument-count errors come before the credentials are looked at.
  Reply two = ask(tvcid::kNetReload, {tvnp::encodeU32(0), text("admin")});
  EXPECT_EQ(two.header.flags, 0x0202);
}

TEST_F(AdminTest, RebootSchedulesTheModuleAndRebootsThePrinter) {
  Reply r = asAdmin(tvcid::kNetReboot);
  EXPECT_TRUE(r.ok());
  // The printer gets its reboot frame with the reply; the module 3 s later.
  EXPECT_NE(fw_.transcript().find("reboot"), std::string::npos) << fw_.transcript();
  EXPECT_EQ(commands().find("reboot"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return commands().find("reboot\n") != std::string::npos; },
                      std::chrono::seconds(15)))
      << commands();
  EXPECT_EQ(file("/tmp/.tavik_reboot"), "sleep 3\n" + fw_.root() + "/sbin/reboot\n");
}

TEST_F(AdminTest, ResetRemovesSettingsAndUploadsThenReboots) {
  std::filesystem::create_directories(fw_.path("/flash/ocp/images"));
  ASSERT_TRUE(writeFile(fw_.path("/flash/ocp/images/logo.bmp"), "BM"));
  ASSERT_TRUE(asAdmin(tvcid::kNetAddUser, {text("bob"), text("b")}).ok());
  ASSERT_TRUE(fileExists(fw_.path("/flash/tavik_service")));
  Reply r = asAdmin(tvcid::kNetReset);
  EXPECT_EQ(r.header.flags, 0x0002);
  EXPECT_EQ(r.result(), 0u);
  for (const char* gone : {"/flash/tavik_service", "/flash/tavik_ocp", "/flash/tavik_user",
                           "/flash/ocp"})
    EXPECT_FALSE(fileExists(fw_.path(gone))) << gone;
  EXPECT_TRUE(fileExists(fw_.path("/flash/vusk_system.cfg")));
  EXPECT_NE(fw_.transcript().find("reboot"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return commands().find("reboot\n") != std::string::npos; },
                      std::chrono::seconds(15)))
      << commands();
}

TEST_F(AdminTest, EthernetVersionsAndUsbPorts) {
  std::string mac, kernel, rootfs, usb;
  ASSERT_TRUE(asAdmin(tvcid::kNetGetEthernet).text(1, &mac));
  EXPECT_EQ(mac, "00:1B:2C:3D:4E:5F");  // the namespace's eth0, in upper case
  Reply v = asAdmin(tvcid::kNetGetVersion);
  ASSERT_TRUE(v.ok()) << std::hex << v.result();
  ASSERT_TRUE(v.text(1, &kernel) && v.text(2, &rootfs));
  EXPECT_EQ(kernel, "tavik-os 2.6.21-tavik1");
  EXPECT_EQ(rootfs, "tavik-fs 2.0.0");
  ASSERT_TRUE(asAdmin(tvcid::kNetGetUsbState).text(1, &usb));
  EXPECT_EQ(usb, "PORT 0:  TC-D200\nPORT 1:  PC Twin Reader\nPORT 2:  ABCM COMBI\n"
                 "PORT 3:  PC Twin Reader\n");
  // Served on every port: the same over the SDK port.
  TvnpConnection sdk;
  ASSERT_EQ(sdk.connect(fw_.address(), 11110, true), 0) << sdk.error();
  std::string again;
  ASSERT_TRUE(ask(tvcid::kNetGetEthernet, withCaller("admin", "pelun"), &sdk).text(1, &again));
  EXPECT_EQ(again, mac);
}

TEST_F(AdminTest, UpgradeWritesChecksAndReportsTheNewVersion) {
  std::vector<uint8_t> payload(200 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13 + i / 256);
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(fwimage::makeImage(fwimage::Kind::kRootfs, "2.1.0-e2e", payload, 7, &image, &error));
  admin_.setReceiveTimeout(60000);  // the flash settles 10 s after the erase
  Reply up = asAdmin(tvcid::kNetUpgrade, {image});
  ASSERT_TRUE(up.ok()) << std::hex << up.result();
  std::string flash = file("/sim/mtd4.img");
  EXPECT_EQ(flash.substr(0, image.size()), std::string(image.begin(), image.end()));
  Reply v = asAdmin(tvcid::kNetGetVersion);
  std::string kernel, rootfs;
  ASSERT_TRUE(v.text(1, &kernel) && v.text(2, &rootfs));
  EXPECT_EQ(kernel, "tavik-os 2.6.21-tavik1");
  EXPECT_EQ(rootfs, "tavik-fs 2.1.0-e2e");
  EXPECT_NE(fw_.flash("mtd4 state").find("faults=0"), std::string::npos);
  // A refused image comes back at once, before anything is erased.
  std::string erases = fw_.flash("mtd3 state");
  Reply wrongTag = asAdmin(tvcid::kNetUpgrade, {std::vector<uint8_t>(63, 't')});
  EXPECT_EQ(wrongTag.header.flags, 0x0402);
  EXPECT_EQ(wrongTag.result(), 0x80000304u);
  EXPECT_EQ(fw_.flash("mtd3 state"), erases);
}

}  // namespace
}  // namespace tavik::test
