// Administrator operations: the check, the account commands with texts
// decoded from 16-bit units, and the record get/set commands with their port checks.
#include "config/AdminOps.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/WireText.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using test::ScopedSysroot;

// A text as the command handlers hand it over: decoded from the packet's
// 16-bit units (base/WireText.h), 8-bit.
class Wide {
 public:
  // Implicit from std::string so that table rows can hold plain strings. The string_view it yields
  // points into text_, so a Wide must outlive every view taken from it, as the named locals in
  // each test do.
  Wide(const std::string& s) : text_(s) {}  // NOLINT: implicit on purpose, for tables
  // narrowCString keeps each unit's low byte and stops at the first low byte of 0.
  explicit Wide(const std::vector<uint16_t>& units)
      : text_(narrowCString(std::u16string(units.begin(), units.end()).c_str())) {}
  operator std::string_view() const { return text_; }

 private:
  std::string text_;
};

// A default string_view, with no data and length 0, standing for a text the packet does not carry.
const std::string_view kMissing{};

// Reads an output buffer as text, one char per unit's low byte, up to the first 0 unit. A buffer
// with no 0 unit is read to its end, so an empty result means the first unit was set to 0.
std::string narrowOut(const std::vector<uint16_t>& out) {
  std::string s;
  for (uint16_t u : out) {
    if (u == 0) break;
    s.push_back(static_cast<char>(u));
  }
  return s;
}

class AdminOpsTest : public ::testing::Test {
 protected:
  // The checks rely on the factory administrator admin/pelun; bob is an ordinary account used for
  // the refusals.
  void SetUp() override {
    // The factory administrator and one ordinary user.
    ASSERT_EQ(accounts_.verify("admin", "pelun"), AccountResult::kOk);
    ASSERT_EQ(accounts_.add("bob", "Secret#1"), AccountResult::kOk);
  }
  std::string file(const char* modulePath) const { return test::readFile(root_.path(modulePath)); }

  // Members are built in this order: the sysroot first, so the store works under it, then the
  // store, then accounts_ and ops_, which both take the store.
  ScopedSysroot root_;
  ConfigStore store_;
  UserAccounts accounts_{store_};
  AdminOps ops_{store_};
  const Wide admin_{"admin"};
  const Wide pelun_{"pelun"};
};

// Names and passwords compare exactly, case included, and only the administrator passes. Missing
// and over-long texts are refused: long17 is admin plus 12 blanks, 17 chars in all, and pw33 has
// 33 chars.
TEST_F(AdminOpsTest, AdministratorCheck) {
  struct Case {
    std::string_view name;
    std::string_view password;
    ResultCode result;
  };
  const Wide upperAdmin("Admin"), wrongCase("PELUN"), bob("bob"), bobPw("Secret#1"),
      long17("admin" + std::string(12, ' ')), pw33(std::string(33, 'p'));
  const Case cases[] = {
      {admin_, pelun_, rc::kSuccess},
      {upperAdmin, pelun_, rc::kErrAuthentication},
      {admin_, wrongCase, rc::kErrAuthentication},
      {bob, bobPw, rc::kErrAuthentication},  // a valid account, but not the administrator
      {kMissing, pelun_, rc::kErrAuthentication},
      {admin_, kMissing, rc::kErrAuthentication},
      {long17, pelun_, rc::kErrAuthentication},
      {admin_, pw33, rc::kErrAuthentication},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ops_.checkAdministrator(cases[i].name, cases[i].password), cases[i].result);
  }
  // The high byte of each unit does not matter.
  Wide highBytes(std::vector<uint16_t>{0x4161, 0x0164, 0x016D, 0x0169, 0xFF6E, 0});
  // The low bytes 0x61, 0x64, 0x6D, 0x69 and 0x6E spell admin, so the high bytes 0x41, 0x01 and
  // 0xFF are dropped before the check.
  EXPECT_EQ(ops_.checkAdministrator(highBytes, pelun_), rc::kSuccess);
}

