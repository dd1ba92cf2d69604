// The module on a PC's USB port: the gadget driver loaded with the printer's
// identity, vendor requests forwarded to the virtual printer, the module's
// own local requests, and print data over the gadget.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/HexText.h"
#include "base/WireText.h"
#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/PcscdProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using client::Reply;
using client::TvnpConnection;

constexpr uint32_t kSuccess = 4;
constexpr uint32_t kFailure = 0x10000000;

// What the PC got for one control transfer.
struct Transfer {
  bool done = false;
  uint32_t status = 0;
  std::string data;  // hex
};

std::string hexOf(const std::string& bytes) { return tavik::hex::encode(bytes); }

// UTF-16LE of an 8-bit text, as hex, with or without the zero unit.
std::string wideHex(const std::string& text, bool terminated) {
  std::vector<uint8_t> wire = encodeWireText(text);
  if (!terminated) wire.resize(wire.size() - 2);
  return hexOf(std::string(wire.begin(), wire.end()));
}

Transfer vendor(const FirmwareProcess& fw, const std::string& args) {
  Transfer t;
  std::string answer = fw.gadget("vendor " + args);
  unsigned status = 0;
  if (std::sscanf(answer.c_str(), "OK status=0x%x", &status) != 1) return t;
  t.done = true;
  t.status = status;
  size_t at = answer.find("data=");
  if (at != std::string::npos) t.data = answer.substr(at + 5);
  return t;
}

ServiceConfig plainSdk(int logLevel = 1) {
  ServiceConfig s = FirmwareProcess::defaultService();
  s.sdk_ssl = 0;
  s.log_level = logLevel;
  return s;
}

FirmwareOptions withGadget(const ServiceConfig& s) {
  FirmwareOptions o = withService(s);
  o.startGadget = true;
  return o;
}

bool gadgetOpen(const FirmwareProcess& fw) {
  return fw.gadget("state").find("loaded=1 open=1") != std::string::npos;
}

// Opens the printer for a network session; the handle, or 0.
uint32_t openOverSdk(const FirmwareProcess& fw, TvnpConnection* c) {
  if (c->connect(fw.address(), 11110, false) != 0) return 0;
  Reply r;
  if (c->request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &r) != 0) return 0;
  std::string id = std::string(r.args.at(1).begin(), r.args.at(1).end()).c_str();
  uint32_t h = 0;
  if (c->request(tvcid::kOpenDevice, {encodeWireText(id)}, &r) != 0 || !r.ok() || !r.u32(1, &h))
    return 0;
  return h;
}

struct SettingCase {
  int usbSpool;
  bool bridgeTries;  // insmod seen in the stub log
};

class UsbSetting : public ::testing::TestWithParam<SettingCase> {};

// Without a gadget driver the bridge keeps trying to load it, and the
// network services run on regardless; with usb_spool off it never starts.
TEST_P(UsbSetting, BridgeRunsOnlyWhenSetAndNeverStopsTheModule) {
  ServiceConfig s = plainSdk();
  s.usb_spool = GetParam().usbSpool;
  FirmwareProcess fw(withService(s));  // no gadget simulator
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  auto tried = [&] {
    return readFile(fw.path("/sim/commands.log")).find("insmod /etc/drivers/g_usbtavik.ko") !=
           std::string::npos;
  };
  if (GetParam().bridgeTries) {
    EXPECT_TRUE(waitFor(tried));
    EXPECT_TRUE(waitFor([&] {
      return readFile(fw.path("/sim/commands.log")).find("rmmod -w g_usbtavik") !=
             std::string::npos;
    }));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // several monitor rounds
    EXPECT_FALSE(tried()) << readFile(fw.path("/sim/commands.log"));
  }
  EXPECT_TRUE(fw.serverAlive());
  TvnpConnection sdk;
  ASSERT_EQ(sdk.connect(fw.address(), 11110, false), 0);
  Reply r;
  ASSERT_EQ(sdk.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r), 0);
  EXPECT_TRUE(r.ok());
}

INSTANTIATE_TEST_SUITE_P(Settings, UsbSetting,
                         ::testing::Values(SettingCase{0, false}, SettingCase{1, true}),
                         [](const auto& info) {
                           return "UsbSpool" + std::to_string(info.param.usbSpool);
                         });

