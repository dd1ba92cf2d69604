// Faults the module must live through: the printer unplugged in the middle
// of a print job, the PC/SC daemon killed under an APDU exchange, /flash
// turned read-only under a running module, the module killed in the middle
// of account changes and setting writes, and /flash full during an OCP
// upload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "base/KnownPorts.h"
#include "base/WireText.h"
#include "config/AdminOps.h"
#include "config/UserAccounts.h"
#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/PcscdProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TextConnection.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using client::Reply;
using client::TvnpConnection;

// The OCP shell on, without echo or login.
OcpConfig plainShell() {
  OcpConfig c = defaultOcpConfig();
  c.enabled = 1;
  c.echo = 0;
  c.login = 0;
  return c;
}

ServiceConfig plainSdk() {
  ServiceConfig s = FirmwareProcess::defaultService();
  s.sdk_ssl = 0;
  return s;
}

// Opens the printer on a fresh SDK connection; the session handle.
uint32_t openPrinter(TvnpConnection& c, const FirmwareProcess& fw) {
  if (c.connect(fw.address(), 11110, false) != 0) return 0;
  Reply r;
  if (c.request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &r) != 0 || r.args.size() < 2) return 0;
  std::string id = std::string(r.args[1].begin(), r.args[1].end()).c_str();
  uint32_t h = 0;
  if (c.request(tvcid::kOpenDevice, {encodeWireText(id)}, &r) != 0 || !r.ok() || !r.u32(1, &h))
    return 0;
  return h;
}

TEST(Faults, PrinterUnpluggedInTheMiddleOfAPrintJobFailsThatJobAndTheNextOnePrints) {
  FirmwareOptions o = withService(plainSdk());
  o.printerTimeScale = 0.5;  // a card takes about two seconds: time to pull the cable
  FirmwareProcess fw(o);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  const std::vector<uint8_t> image = makeTestPrintImage();
  {
    TvnpConnection job;
    const uint32_t h = openPrinter(job, fw);
    ASSERT_NE(h, 0u) << job.error();
    const size_t writesBefore = fw.exchanges().size();
    Reply r;
    int sent = -1;
    std::thread print([&] { sent = job.request(tvcid::kPrint, {tvnp::encodeU32(h), image}, &r); });
    // The image has reached the printer: now the cable goes.
    const bool reached = waitFor([&] {
      auto ex = fw.exchanges();
      for (size_t i = writesBefore; i < ex.size(); ++i)
        if (ex[i].op == "WRITE") return true;
      return false;
    });
    EXPECT_TRUE(reached) << fw.transcript();
    EXPECT_EQ(fw.printer("unplug").rfind("OK", 0), 0u);
    print.join();
    ASSERT_EQ(sent, 0) << job.error();
    EXPECT_FALSE(r.ok()) << "a job whose printer went away reports success";
    EXPECT_NE(r.errorFlags(), 0);
    EXPECT_NE(r.result(), 0u);
  }
  EXPECT_EQ(fw.printer("plug").rfind("OK", 0), 0u);
  // Quick enough to finish the card it holds soon, slow enough that the
  // next job's page is still held when the module first looks for it.
  fw.printer("set timeScale=0.2");
  // The mechanics finish the card they hold whatever the cable does; count
  // from the moment the printer is idle.
  ASSERT_TRUE(waitFor([&] {
    const std::string state = fw.printer("state");
    return state.find("\"busy\":false") != std::string::npos &&
           state.find("\"card\":null") != std::string::npos;
  }, std::chrono::seconds(20))) << fw.printer("state");
  const int before = fw.cardsPrinted();
  // The port reopens on the next use and the next job prints.
  TvnpConnection next;
  uint32_t h = 0;
  ASSERT_TRUE(waitFor([&] {
    next.close();
    h = openPrinter(next, fw);
    return h != 0;
  }, std::chrono::seconds(20)));
  Reply r;
  ASSERT_EQ(next.request(tvcid::kPrint, {tvnp::encodeU32(h), image}, &r), 0) << next.error();
  EXPECT_TRUE(r.ok()) << "flags " << r.header.flags << " result " << r.result();
  EXPECT_TRUE(waitFor([&] { return fw.cardsPrinted() == before + 1; }, std::chrono::seconds(20)))
      << fw.printer("state");
  EXPECT_TRUE(fw.serverAlive());
}