TEST_F(AdminOpsTest, ListUsers) {
  // Filled with 0xAAAA so that written units stand out: the list is each name followed by a
  // newline, 10 units here, then a 0 unit at out[10].
  std::vector<uint16_t> out(64, 0xAAAA);
  EXPECT_EQ(ops_.listUsers(admin_, pelun_, out.data(), out.size()), rc::kSuccess);
  EXPECT_EQ(narrowOut(out), "admin\nbob\n");
  EXPECT_EQ(out[10], 0);

  // Names that do not fit are left out and the call still succeeds: with 7 units nothing is listed
  // and only a leading 0 is written, while 8 units hold "admin\n" but not bob.
  std::vector<uint16_t> small(8, 0xAAAA);
  EXPECT_EQ(ops_.listUsers(admin_, pelun_, small.data(), 7), rc::kSuccess);
  EXPECT_EQ(narrowOut(small), "");
  EXPECT_EQ(ops_.listUsers(admin_, pelun_, small.data(), 8), rc::kSuccess);
  EXPECT_EQ(narrowOut(small), "admin\n");

  EXPECT_EQ(ops_.listUsers(Wide("bob"), Wide("Secret#1"), out.data(), out.size()),
            rc::kErrAuthentication);
  // Even for the administrator, a null buffer or a zero capacity is refused with kErrListUser.
  EXPECT_EQ(ops_.listUsers(admin_, pelun_, nullptr, 64), rc::kErrListUser);
  EXPECT_EQ(ops_.listUsers(admin_, pelun_, out.data(), 0), rc::kErrListUser);
}

TEST_F(AdminOpsTest, AddAndDeleteUsers) {
  EXPECT_EQ(ops_.addUser(admin_, pelun_, Wide("carol"), Wide("pw")), rc::kSuccess);
  EXPECT_EQ(accounts_.verify("carol", "pw"), AccountResult::kOk);
  // A duplicate name, a name with ':', a 17-char name and a missing name are all refused with
  // kErrAddUser; a non-administrator gets kErrAuthentication, and nothing is added.
  EXPECT_EQ(ops_.addUser(admin_, pelun_, Wide("carol"), Wide("pw")), rc::kErrAddUser);
  EXPECT_EQ(ops_.addUser(admin_, pelun_, Wide("da:ve"), Wide("pw")), rc::kErrAddUser);
  EXPECT_EQ(ops_.addUser(admin_, pelun_, Wide(std::string(17, 'd')), Wide("pw")), rc::kErrAddUser);
  EXPECT_EQ(ops_.addUser(admin_, pelun_, kMissing, Wide("pw")), rc::kErrAddUser);
  EXPECT_EQ(ops_.addUser(Wide("bob"), Wide("Secret#1"), Wide("eve"), Wide("pw")),
            rc::kErrAuthentication);
  EXPECT_EQ(accounts_.verify("eve", "pw"), AccountResult::kUnknownName);

  EXPECT_EQ(ops_.deleteUser(Wide("bob"), Wide("Secret#1"), Wide("carol")), rc::kErrAuthentication);
  EXPECT_EQ(ops_.deleteUser(admin_, pelun_, Wide("carol")), rc::kSuccess);
  // The second delete finds no carol, and the stored user file no longer holds the name.
  EXPECT_EQ(ops_.deleteUser(admin_, pelun_, Wide("carol")), rc::kErrDeleteUser);
  EXPECT_EQ(file("/flash/tavik_user").find("carol"), std::string::npos);
}