TEST(UsbBridge, GadgetCarriesThePrinterIdentityAndFollowsThePrinter) {
  FirmwareProcess fw(withGadget(plainSdk()));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.gadget("state") << fw.log();
  EXPECT_NE(readFile(fw.path("/sim/commands.log"))
                .find("insmod /etc/drivers/g_usbtavik.ko idVendor=0x0016 idProduct=0x0101 "
                      "bcdDevice=1.00 iManufacturer=TAVIK iProduct=TC-D200 "
                      "iSerialNum=TD2A0012345 iPNPstring=MFG:TAVIK;MDL:TC-D200;CMD:CP,CC;"
                      "CLS:PRINTER;DES:TAVIK TC-D200 Dual-Side Card Printer;\n"),
            std::string::npos)
      << readFile(fw.path("/sim/commands.log"));
  EXPECT_EQ(fw.gadget("params"),
            "OK idVendor=0x0016 idProduct=0x0101 bcdDevice=1.00 iManufacturer=TAVIK "
            "iProduct=TC-D200 iSerialNum=TD2A0012345 iPNPstring=MFG:TAVIK;MDL:TC-D200;CMD:CP,CC;"
            "CLS:PRINTER;DES:TAVIK TC-D200 Dual-Side Card Printer;");
  // The opening notice follows the open of the device node a moment later.
  EXPECT_TRUE(waitFor([&] { return fw.gadget("notices") == "OK 0x80000001"; }))
      << fw.gadget("notices");
  EXPECT_TRUE(fw.log().find("[00000000][      local USB] USBDevice::init_device() TC-D200") !=
              std::string::npos)
      << fw.log();

  // Unplugged: the closing notice, the driver unloaded, the PC sees nothing.
  fw.printer("unplug");
  ASSERT_TRUE(waitFor([&] { return fw.gadget("notices") == "OK 0x80000001 0x80000000"; }))
      << fw.gadget("notices");
  ASSERT_TRUE(waitFor([&] { return fw.gadget("state").find("loaded=0") != std::string::npos; }));
  EXPECT_NE(readFile(fw.path("/sim/commands.log")).find("rmmod -w g_usbtavik\n"),
            std::string::npos);
  EXPECT_FALSE(vendor(fw, "0xC0 0x00 0 64").done);

  // Plugged in again: the gadget comes back and the request thread serves
  // the new one.
  fw.printer("plug");
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.gadget("state");
  EXPECT_TRUE(waitFor(
      [&] { return fw.gadget("notices") == "OK 0x80000001 0x80000000 0x80000001"; }))
      << fw.gadget("notices");
  Transfer t = vendor(fw, "0xC0 0x00 0 64");
  ASSERT_TRUE(t.done);
  EXPECT_EQ(t.status, kSuccess);
  EXPECT_EQ(t.data.size(), 24u);  // the 12-byte status
}

struct LevelCase {
  int logLevel;
  bool statusPollLogged;
};

class UsbForwarding : public ::testing::TestWithParam<LevelCase> {};

TEST_P(UsbForwarding, VendorRequestsReachThePrinterAndAreLoggedByKind) {
  const LevelCase& c = GetParam();
  FirmwareProcess fw(withGadget(plainSdk(c.logLevel)));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.log();

  // Status poll: the printer's 12 bytes, word A showing the hopper flag.
  Transfer status = vendor(fw, "0xC0 0x00 0 64");
  ASSERT_TRUE(status.done);
  EXPECT_EQ(status.status, kSuccess);
  ASSERT_EQ(status.data.size(), 24u);
  // The printer's version text (frame 0x50 0x01 0x00).
  Transfer version = vendor(fw, "0xC0 0x50 0x0100 256");
  ASSERT_TRUE(version.done);
  EXPECT_EQ(version.status, kSuccess);
  EXPECT_EQ(version.data.substr(0, 14), hexOf("TC-D200"));

  std::string poll = "[00000001][      local USB] VENDOR_COMMAND(0xC0 0x00 0x0000) 3 12";
  std::string other = "[00000001][      local USB] VENDOR_COMMAND(0xC0 0x50 0x0100) 3 16";
  ASSERT_TRUE(fw.waitForLog(other)) << fw.log();
  EXPECT_EQ(fw.log().find(poll) != std::string::npos, c.statusPollLogged) << fw.log();

  // While a network session owns the printer, requests are still forwarded;
  // one the printer fails reaches the PC as a failed transfer.
  TvnpConnection sdk;
  ASSERT_NE(openOverSdk(fw, &sdk), 0u);
  EXPECT_EQ(vendor(fw, "0x40 0x40 0x2100").status, kSuccess);  // beep
  ASSERT_EQ(fw.printer("ioerror 5").substr(0, 2), "OK");
  Transfer failed = vendor(fw, "0x40 0x40 0x2100");
  ASSERT_TRUE(failed.done);
  EXPECT_EQ(failed.status, kFailure);
  EXPECT_TRUE(fw.waitForLog("VENDOR_COMMAND(0x40 0x40 0x2100) 3 -1")) << fw.log();
}