TEST(Faults, PcscdKilledInTheMiddleOfApdusAnswersThePcscStatusAndPowerOnWorksOnceItIsBack) {
  FirmwareOptions o = withService(plainSdk());
  o.startPcscd = true;
  FirmwareProcess fw(o);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(fw.pcscd()->insertCard(PcscdProcess::kContact, 0, &error)) << error;
  TvnpConnection c;
  const uint32_t h = openPrinter(c, fw);
  ASSERT_NE(h, 0u) << c.error();
  const std::vector<uint8_t> selectMf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  const std::vector<uint8_t> ok = {0x90, 0x00};
  Reply r;
  ASSERT_EQ(c.request(tvcid::kIcPowerOn, {tvnp::encodeU32(h), tvnp::encodeU32(1)}, &r), 0);
  ASSERT_TRUE(r.ok()) << std::hex << r.result();

  // APDUs back to back until one fails: the daemon is killed under them.
  std::atomic<int> answered{0};
  Reply failed;
  int sent = 0;
  std::thread apdus([&] {
    for (;;) {
      Reply a;
      sent = c.request(tvcid::kIcInput, {tvnp::encodeU32(h), tvnp::encodeU32(0), selectMf}, &a);
      if (sent != 0 || !a.ok() || a.args.size() < 2 || a.args[1] != ok) {
        failed = a;
        return;
      }
      ++answered;
    }
  });
  const bool exchanging = waitFor([&] { return answered.load() >= 20; }, std::chrono::seconds(20));
  fw.pcscd()->kill();
  apdus.join();
  ASSERT_TRUE(exchanging) << answered.load() << " APDUs answered";
  ASSERT_EQ(sent, 0) << "the connection was lost: " << c.error();
  EXPECT_EQ(failed.header.flags, 0x0402);
  EXPECT_EQ(failed.result() & 0xFFFF0000u, 0x80100000u)
      << "not a PC/SC status: " << std::hex << failed.result();

  // Without the daemon a power-on fails with its code, and the module serves on.
  ASSERT_EQ(c.request(tvcid::kIcPowerOn, {tvnp::encodeU32(h), tvnp::encodeU32(1)}, &r), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.result(), 0u);
  ASSERT_EQ(c.request(tvcid::kGetStatus, {tvnp::encodeU32(h)}, &r), 0);
  EXPECT_TRUE(r.ok());

  // The daemon is back with the card: power-on and APDUs work again on the
  // same connection.
  ASSERT_TRUE(fw.pcscd()->start(&error)) << error;
  ASSERT_TRUE(fw.pcscd()->insertCard(PcscdProcess::kContact, 0, &error)) << error;
  ASSERT_EQ(c.request(tvcid::kIcPowerOn, {tvnp::encodeU32(h), tvnp::encodeU32(1)}, &r), 0);
  ASSERT_TRUE(r.ok()) << std::hex << r.result();
  EXPECT_EQ(r.args.at(1).at(0), 0x3B);
  ASSERT_EQ(c.request(tvcid::kIcInput, {tvnp::encodeU32(h), tvnp::encodeU32(0), selectMf}, &r), 0);
  ASSERT_TRUE(r.ok()) << std::hex << r.result();
  EXPECT_EQ(r.args.at(1), ok);
  EXPECT_TRUE(fw.serverAlive());
}

// The OCP shell's text, read up to its prompt.
class OcpClient : public TextConnection {
 public:
  std::string untilPrompt(int limitMs = 20000) { return readUntil("> ", limitMs); }
};

std::string hexText(size_t bytes) {
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", unsigned(i * 7 % 251));
    text += pair;
    if (i % 32 == 31) text += "\r\n";
  }
  return text;
}

// Texts for the administrator's operations, as the handlers decode them.
struct Wide {
  std::string text;
  explicit Wide(const std::string& s) : text(s) {}
  std::string_view view() const { return text; }
};

// A mount namespace of this test process alone, so that the mounts below
// are seen by the module it starts and by nobody else. Shared within it:
// the module runs in a namespace of its own made from this one (ip netns
// exec), which then receives mounts made here after its start.
bool privateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) == 0;
}