TEST_F(AdminOpsTest, ChangePasswordRules) {
  // The rows run in order and share state: bob's password becomes b2 in the first row, which later
  // rows use, and the administrator sets carol's to c2 before carol changes it to c3.
  ASSERT_EQ(accounts_.add("carol", "c-pw"), AccountResult::kOk);
  const std::string pw33(33, 'p');
  struct Case {
    const char* who;
    const char* password;
    const char* target;
    const char* newPassword;
    ResultCode result;
  } const cases[] = {
      {"bob", "Secret#1", "bob", "b2", rc::kSuccess},             // own password
      {"bob", "wrong", "bob", "b3", rc::kErrAuthentication},      // own, wrong current one
      {"bob", "b2", "carol", "x", rc::kErrAuthentication},        // someone else's
      {"Bob", "b2", "bob", "x", rc::kErrAuthentication},          // names are exact
      {"admin", "pelun", "carol", "c2", rc::kSuccess},            // the administrator may
      {"admin", "pelun", "nobody", "x", rc::kErrPasswordUser},
      {"admin", "pelun", "carol", pw33.c_str(), rc::kErrPasswordUser},
      {"carol", "c2", "carol", "c3", rc::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " -> " + c.target);
    EXPECT_EQ(ops_.changePassword(Wide(c.who), Wide(c.password), Wide(c.target), Wide(c.newPassword)),
              c.result);
  }
  // Only the successful rows changed anything: bob ends on b2, since his refused change to b3 was
  // not applied, and carol ends on c3.
  EXPECT_EQ(accounts_.verify("bob", "b2"), AccountResult::kOk);
  EXPECT_EQ(accounts_.verify("carol", "c3"), AccountResult::kOk);
  // Missing caller texts are refused as an authentication error.
  EXPECT_EQ(ops_.changePassword(kMissing, kMissing, Wide("bob"), Wide("x")), rc::kErrAuthentication);
}

TEST_F(AdminOpsTest, GetAndSetRoundTrip) {
  SystemConfig sys = defaultSystemConfig();
  sys.dhcp = 0;
  sys.ip[3] = 10;
  EXPECT_EQ(ops_.setSystemConfig(admin_, pelun_, sys), rc::kSuccess);
  SystemConfig sysBack{};
  EXPECT_EQ(ops_.getSystemConfig(admin_, pelun_, &sysBack), rc::kSuccess);
  // The record read back equals the one set, byte for byte, padding included.
  EXPECT_EQ(std::memcmp(&sys, &sysBack, sizeof sys), 0);

  ServiceConfig svc{};
  EXPECT_EQ(ops_.getServiceConfig(admin_, pelun_, &svc), rc::kSuccess);  // first get: defaults
  EXPECT_EQ(svc.sdk_port, 11110);
  svc.sdk_auth = 1;
  EXPECT_EQ(ops_.setServiceConfig(admin_, pelun_, svc), rc::kSuccess);
  ServiceConfig svcBack{};
  EXPECT_EQ(ops_.getServiceConfig(admin_, pelun_, &svcBack), rc::kSuccess);
  EXPECT_EQ(svcBack.sdk_auth, 1);

  OcpConfig ocp{};
  EXPECT_EQ(ops_.getOcpConfig(admin_, pelun_, &ocp), rc::kSuccess);
  ocp.login = 1;
  EXPECT_EQ(ops_.setOcpConfig(admin_, pelun_, ocp), rc::kSuccess);
  OcpConfig ocpBack{};
  EXPECT_EQ(ops_.getOcpConfig(admin_, pelun_, &ocpBack), rc::kSuccess);
  EXPECT_EQ(ocpBack.login, 1);

  // The loaded copies stay as they were until the next start.
  EXPECT_EQ(store_.service().sdk_auth, 0);
}

// A name that differs from admin only in case is refused by all six calls, and none of them
// creates any of the three record files, the gets included.
TEST_F(AdminOpsTest, WrongCaseAdministratorTouchesNoFile) {
  const Wide upper("Admin");
  SystemConfig sys = defaultSystemConfig();
  ServiceConfig svc = defaultServiceConfig();
  OcpConfig ocp = defaultOcpConfig();
  EXPECT_EQ(ops_.getSystemConfig(upper, pelun_, &sys), rc::kErrAuthentication);
  EXPECT_EQ(ops_.setSystemConfig(upper, pelun_, sys), rc::kErrAuthentication);
  EXPECT_EQ(ops_.getServiceConfig(upper, pelun_, &svc), rc::kErrAuthentication);
  EXPECT_EQ(ops_.setServiceConfig(upper, pelun_, svc), rc::kErrAuthentication);
  EXPECT_EQ(ops_.getOcpConfig(upper, pelun_, &ocp), rc::kErrAuthentication);
  EXPECT_EQ(ops_.setOcpConfig(upper, pelun_, ocp), rc::kErrAuthentication);
  for (const char* f : {"/flash/tavik_system", "/flash/tavik_service", "/flash/tavik_ocp"}) {
    EXPECT_FALSE(test::fileExists(root_.path(f))) << f;
  }
}