INSTANTIATE_TEST_SUITE_P(Levels, UsbForwarding,
                         ::testing::Values(LevelCase{0, true}, LevelCase{1, false}),
                         [](const auto& info) {
                           return "LogLevel" + std::to_string(info.param.logLevel);
                         });

TEST(UsbBridge, LocalRequestsLoginSettingsAddressAndVersion) {
  FirmwareProcess fw(withGadget(plainSdk()));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.log();
  const std::string mac = wideHex("00:1B:2C:3D:4E:5F", true);
  const std::string defaults = "01000000c0a800dfffffff00c0a80001";  // DHCP, 192.168.0.223/24
  const std::string fixed = "000000000a000005ffffff000a000001";     // 10.0.0.5/24 via 10.0.0.1
  // The versions of the firmware the sysroot installs in the flash.
  const std::string versions = wideHex("tavik-os 2.6.21-tavik1 tavik-fs 2.0.0", true);

  struct Step {
    const char* what;
    std::string args;
    uint32_t status;
    std::string data;  // expected hex reply; "*" = not looked at
  } steps[] = {
      {"no login yet", "0xC0 0xF0 0x0000 1", kSuccess, "00"},
      {"address needs the administrator", "0xC0 0xF0 0x0102", kFailure, ""},
      {"version needs the administrator", "0xC0 0xF0 0x0100", kFailure, ""},
      {"login", "0x40 0xF0 0x0000 " + wideHex("admin pelun", true), kSuccess, ""},
      {"check login", "0xC0 0xF0 0x0000 1", kSuccess, "01"},
      {"Ethernet address", "0xC0 0xF0 0x0102", kSuccess, mac},
      {"network settings", "0xC0 0xF0 0x0200", kSuccess, defaults},
      {"15 bytes are no record", "0x40 0xF0 0x0200 " + fixed.substr(0, 30), kFailure, ""},
      {"unchanged", "0xC0 0xF0 0x0200", kSuccess, defaults},
      {"set network settings", "0x40 0xF0 0x0200 " + fixed, kSuccess, ""},
      {"read back", "0xC0 0xF0 0x0200", kSuccess, fixed},
      {"unknown request", "0x40 0xF0 0x0300 00", kFailure, ""},
      {"module version", "0xC0 0xF0 0x0100", kSuccess, versions},
      {"no smart-card result yet", "0xC0 0xF0 0x1234", kSuccess, "00000000"},
      {"wrong password", "0x40 0xF0 0x0000 " + wideHex("admin pelu", false), kSuccess, ""},
      {"check login", "0xC0 0xF0 0x0000 1", kSuccess, "00"},
      {"no settings for a failed login", "0xC0 0xF0 0x0200", kFailure, ""},
      {"no version for a failed login", "0xC0 0xF0 0x0100", kFailure, ""},
  };
  for (const Step& s : steps) {
    Transfer t = vendor(fw, s.args);
    ASSERT_TRUE(t.done) << s.what;
    EXPECT_EQ(t.status, s.status) << s.what;
    if (s.data != "*") {
      EXPECT_EQ(t.data, s.data) << s.what;
    }
  }
  std::string record = readFile(fw.path("/flash/tavik_system"));
  EXPECT_EQ(hexOf(record), fixed);
}