TEST(Faults, ReadOnlyFlashRefusesChangesWithTheirCodesAndTheModuleKeepsServing) {
  ASSERT_TRUE(privateMounts()) << std::strerror(errno);
  FirmwareOptions o = withService(plainSdk());
  o.userFile = std::string("admin:") + UserAccounts::passwordDigest(UserAccounts::kDefaultPassword) + "\n";
  const OcpConfig shell = plainShell();
  o.ocp = shell;
  FirmwareProcess fw(o);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  // A copy of the flash on a file system made read-only as a whole (a
  // read-only bind mount would stay writable in the module's namespace),
  // then laid over /flash.
  const std::string flash = fw.path("/flash");
  const std::string copy = fw.path("/flash-ro");
  std::filesystem::create_directories(copy);
  ASSERT_EQ(::mount("tavik-ro", copy.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  std::filesystem::copy(flash, copy, std::filesystem::copy_options::recursive);
  ASSERT_EQ(::mount(nullptr, copy.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mount(copy.c_str(), flash.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const std::string userFileBefore = readFile(fw.path("/flash/tavik_user"));
  const std::string serviceBefore = readFile(fw.path("/flash/tavik_service"));

  {
    // The administrator's operations on the module's own flash, as the
    // command handlers run them.
    ::setenv("TAVIK_ROOT", fw.root().c_str(), 1);
    ConfigStore store;
    store.load();
    AdminOps ops(store);
    const Wide admin("admin"), password(UserAccounts::kDefaultPassword), name("newuser"),
        newPassword("secret");
    EXPECT_EQ(ops.addUser(admin.view(), password.view(), name.view(), newPassword.view()),
              rc::kErrAddUser);
    EXPECT_EQ(ops.changePassword(admin.view(), password.view(), admin.view(), newPassword.view()),
              rc::kErrPasswordUser);
    EXPECT_EQ(ops.deleteUser(admin.view(), password.view(), admin.view()), rc::kErrDeleteUser);
    ServiceConfig s{};
    ASSERT_EQ(ops.getServiceConfig(admin.view(), password.view(), &s), rc::kSuccess);
    s.log_level ^= 1;
    EXPECT_EQ(ops.setServiceConfig(admin.view(), password.view(), s), rc::kErrSetServiceConfig);
    EXPECT_EQ(ops.setSystemConfig(admin.view(), password.view(), defaultSystemConfig()),
              rc::kErrSetSystemConfig);
    EXPECT_EQ(ops.setOcpConfig(admin.view(), password.view(), defaultOcpConfig()),
              rc::kErrSetOcpConfig);
    // The password still verifies: nothing was half written.
    EXPECT_EQ(ops.checkAdministrator("admin", UserAccounts::kDefaultPassword), rc::kSuccess);
    ::unsetenv("TAVIK_ROOT");
  }
  EXPECT_EQ(readFile(fw.path("/flash/tavik_user")), userFileBefore);
  EXPECT_EQ(readFile(fw.path("/flash/tavik_service")), serviceBefore);
  EXPECT_FALSE(fileExists(fw.path("/flash/tavik_user.new")));

  // The module keeps serving: a whole card job and a status poll.
  TvnpConnection c;
  const uint32_t h = openPrinter(c, fw);
  ASSERT_NE(h, 0u) << c.error();
  Reply r;
  for (uint16_t command : {tvcid::kCardIn, tvcid::kCardOut, tvcid::kGetStatus, tvcid::kCloseDevice}) {
    ASSERT_EQ(c.request(command, {tvnp::encodeU32(h)}, &r), 0) << c.error();
    EXPECT_TRUE(r.ok()) << command << " flags " << r.header.flags << " result " << r.result();
  }
  // The module itself sees the read-only flash: an OCP upload is refused
  // for want of space, and the shell goes on.
  OcpClient ocp;
  ASSERT_TRUE(ocp.connect(fw.address(), shell.port));
  ASSERT_NE(ocp.untilPrompt().find("Welcome"), std::string::npos);
  ASSERT_TRUE(ocp.send("OpenDevice\r\n"));
  ASSERT_NE(ocp.untilPrompt().find("00000000"), std::string::npos);
  ASSERT_TRUE(ocp.send("UploadImage logo.bin\r\n0102030405060708\r\n.\r\n"));
  const std::string answer = ocp.untilPrompt();
  EXPECT_NE(answer.find("80000349"), std::string::npos) << answer;
  ASSERT_TRUE(ocp.send("GetStatus\r\n"));
  EXPECT_NE(ocp.untilPrompt().find("00000000"), std::string::npos);
  EXPECT_TRUE(fw.serverAlive());
  fw.stopServer();
  ::umount2(flash.c_str(), MNT_DETACH);
  ::umount2(copy.c_str(), MNT_DETACH);
}

// What the accounts and settings churn writes: ten permanent accounts
// "keep0".."keep9" switching between two passwords, ten passing accounts
// "pass0".."pass9" coming and going, and each record switching between two
// versions that differ from the defaults in one field each, so that either
// version is a valid record.
namespace churn {

constexpr int kKeptAccounts = 10;
constexpr const char* kPasswordA = "first-password";
constexpr const char* kPasswordB = "second-password";

struct Records {
  SystemConfig system;
  ServiceConfig service;
  OcpConfig ocp;
};

Records records(bool second) {
  Records r{defaultSystemConfig(), plainSdk(), defaultOcpConfig()};
  r.ocp.enabled = 0;
  if (second) {
    r.system.ip[3] ^= 1;
    r.service.log_level ^= 1;
    r.ocp.echo ^= 1;
  }
  return r;
}

template <typename Record>
std::vector<uint8_t> bytes(const Record& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

// One administrator request on the admin port; false once the module is gone.
bool asAdmin(TvnpConnection& c, uint16_t id, std::vector<std::vector<uint8_t>> more) {
  std::vector<std::vector<uint8_t>> args = {tvnp::encodeU32(0), encodeWireText("admin"),
                                            encodeWireText(UserAccounts::kDefaultPassword)};
  for (auto& a : more) args.push_back(std::move(a));
  Reply r;
  return c.request(id, args, &r) == 0;
}

// Round after round of account changes and record writes until a request
// fails (the module was killed); counts the requests answered.
void run(TvnpConnection& c, std::atomic<int>* answered) {
  for (unsigned round = 0;; ++round) {
    const bool odd = round % 2 != 0;
    for (int i = 0; i < kKeptAccounts; ++i) {
      const std::string keep = "keep" + std::to_string(i), pass = "pass" + std::to_string(i);
      if (!asAdmin(c, tvcid::kNetPasswdUser,
                   {encodeWireText(keep), encodeWireText(odd ? kPasswordB : kPasswordA)}))
        return;
      ++*answered;
      const bool ok = odd ? asAdmin(c, tvcid::kNetDelUser, {encodeWireText(pass)})
                          : asAdmin(c, tvcid::kNetAddUser, {encodeWireText(pass), encodeWireText("x")});
      if (!ok) return;
      ++*answered;
    }
    const Records r = records(odd);
    if (!asAdmin(c, tvcid::kNetSetSysConfig, {bytes(r.system)}) ||
        !asAdmin(c, tvcid::kNetSetSvcConfig, {bytes(r.service)}) ||
        !asAdmin(c, tvcid::kNetSetOcpConfig, {bytes(r.ocp)}))
      return;
    *answered += 3;
  }
}

}  // namespace churn

TEST(Faults, KillingTheModuleInTheMiddleOfAdminChangesLosesNoAccountAndLeavesEveryRecordWhole) {
  FirmwareOptions o = withService(plainSdk());
  FirmwareProcess fw(o);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  {
    TvnpConnection admin;
    ASSERT_EQ(admin.connect(fw.address(), ports::kAdmin, true), 0) << admin.error();
    for (int i = 0; i < churn::kKeptAccounts; ++i)
      ASSERT_TRUE(churn::asAdmin(admin, tvcid::kNetAddUser,
                                 {encodeWireText("keep" + std::to_string(i)),
                                  encodeWireText(churn::kPasswordA)}));
  }
  const churn::Records a = churn::records(false), b = churn::records(true);
  const std::string digestA = UserAccounts::passwordDigest(churn::kPasswordA);
  const std::string digestB = UserAccounts::passwordDigest(churn::kPasswordB);
  std::mt19937 rng(14);
  for (int kill = 0; kill < 8; ++kill) {
    TvnpConnection admin;
    ASSERT_EQ(admin.connect(fw.address(), ports::kAdmin, true), 0) << admin.error();
    std::atomic<int> answered{0};
    std::thread changes([&] { churn::run(admin, &answered); });
    // Some rounds deep, then SIGKILL wherever the module is.
    const int deep = 25 + int(rng() % 60);  // past the first round's record writes
    const bool churning = waitFor([&] { return answered.load() >= deep; }, std::chrono::seconds(30));
    ASSERT_EQ(::kill(fw.serverPid(), SIGKILL), 0);
    changes.join();
    ASSERT_TRUE(churning) << "the module answered " << answered.load() << " changes";

    // What the module reads at its next start.
    ::setenv("TAVIK_ROOT", fw.root().c_str(), 1);
    ConfigStore store;
    SystemConfig sys{};
    ServiceConfig svc{};
    OcpConfig ocp{};
    ASSERT_EQ(store.readSystem(&sys), 0);
    ASSERT_EQ(store.readService(&svc), 0);
    ASSERT_EQ(store.readOcp(&ocp), 0);
    EXPECT_TRUE(std::memcmp(&sys, &a.system, sizeof sys) == 0 ||
                std::memcmp(&sys, &b.system, sizeof sys) == 0) << "kill " << kill;
    EXPECT_TRUE(std::memcmp(&svc, &a.service, sizeof svc) == 0 ||
                std::memcmp(&svc, &b.service, sizeof svc) == 0) << "kill " << kill;
    EXPECT_TRUE(std::memcmp(&ocp, &a.ocp, sizeof ocp) == 0 ||
                std::memcmp(&ocp, &b.ocp, sizeof ocp) == 0) << "kill " << kill;
    store.load();
    UserAccounts accounts(store);
    static UserList list;
    ASSERT_EQ(accounts.readList(&list), 0);
    EXPECT_EQ(accounts.verify("admin", UserAccounts::kDefaultPassword), AccountResult::kOk);
    int kept = 0;
    for (int i = 0; i < list.count; ++i) {
      const std::string name = list.entries[i].name;
      const std::string digest = list.entries[i].digest;
      EXPECT_EQ(digest.size(), 32u) << name;
      if (name.rfind("keep", 0) == 0) {
        ++kept;
        EXPECT_TRUE(digest == digestA || digest == digestB) << name << " kill " << kill;
      }
    }
    EXPECT_EQ(kept, churn::kKeptAccounts) << "kill " << kill << "\n"
                                          << readFile(fw.path("/flash/tavik_user"));
    // Every line of the file is an account the list holds: nothing was cut.
    EXPECT_EQ(int(readLines(fw.path("/flash/tavik_user")).size()), list.count);
    ::unsetenv("TAVIK_ROOT");

    // And the module starts again on what it left.
    ASSERT_TRUE(fw.restartServer(&error)) << error;
  }
}

TEST(Faults, FullFlashDuringAnOcpUploadAnswersNotEnoughDiskSpaceAndLeavesNoPartialFile) {
  ASSERT_TRUE(privateMounts()) << std::strerror(errno);
  FirmwareOptions o;
  const OcpConfig c = plainShell();
  o.ocp = c;
  FirmwareProcess fw(o);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  // The image store on a 64 KiB file system: a bigger upload fills it.
  const std::string images = fw.path("/flash/ocp/images");
  std::filesystem::create_directories(images);
  ASSERT_EQ(::mount("tavik-full", images.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);

  OcpClient ocp;
  ASSERT_TRUE(ocp.connect(fw.address(), c.port));
  ASSERT_NE(ocp.untilPrompt().find("Welcome"), std::string::npos);
  ASSERT_TRUE(ocp.send("OpenDevice\r\n"));
  ASSERT_NE(ocp.untilPrompt().find("00000000"), std::string::npos);
  ASSERT_TRUE(ocp.send("UploadImage big.bin\r\n" + hexText(200 * 1024) + ".\r\n"));
  const std::string answer = ocp.untilPrompt(60000);
  EXPECT_NE(answer.find("80000349"), std::string::npos) << answer;
  EXPECT_FALSE(fileExists(images + "/big.bin")) << "a partial file stayed";
  ASSERT_TRUE(ocp.send("ListImage\r\n"));
  EXPECT_NE(ocp.untilPrompt().find("0 Files"), std::string::npos);

  // The shell keeps serving, and an upload that fits is stored whole.
  ASSERT_TRUE(ocp.send("UploadImage small.bin\r\n" + hexText(1024) + ".\r\n"));
  EXPECT_NE(ocp.untilPrompt().find("00000000"), std::string::npos);
  EXPECT_EQ(readFile(images + "/small.bin").size(), 1024u);
  EXPECT_TRUE(fw.serverAlive());
  fw.stopServer();
  ::umount2(images.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tavik::test