// Files shorter than their records make each get fail with that record's own read code; with a
// null output, the short system record gives the same code.
TEST_F(AdminOpsTest, ShortFilesFailTheirGets) {
  ASSERT_TRUE(test::writeFile(root_.path("/flash/tavik_system"), std::string(10, '\1')));
  ASSERT_TRUE(test::writeFile(root_.path("/flash/tavik_service"), std::string(43, '\1')));
  ASSERT_TRUE(test::writeFile(root_.path("/flash/tavik_ocp"), std::string(27, '\1')));
  SystemConfig sys{};
  ServiceConfig svc{};
  OcpConfig ocp{};
  EXPECT_EQ(ops_.getSystemConfig(admin_, pelun_, &sys), 0x80000305u);
  EXPECT_EQ(ops_.getServiceConfig(admin_, pelun_, &svc), 0x80000307u);
  EXPECT_EQ(ops_.getOcpConfig(admin_, pelun_, &ocp), 0x8000030Fu);
  EXPECT_EQ(ops_.getSystemConfig(admin_, pelun_, nullptr), 0x80000305u);
}

TEST_F(AdminOpsTest, FailedWritesGiveTheirSetCodes) {
  // Let the service and OCP records exist, then block each replacement.
  ServiceConfig svc{};
  OcpConfig ocp{};
  // The sets check the other record, as the refusal when it is unreadable shows, so both must be
  // readable for the failure to come from the write.
  ASSERT_EQ(store_.readService(&svc), 0);
  ASSERT_EQ(store_.readOcp(&ocp), 0);
  for (const char* f : {"/flash/tavik_system.new", "/flash/tavik_service.new", "/flash/tavik_ocp.new"}) {
    // A directory at each record's .new path blocks the replacement, so every set fails with its
    // own write code.
    ASSERT_TRUE(std::filesystem::create_directory(root_.path(f)));
  }
  EXPECT_EQ(ops_.setSystemConfig(admin_, pelun_, defaultSystemConfig()), 0x80000306u);
  EXPECT_EQ(ops_.setServiceConfig(admin_, pelun_, svc), 0x80000308u);
  EXPECT_EQ(ops_.setOcpConfig(admin_, pelun_, ocp), 0x80000310u);
}

// Which of the spool and command services are on, their ports, the stored OCP state and port, and
// the expected result.
struct ServiceCase {
  const char* what;
  int net_spool, net_sdk, spool_port, sdk_port;
  int ocp_enabled, ocp_port;
  ResultCode result;
};