// The smart-card encoders from the PC: each request keeps its result and
// the card's answer for the query that follows (any other wValue).
TEST(UsbBridge, SmartCardRequestsAndTheQueryOfTheirResult) {
  FirmwareOptions options = withGadget(plainSdk());
  options.startPcscd = true;
  FirmwareProcess fw(options);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.log();
  ASSERT_TRUE(fw.pcscd()->insertCard(PcscdProcess::kContact, 0, &error)) << error;

  // Power on the internal contact encoder's card: the query answers 0 and the ATR.
  ASSERT_EQ(vendor(fw, "0x40 0xF0 0x1000 01").status, kSuccess) << fw.log();
  Transfer atr = vendor(fw, "0xC0 0xF0 0x1234");
  ASSERT_EQ(atr.status, kSuccess);
  EXPECT_EQ(atr.data.substr(0, 8), "00000000");
  EXPECT_GT(atr.data.size(), 8u);

  const std::string selectMf = "00a4000c023f00";
  struct Step {
    const char* what;
    std::string args;
    uint32_t status;
    std::string query;  // what 0x1234 answers afterwards
  } steps[] = {
      {"select the master file", "0x40 0xF0 0x1002 01" "07000000" + selectMf, kSuccess,
       "000000009000"},
      {"an APDU shorter than its length", "0x40 0xF0 0x1002 01" "08000000" + selectMf, kFailure,
       "ffffffff"},
      {"no length at all", "0x40 0xF0 0x1002 0107", kFailure, "ffffffff"},
      {"power off", "0x40 0xF0 0x1001 01", kSuccess, "00000000"},
      {"no card powered", "0x40 0xF0 0x1002 01" "07000000" + selectMf, kFailure, "48000080"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(vendor(fw, s.args).status, s.status) << s.what;
    Transfer q = vendor(fw, "0xC0 0xF0 0x1234");
    EXPECT_EQ(q.status, kSuccess) << s.what;
    EXPECT_EQ(q.data, s.query) << s.what;
  }

  // The reader-options record: 516 bytes, the contact reader of the
  // internal encoder in its first slot.
  Transfer info = vendor(fw, "0xC0 0xF0 0x0101");
  ASSERT_EQ(info.status, kSuccess);
  ASSERT_EQ(info.data.size(), 2u * 516);
  EXPECT_EQ(info.data.substr(8, 4 * 28),
            wideHex(PcscdProcess::readerName(PcscdProcess::kContact, 0), false));
}

TEST(UsbBridge, RebootAlwaysFailsYetReboots) {
  FirmwareProcess fw(withGadget(plainSdk()));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.log();
  auto reboots = [&] {
    std::istringstream in(readFile(fw.path("/sim/commands.log")));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line == "reboot";
    return n;
  };
  // Without the administrator only the printer restarts.
  EXPECT_EQ(vendor(fw, "0x40 0xF0 0x0001").status, kFailure);
  const std::vector<uint8_t> printerReboot = {0x40, 0xF1, 0x00};
  EXPECT_TRUE(waitFor([&] {
    auto writes = fw.commandWrites();
    return std::find(writes.begin(), writes.end(), printerReboot) != writes.end();
  }));
  ASSERT_EQ(vendor(fw, "0x40 0xF0 0x0000 " + wideHex("admin pelun", true)).status, kSuccess);
  EXPECT_EQ(vendor(fw, "0x40 0xF0 0x0001").status, kFailure);
  // The module's reboot comes about 3 s later, from the reboot script.
  EXPECT_TRUE(waitFor([&] { return reboots() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(readFile(fw.path("/tmp/.tavik_reboot")).substr(0, 8), "sleep 3\n");
}

TEST(UsbBridge, PrintDataOpensASpoolSessionThatEndsWhenThePcFallsSilent) {
  FirmwareProcess fw(withGadget(plainSdk()));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.log();
  std::vector<uint8_t> image = makeTestPrintImage(96, 48);
  std::string hex = hexOf(std::string(image.begin(), image.end()));
  for (size_t at = 0; at < hex.size(); at += 16384) {
    std::string answer = fw.gadget("bulk " + hex.substr(at, 16384));
    ASSERT_EQ(answer.substr(0, 3), "OK ") << answer;
  }
  // The PC's silence is counted from its last block, not from the card's
  // end (a slow printer takes seconds of it).
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fw.waitForLog("[00000002][      local USB] SPOOL SESSION ON")) << fw.log();
  ASSERT_TRUE(waitFor([&] { return fw.cardsPrinted() == 1; }, std::chrono::seconds(30)))
      << fw.printer("state");

  // The bridge keeps the printer between the PC's blocks...
  TvnpConnection sdk;
  EXPECT_EQ(openOverSdk(fw, &sdk), 0u);
  // ...and gives it back after more than 10 s without data.
  ASSERT_TRUE(fw.waitForLog("[00000002][      local USB] SPOOL SESSION OFF",
                            std::chrono::seconds(20)))
      << fw.log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  TvnpConnection again;
  EXPECT_NE(openOverSdk(fw, &again), 0u);
}

// tavik-usb print, the PC's print over the USB port: it follows the card
// by the status vendor request until the card is out or a fault stays;
// --no-wait ends when the image is sent.
struct UsbPrintCase {
  const char* name;
  const char* printerSetup;  // control line before printing, "" for none
  const char* flags;
  int exitStatus;
  std::string said;
  std::string notSaid;
  int cardsPrinted;
};

class UsbPrint : public ::testing::TestWithParam<UsbPrintCase> {};

TEST_P(UsbPrint, FollowsTheCardUntilItIsOutOrAFaultStays) {
  const UsbPrintCase& c = GetParam();
  FirmwareOptions o = withGadget(plainSdk());
  o.printerTimeScale = 0.2;  // a card keeps the printer busy for about a second
  FirmwareProcess fw(o);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.log();
  if (*c.printerSetup != '\0') {
    ASSERT_EQ(fw.printer(c.printerSetup), "OK");
  }
  const std::string file = fw.root() + "/card.prn";
  const std::vector<uint8_t> image = makeTestPrintImage(96, 48);
  writeFile(file, std::string(image.begin(), image.end()));
  const std::string command = "TAVIK_ROOT=" + fw.root() + " " +
                              shellLine(programCommand("tools/usbpc/tavik-usb")) + " print " +
                              file + " " + c.flags + " 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << out;
  EXPECT_NE(out.find(c.said), std::string::npos) << out;
  EXPECT_EQ(out.find(c.notSaid), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] {
    return fw.cardsPrinted() == c.cardsPrinted &&
           fw.printer("state").find("\"busy\":false") != std::string::npos;
  })) << fw.printer("state");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbPrint,
    ::testing::Values(
        UsbPrintCase{"CardPrinted", "", "", 0, "the card is out", "fault", 1},
        UsbPrintCase{"HopperEmptied", "hopper 0", "", 1,
                     "printer fault: card-in fault, printing fault; hopper empty", "the card is out",
                     0},
        // As before following: done once the image is sent.
        UsbPrintCase{"NoWait", "hopper 0", "--no-wait", 0, "bytes sent to the printer over USB",
                     "hopper empty", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The gadget as it is without a host on the port or with the host
// suspended: every poll reports an error and a hang-up at once, or a
// request is announced that cannot be fetched. The bridge must neither spin
// (TavikServer's own CPU time stays low) nor count time it did not wait:
// a USB spool session still ends only after its 10 s of silence.
TEST(UsbBridge, AGadgetReportingErrorsNeitherSpinsTheBridgeNorCutsItsSession) {
  FirmwareProcess fw(withGadget(plainSdk()));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  ASSERT_TRUE(waitFor([&] { return gadgetOpen(fw); })) << fw.log();
  const pid_t pid = fw.serverPid();
  using Clock = std::chrono::steady_clock;
  // CPU seconds TavikServer spends per second while `wait` runs.
  auto cpuShare = [&](const std::function<void()>& wait) {
    double cpu0 = processCpuMs(pid);
    auto t0 = Clock::now();
    wait();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return (processCpuMs(pid) - cpu0) / 1000.0 / seconds;
  };

  // The bridge polls the gadget every 2 ms when all is well; under a fault
  // it may poll about as often, not spin (which takes many times that,
  // whatever else the machine is doing).
  auto twoSeconds = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
  const double idleShare = cpuShare(twoSeconds);
  const double limit = 3 * idleShare + 0.03;
  ASSERT_EQ(fw.gadget("fault fetch on"), "OK");
  double fetchShare = cpuShare(twoSeconds);
  EXPECT_LT(fetchShare, limit) << "CPU share while the request fetch fails";
  ASSERT_EQ(fw.gadget("fault fetch off"), "OK");

  // A status frame opens a USB spool session; then the host goes away.
  ASSERT_EQ(fw.gadget("bulk 434302000b000000000000"), "OK 11");
  ASSERT_TRUE(fw.waitForLog("[00000002][      local USB] SPOOL SESSION ON")) << fw.log();
  ASSERT_EQ(fw.gadget("fault hangup on"), "OK");
  auto silent = Clock::now();
  bool ended = false;
  std::chrono::steady_clock::duration idle{};
  double hangupShare = cpuShare([&] {
    ended = fw.waitForLog("[00000002][      local USB] SPOOL SESSION OFF", std::chrono::seconds(20));
    idle = Clock::now() - silent;
    // At least 2 s of CPU time measured, however soon the session ended.
    std::this_thread::sleep_until(silent + std::chrono::seconds(2));
  });
  RecordProperty("cpu_share_idle", std::to_string(idleShare));
  RecordProperty("cpu_share_fetch_fault", std::to_string(fetchShare));
  RecordProperty("cpu_share_hangup_fault", std::to_string(hangupShare));
  ASSERT_TRUE(ended) << fw.log();
  EXPECT_GE(idle, std::chrono::milliseconds(9500)) << "the session ended early";
  EXPECT_LT(hangupShare, limit) << "CPU share while poll reports errors";
}

}  // namespace
}  // namespace tavik::test