TEST_F(AdminOpsTest, ServicePortChecks) {
  // The cases show the rules: an enabled spool service and an enabled command service may not
  // share a port, neither may take the OCP port while OCP is on, and an enabled service's port
  // must lie between 1 and 65535.
  const ServiceCase cases[] = {
      {"spool on the command port", 1, 1, 11110, 11110, 1, 23, rc::kFail},
      {"same, command service off", 1, 0, 11110, 11110, 1, 23, rc::kSuccess},
      {"same, spool service off", 0, 1, 11110, 11110, 1, 23, rc::kSuccess},
      {"spool on the OCP port", 1, 1, 23, 11110, 1, 23, rc::kFail},
      {"spool on the OCP port, OCP off", 1, 1, 23, 11110, 0, 23, rc::kSuccess},
      {"command service on the OCP port", 1, 1, 9100, 2300, 1, 2300, rc::kFail},
      {"same, command service off", 1, 0, 9100, 2300, 1, 2300, rc::kSuccess},
      {"same, OCP off", 1, 1, 9100, 2300, 0, 2300, rc::kSuccess},
      {"all apart", 1, 1, 9100, 11110, 1, 23, rc::kSuccess},
      {"admin port is not checked", 1, 1, 11111, 11110, 1, 23, rc::kSuccess},
      // A port the socket layer would cut to 16 bits or take as "any free
      // port": the service would listen elsewhere than stored.
      {"spool port 0", 1, 1, 0, 11110, 1, 23, rc::kFail},
      {"spool port 65536", 1, 1, 65536, 11110, 1, 23, rc::kFail},
      {"command port 70000", 1, 1, 9100, 70000, 1, 23, rc::kFail},
      {"command port -1", 1, 1, 9100, -1, 1, 23, rc::kFail},
      {"first and last ports", 1, 1, 1, 65535, 1, 23, rc::kSuccess},
      // A disabled service never listens: its port is not looked at.
      {"spool port 0, spool off", 0, 1, 0, 11110, 1, 23, rc::kSuccess},
      {"command port 70000, command service off", 1, 0, 9100, 70000, 1, 23, rc::kSuccess},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    OcpConfig ocp = defaultOcpConfig();
    ocp.enabled = c.ocp_enabled;
    ocp.port = c.ocp_port;
    // Each case stores its OCP record and default services afresh, so a refusal shows as the
    // default service file left unchanged.
    ASSERT_EQ(store_.writeOcp(ocp), 0);
    const ServiceConfig before = defaultServiceConfig();
    ASSERT_EQ(store_.writeService(before), 0);
    ServiceConfig s = defaultServiceConfig();
    s.net_spool = c.net_spool;
    s.net_sdk = c.net_sdk;
    s.spool_port = c.spool_port;
    s.sdk_port = c.sdk_port;
    EXPECT_EQ(ops_.setServiceConfig(admin_, pelun_, s), c.result);
    // The record is stored as the struct's raw bytes: after a success the file must equal s, and
    // after a refusal it must equal the defaults written just before.
    const ServiceConfig& expected = c.result == rc::kSuccess ? s : before;
    EXPECT_EQ(file("/flash/tavik_service"),
              std::string(reinterpret_cast<const char*>(&expected), sizeof expected));
  }
}

// OCP's on/off state and port, which of the stored spool and command services are on, and the
// expected result.
struct OcpCase {
  const char* what;
  int enabled, port;
  int net_spool, net_sdk;
  ResultCode result;
};

TEST_F(AdminOpsTest, OcpPortChecks) {
  // The stored services: spool on 9100, commands on 11110.
  const OcpCase cases[] = {
      {"OCP on the spool port", 1, 9100, 1, 1, rc::kFail},
      {"same, OCP off", 0, 9100, 1, 1, rc::kSuccess},
      {"same, spool off", 1, 9100, 0, 1, rc::kSuccess},
      {"OCP on the command port", 1, 11110, 1, 1, rc::kFail},
      {"same, command service off", 1, 11110, 1, 0, rc::kSuccess},
      {"own port", 1, 2323, 1, 1, rc::kSuccess},
      {"port 0", 1, 0, 1, 1, rc::kFail},
      {"port 65536", 1, 65536, 1, 1, rc::kFail},
      {"port 70000", 1, 70000, 1, 1, rc::kFail},
      {"port 70000, OCP off", 0, 70000, 1, 1, rc::kSuccess},
      {"last port", 1, 65535, 1, 1, rc::kSuccess},
  };
  // OCP may not use the port of an enabled spool or command service, and its port must lie between
  // 1 and 65535 only while OCP is on.
  for (const OcpCase& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceConfig svc = defaultServiceConfig();
    svc.net_spool = c.net_spool;
    svc.net_sdk = c.net_sdk;
    // Only the on/off choices differ from the default services, so the ports compared are the
    // stored defaults.
    ASSERT_EQ(store_.writeService(svc), 0);
    const OcpConfig before = defaultOcpConfig();
    ASSERT_EQ(store_.writeOcp(before), 0);
    OcpConfig o = defaultOcpConfig();
    o.enabled = c.enabled;
    o.port = c.port;
    EXPECT_EQ(ops_.setOcpConfig(admin_, pelun_, o), c.result);
    const OcpConfig& expected = c.result == rc::kSuccess ? o : before;
    EXPECT_EQ(file("/flash/tavik_ocp"),
              std::string(reinterpret_cast<const char*>(&expected), sizeof expected));
  }
}

// A 10-byte OCP record cannot be read, so a service set is refused with kFail and no service file
// appears. Likewise, a 10-byte service record blocks an OCP set even with OCP off, and the OCP
// file keeps its ten zero bytes.
TEST_F(AdminOpsTest, UnreadableOtherRecordRefusesTheSet) {
  ASSERT_TRUE(test::writeFile(root_.path("/flash/tavik_ocp"), std::string(10, '\0')));
  EXPECT_EQ(ops_.setServiceConfig(admin_, pelun_, defaultServiceConfig()), rc::kFail);
  EXPECT_FALSE(test::fileExists(root_.path("/flash/tavik_service")));
  ASSERT_TRUE(test::writeFile(root_.path("/flash/tavik_service"), std::string(10, '\0')));
  OcpConfig o = defaultOcpConfig();
  o.enabled = 0;
  EXPECT_EQ(ops_.setOcpConfig(admin_, pelun_, o), rc::kFail);
  EXPECT_EQ(test::readFile(root_.path("/flash/tavik_ocp")), std::string(10, '\0'));
}

// On/off fields are 0 or 1 in every record: anything else is refused like
// a port out of range, with the file left as it was.
TEST_F(AdminOpsTest, OnOffFieldsOutOfRangeAreRefused) {
  // The order must match records[] and files[] below, which are indexed by it.
  enum Record { kSystem, kService, kOcp };
  struct Case {
    const char* what;
    Record record;
    size_t offset;  // of the field
    int32_t value;
  };
  const Case cases[] = {
      {"dhcp 2", kSystem, offsetof(SystemConfig, dhcp), 2},
      {"usb_spool -1", kService, offsetof(ServiceConfig, usb_spool), -1},
      {"sdk_ssl 2", kService, offsetof(ServiceConfig, sdk_ssl), 2},
      {"OCP login 7", kOcp, offsetof(OcpConfig, login), 7},
  };
  SystemConfig sys = defaultSystemConfig();
  ServiceConfig svc = defaultServiceConfig();
  OcpConfig ocp = defaultOcpConfig();
  // All three records are stored valid first, so a refusal can only come from the bad on/off
  // field, and the file must stay byte for byte as before.
  ASSERT_EQ(store_.writeSystem(sys), 0);
  ASSERT_EQ(store_.writeService(svc), 0);
  ASSERT_EQ(store_.writeOcp(ocp), 0);
  const char* files[] = {"/flash/tavik_system", "/flash/tavik_service", "/flash/tavik_ocp"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = file(files[c.record]);
    SystemConfig s = sys;
    ServiceConfig v = svc;
    OcpConfig o = ocp;
    void* records[] = {&s, &v, &o};
    // Writes a 4-byte int32_t over the field at its offset, so each listed field must be 4 bytes
    // wide.
    std::memcpy(static_cast<char*>(records[c.record]) + c.offset, &c.value, sizeof c.value);
    ResultCode r = c.record == kSystem    ? ops_.setSystemConfig(admin_, pelun_, s)
                   : c.record == kService ? ops_.setServiceConfig(admin_, pelun_, v)
                                          : ops_.setOcpConfig(admin_, pelun_, o);
    EXPECT_EQ(r, rc::kFail);
    EXPECT_EQ(file(files[c.record]), before);
  }
}

}  // namespace
}  // namespace tavik
