/*
 * Drives the Supervisor on its own thread against five fake services, a GPIO simulator and a clock
 * that runs 50 times faster, all inside a temporary sysroot. Each fake appends its start and stop
 * entries to one journal under a shared mutex, and the printer-close hook adds the last entry, so
 * tests compare the whole order of calls. Tests set the flags, ports and button script before the
 * thread starts, use the simulator's button-read count as a tick counter, and end the loop by
 * marking the admin service down. The last tests run the real TavikServer in its own network
 * namespace and read its listening ports from /proc.
 */
#include "server/Supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/KnownPorts.h"
#include "base/Logger.h"
#include "base/Service.h"
#include "config/ConfigStore.h"
#include "platform/LogFiles.h"
#include "printer/PrinterPort.h"
#include "sim/gpio/GpioSimulator.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using sim::GpioSimulator;

// Records starts and stops; the test decides whether it is running.
class FakeService : public Service {
 public:
  // All fakes share one journal and mutex owned by the fixture, so entries from every service land
  // in a single ordered list.
  FakeService(std::string name, std::vector<std::string>* journal, std::mutex* mutex)
      : name_(std::move(name)), journal_(journal), mutex_(mutex) {}

  // Comes up, or not, as comesUp says; -1 tells the supervisor the start failed and leaves running
  // false.
  int start(PrinterPort&, Logger&, ConfigStore&) override {
    note("start ");
    running = comesUp;
    return comesUp ? 0 : -1;
  }
  bool isRunning() const override { return running.load(); }
  void stop() override {
    note("stop ");
    running = false;
  }

  const std::string& name() const { return name_; }

  // Atomic because the supervisor thread polls it while the test thread clears it to stand for a
  // crash.
  std::atomic<bool> running{false};
  // A plain bool, set only before the supervisor thread starts.
  bool comesUp = true;

 private:
  // Called from the supervisor thread while journal() may copy the list on the test thread, hence
  // the lock.
  void note(const char* what) {
    std::lock_guard<std::mutex> lock(*mutex_);
    journal_->push_back(what + name_);
  }
  std::string name_;
  std::vector<std::string>* journal_;
  std::mutex* mutex_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sim::makeSysroot(root_.root(), &error), 0) << error;
    config_ = std::make_unique<ConfigStore>();
  }

  // Clearing every running flag makes the admin service look down, which ends a supervisor loop
  // that is still going, so the join returns.
  void TearDown() override {
    for (FakeService* s : all()) s->running = false;
    if (thread_.joinable()) thread_.join();
  }

  // The service table's row order; service() searches it by name.
  std::vector<FakeService*> all() { return {&usb_, &spool_, &sdk_, &ocp_, &admin_}; }
  // An unknown name records a test failure and falls back to the admin fake, so the caller still
  // gets a reference.
  FakeService& service(const std::string& name) {
    for (FakeService* s : all()) {
      if (s->name() == name) return *s;
    }
    ADD_FAILURE() << "no service " << name;
    return admin_;
  }

  // Writes the service and OCP records the supervisor will load.
  void setFlags(int usbSpool, int netSpool, int netSdk, int ocp, int logLevel = 1) {
    // The other service fields keep their defaults; the log level is 1 unless given.
    ServiceConfig service = defaultServiceConfig();
    service.usb_spool = usbSpool;
    service.net_spool = netSpool;
    service.net_sdk = netSdk;
    service.log_level = logLevel;
    ASSERT_EQ(config_->writeService(service), 0);
    OcpConfig o = defaultOcpConfig();
    o.enabled = ocp;
    ASSERT_EQ(config_->writeOcp(o), 0);
  }

  bool startGpio() { return gpio_.start(root_.root()); }

  // The module's service table with the fakes for objects; `ocp` null is a
  // build without the OCP shell.
  std::vector<ServiceRow> table(Service* ocp) {
    // Starts follow row order, while the expected stops (ocp, admin, sdk, spool, usb) follow the
    // last field from 1 upward. Only the USB row has false in the fourth field, and the
    // UsbIsNotWatched case shows that its stopping is not watched.
    return {{"USB bridge", &usb_, ServiceSwitch::kUsbSpool, false, 5},
            {"spool", &spool_, ServiceSwitch::kNetSpool, true, 4},
            {"SDK", &sdk_, ServiceSwitch::kNetSdk, true, 3},
            {"OCP", ocp, ServiceSwitch::kOcp, true, 1},
            {"admin", &admin_, ServiceSwitch::kAlways, true, 2}};
  }

  // Runs the supervisor on its own thread with a short tick.
  void startSupervisor(std::vector<const char*> args = {"TavikServer"}) {
    startSupervisorWith(table(&ocp_), std::move(args));
  }
  void startSupervisorWith(std::vector<ServiceRow> rows,
                           std::vector<const char*> args = {"TavikServer"}) {
    // Kept in a member, because the thread reads args_.data() after this call returns.
    args_ = std::move(args);
    supervisor_ =
        std::make_unique<Supervisor>(logger_, *config_, fakePort(), std::move(rows), tick_);
    // Runs after the last stop, so close printer is the journal's final entry.
    supervisor_->setPrinterClose([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      journal_.push_back("close printer");
    });
    thread_ = std::thread([this] {
      // exitStatus_ is a plain int and is read only after the thread is joined or finished_ is
      // seen true.
      exitStatus_ = supervisor_->run(static_cast<int>(args_.size()), args_.data());
      finished_ = true;
    });
  }

  // Waits until the supervisor has read the button `reads` times.
  bool waitForReads(uint64_t reads) {
    // The simulator counts one button read per tick, so this waits on ticks; 60 seconds allows for
    // a slow host.
    return test::waitFor([&] { return gpio_.buttonReads() >= reads; }, std::chrono::seconds(60));
  }

  void finish() {
    // Admin going down is what ends the loop, since admin is always watched.
    admin_.running = false;
    ASSERT_TRUE(test::waitFor([&] { return finished_.load(); }, std::chrono::seconds(30)));
    thread_.join();
  }

  // Copied under the lock, because the supervisor thread may still be appending.
  std::vector<std::string> journal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
  }

  // Counts the reboot commands the sysroot logged; each factory reset issues one.
  int reboots() {
    int n = 0;
    for (const std::string& line : test::readLines(root_.path("/sim/commands.log"))) {
      if (line == "reboot") ++n;
    }
    return n;
  }

  std::vector<std::string> logBodies() {
    std::vector<std::string> out;
    for (const std::string& line : test::readLines(root_.path("/var/log/tavik.log.0"))) {
      // Cuts everything up to the first " - "; a line without it, such as the empty line after
      // Terminated, is kept whole.
      size_t dash = line.find(" - ");
      out.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
    }
    return out;
  }

  // The fake services never touch the printer port; the supervisor only
  // hands it on to them. The sysroot has no printer, so it stays closed.
  PrinterPort* fakePort() { return &port_; }

  // Declared first, so it is destroyed after every member below.
  test::ScopedSysroot root_;
  PrinterPort port_;
  GpioSimulator gpio_;
  Logger logger_{platform::logFiles()};
  std::unique_ptr<ConfigStore> config_;
  std::mutex mutex_;
  std::vector<std::string> journal_;  // guarded by mutex_
  // Declared after journal_ and mutex_, whose addresses they keep.
  FakeService usb_{"usb", &journal_, &mutex_};
  FakeService spool_{"spool", &journal_, &mutex_};
  FakeService sdk_{"sdk", &journal_, &mutex_};
  FakeService ocp_{"ocp", &journal_, &mutex_};
  FakeService admin_{"admin", &journal_, &mutex_};
  std::vector<const char*> args_;
  // A 100 ms tick really takes 2 ms.
  test::TestClock tick_{{.realTime = true, .skip = false, .realDivisor = 50}};
  std::unique_ptr<Supervisor> supervisor_;
  // Joined in finish() or TearDown; a thread still joinable when destroyed would call
  // std::terminate.
  std::thread thread_;
  // Set by the thread after exitStatus_, so seeing it true means the status is already written.
  std::atomic<bool> finished_{false};
  int exitStatus_ = -1;
};

// With every flag on, each service starts in row order, the banner shows the settings, and a
// normal end logs Terminated followed by an empty line.
TEST_F(SupervisorTest, StartsAndStopsServicesInOrder) {
  setFlags(1, 1, 1, 1);
  ASSERT_TRUE(startGpio());
  startSupervisor();
  ASSERT_TRUE(waitForReads(3));
  finish();
  EXPECT_EQ(exitStatus_, 0);
  EXPECT_EQ(journal(), (std::vector<std::string>{"start usb", "start spool", "start sdk",
                                                 "start ocp", "start admin", "stop ocp",
                                                 "stop admin", "stop sdk", "stop spool",
                                                 "stop usb", "close printer"}));
  EXPECT_EQ(logBodies(), (std::vector<std::string>{
                             "TavikServer(TVNP2.0) Started USB_SPOOL:ON  NET_SPOOL:ON  NET_SDK: "
                             "ON(SSL,NO AUTH)",
                             "TavikServer Terminated", ""}));
  // GPIO is set up once for the whole run.
  EXPECT_EQ(gpio_.initCount(), 1u);
}

TEST_F(SupervisorTest, LedAlternatesEveryFiveTicksStartingWithPhaseA) {
  setFlags(0, 0, 0, 0);
  ASSERT_TRUE(startGpio());
  startSupervisor();
  ASSERT_TRUE(waitForReads(23));
  finish();
  // Read after finish(), so the count no longer moves.
  int ticks = supervisor_->ticks();
  EXPECT_EQ(static_cast<uint64_t>(ticks), gpio_.buttonReads());  // one button read a tick
  std::vector<GpioSimulator::LedChange> leds = gpio_.ledHistory();
  // One change every fifth tick: 23 or more ticks give at least 23 / 5 = 4 changes, alternating A,
  // B, A, B.
  ASSERT_EQ(leds.size(), static_cast<size_t>(ticks / 5));
  ASSERT_GE(leds.size(), 4u);
  for (size_t i = 0; i < leds.size(); ++i) {
    EXPECT_EQ(leds[i].request, i % 2 == 0 ? GpioSimulator::kLedA : GpioSimulator::kLedB) << i;
    // The change of tick 5(i+1) comes before that tick's button read.
    EXPECT_EQ(leds[i].buttonReads, 5 * (i + 1) - 1) << i;
    if (i > 0) {
      EXPECT_GE(leds[i].timeMs, leds[i - 1].timeMs);
    }
  }
  // The simulator's own log must record the phase A request.
  EXPECT_NE(test::readFile(root_.path("/sim/gpio.log")).find("0x5506 led A"), std::string::npos);
}

struct ButtonCase {
  const char* name;
  std::vector<std::pair<bool, int>> script;  // held?, button reads
  int reboots;
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

class SupervisorButton : public SupervisorTest,
                         public ::testing::WithParamInterface<ButtonCase> {};

// Each scripted pair holds or releases the button for that many reads, and the whole script is
// queued before the supervisor starts.
TEST_P(SupervisorButton, FactoryResetAfterMoreThanThirtyHeldTicks) {
  setFlags(0, 0, 0, 0);
  // Records the reset must remove, and files it must leave.
  test::writeFile(root_.path("/flash/tavik_user"), "admin:x\n");
  test::writeFile(root_.path("/flash/tavik_system"), std::string(16, '\1'));
  test::writeFile(root_.path("/flash/ocp/logo.bmp"), "BM");
  ASSERT_TRUE(startGpio());
  int total = 0;
  for (auto [held, reads] : GetParam().script) {
    gpio_.scriptButton(held, reads);
    total += reads;
  }
  startSupervisor();
  // Three reads past the script let the last scripted tick be acted on before the loop ends.
  ASSERT_TRUE(waitForReads(total + 3));
  finish();

  EXPECT_EQ(reboots(), GetParam().reboots);
  // Any expected reboot means all four records must be gone; otherwise all four stay.
  bool reset = GetParam().reboots > 0;
  for (const char* file : {"/flash/tavik_user", "/flash/tavik_system", "/flash/tavik_service",
                           "/flash/tavik_ocp"}) {
    EXPECT_EQ(test::fileExists(root_.path(file)), !reset) << file;
  }
  // The reset leaves these two files in place.
  EXPECT_TRUE(test::fileExists(root_.path("/flash/vusk_system.cfg")));
  EXPECT_TRUE(test::fileExists(root_.path("/flash/ocp/logo.bmp")));
}

// Held30 triggers nothing, because the first reset comes on the 31st held read; Held33 resets on
// reads 31, 32 and 33.
INSTANTIATE_TEST_SUITE_P(
    Holds, SupervisorButton,
    ::testing::Values(
        ButtonCase{"Held30", {{true, 30}}, 0}, ButtonCase{"Held31", {{true, 31}}, 1},
        // While the button stays held the reset is issued again every tick.
        ButtonCase{"Held33", {{true, 33}}, 3},
        // A single released tick clears the count.
        ButtonCase{"TwoShortHolds", {{true, 20}, {false, 1}, {true, 20}}, 0},
        ButtonCase{"ReleasedThenHeld31", {{true, 30}, {false, 1}, {true, 31}}, 1},
        ButtonCase{"LateHold", {{false, 7}, {true, 31}}, 1}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return info.param.name; });

struct WatchCase {
  const char* name;
  int usbSpool, netSpool, netSdk, ocp;
  const char* stops;  // the service that stops while supervised
  bool endsLoop;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class SupervisorWatch : public SupervisorTest, public ::testing::WithParamInterface<WatchCase> {};

// A row that nothing serves (here OCP, enabled in the settings) is not
// watched; the admin service still is.
TEST_F(SupervisorTest, EmptySlotIsNotWatchedExceptAdmin) {
  setFlags(1, 1, 1, 1);
  ASSERT_TRUE(startGpio());
  // With the OCP row empty and every fake running, ten ticks pass without the loop ending; marking
  // admin down then ends it.
  for (FakeService* s : all()) s->running = true;
  startSupervisorWith(table(nullptr));
  ASSERT_TRUE(waitForReads(10));
  EXPECT_FALSE(finished_.load());
  admin_.running = false;
  ASSERT_TRUE(test::waitFor([&] { return finished_.load(); }, std::chrono::seconds(30)));
  // finish() still joins the thread; clearing admin again does no harm.
  finish();
  EXPECT_EQ(exitStatus_, 0);
}

TEST_P(SupervisorWatch, LoopEndsWhenAWatchedServiceStops) {
  const WatchCase& c = GetParam();
  setFlags(c.usbSpool, c.netSpool, c.netSdk, c.ocp);
  ASSERT_TRUE(startGpio());
  // A disabled service still "runs" here, so only the flags decide.
  for (FakeService* s : all()) s->running = true;
  startSupervisor();
  ASSERT_TRUE(waitForReads(3));
  service(c.stops).running = false;
  // A stop the supervisor does not watch must leave the loop running for ten more ticks.
  if (c.endsLoop) {
    ASSERT_TRUE(test::waitFor([&] { return finished_.load(); }, std::chrono::seconds(30)));
  } else {
    // Counted from here rather than from zero, so all ten ticks come after the stop.
    uint64_t reads = gpio_.buttonReads();
    ASSERT_TRUE(waitForReads(reads + 10));
    EXPECT_FALSE(finished_.load());
  }
  finish();
  EXPECT_EQ(exitStatus_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Services, SupervisorWatch,
    ::testing::Values(WatchCase{"Admin", 1, 1, 1, 1, "admin", true},
                      WatchCase{"Spool", 1, 1, 1, 1, "spool", true},
                      WatchCase{"Sdk", 1, 1, 1, 1, "sdk", true},
                      WatchCase{"Ocp", 1, 1, 1, 1, "ocp", true},
                      WatchCase{"UsbIsNotWatched", 1, 1, 1, 1, "usb", false},
                      WatchCase{"SpoolDisabled", 1, 0, 1, 1, "spool", false},
                      WatchCase{"SdkDisabled", 1, 1, 0, 1, "sdk", false},
                      WatchCase{"OcpDisabled", 1, 1, 1, 0, "ocp", false}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return info.param.name; });

// Only spool and admin start, yet stop is called on all five rows, started or not, in the same
// order as when all run.
TEST_F(SupervisorTest, OnlyEnabledServicesStart) {
  setFlags(0, 1, 0, 0);
  ASSERT_TRUE(startGpio());
  startSupervisor();
  ASSERT_TRUE(waitForReads(2));
  finish();
  EXPECT_EQ(journal(), (std::vector<std::string>{"start spool", "start admin", "stop ocp",
                                                 "stop admin", "stop sdk", "stop spool",
                                                 "stop usb", "close printer"}));
}

// A record written by an older tool may hold a port that the socket layer
// would cut to 16 bits or take as "any free port". That service is not
// started, the log names its field, and the others run and are watched.
struct PortCase {
  const char* name;
  int spoolPort, sdkPort, ocpPort;
  const char* kept;  // the service not started
  const char* line;  // its log line
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class SupervisorPorts : public SupervisorTest, public ::testing::WithParamInterface<PortCase> {};

// Reads back the records setFlags wrote, changes only the three ports and writes them again.
TEST_P(SupervisorPorts, AServiceWithItsPortOutOfRangeStaysOffAndTheOthersRun) {
  const PortCase& c = GetParam();
  setFlags(1, 1, 1, 1);
  ServiceConfig service{};
  OcpConfig ocp{};
  ASSERT_EQ(config_->readService(&service), 0);
  ASSERT_EQ(config_->readOcp(&ocp), 0);
  service.spool_port = c.spoolPort;
  service.sdk_port = c.sdkPort;
  ocp.port = c.ocpPort;
  ASSERT_EQ(config_->writeService(service), 0);
  ASSERT_EQ(config_->writeOcp(ocp), 0);
  ASSERT_TRUE(startGpio());
  startSupervisor();
  // Supervision goes on without it.
  ASSERT_TRUE(waitForReads(10));
  EXPECT_FALSE(finished_.load());
  finish();
  std::vector<std::string> started;
  for (const std::string& entry : journal()) {
    // Entries that begin with "start " give the started names; e.g. "start sdk" gives sdk.
    if (entry.rfind("start ", 0) == 0) started.push_back(entry.substr(6));
  }
  std::vector<std::string> expected;
  for (const char* name : {"usb", "spool", "sdk", "ocp", "admin"}) {
    // Row order, without the service that is kept off.
    if (name != std::string(c.kept)) expected.push_back(name);
  }
  EXPECT_EQ(started, expected);
  std::vector<std::string> lines = logBodies();
  // The log line names the bad field and its value; on a miss the whole log is printed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << ::testing::PrintToString(lines);
}

// One value each for zero, past 65535 and negative; each keeps only its own service off.
INSTANTIATE_TEST_SUITE_P(
    Records, SupervisorPorts,
    ::testing::Values(
        PortCase{"SpoolPort0", 0, 11110, 23, "spool",
                 "spool not started: spool_port must be 1 to 65535, not 0"},
        PortCase{"SdkPort70000", 9100, 70000, 23, "sdk",
                 "SDK not started: sdk_port must be 1 to 65535, not 70000"},
        PortCase{"OcpPort65536", 9100, 11110, 65536, "ocp",
                 "OCP not started: port must be 1 to 65535, not 65536"},
        PortCase{"SdkPortNegative", 9100, -11110, 23, "sdk",
                 "SDK not started: sdk_port must be 1 to 65535, not -11110"}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

// Admin failing to start ends run at once with status 0: no tick, no LED change, and the log still
// ends with Terminated and an empty line.
TEST_F(SupervisorTest, AdminThatFailsToStartEndsAtOnce) {
  setFlags(1, 1, 1, 1);
  admin_.comesUp = false;
  ASSERT_TRUE(startGpio());
  startSupervisor();
  ASSERT_TRUE(test::waitFor([&] { return finished_.load(); }, std::chrono::seconds(30)));
  // finish() is not used because admin is already down, so the thread is joined directly.
  thread_.join();
  EXPECT_EQ(exitStatus_, 0);
  EXPECT_EQ(supervisor_->ticks(), 0);
  EXPECT_TRUE(gpio_.ledHistory().empty());
  std::vector<std::string> lines = logBodies();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[lines.size() - 2], "TavikServer Terminated");
}

TEST_F(SupervisorTest, RunsWithoutTheGpioDriver) {
  setFlags(0, 0, 0, 0);
  startSupervisor();  // no simulator: /dev/gpio cannot be opened
  // Ticks still advance without the GPIO driver; 40 is past the thirty-tick reset threshold.
  ASSERT_TRUE(test::waitFor([&] { return supervisor_->ticks() >= 40; }, std::chrono::seconds(60)));
  EXPECT_FALSE(finished_.load());
  finish();
  EXPECT_EQ(reboots(), 0);  // a failed button read never counts as held
  EXPECT_TRUE(test::fileExists(root_.path("/flash/tavik_service")));
}

struct BannerCase {
  int usbSpool, netSpool, netSdk, ssl, auth, logLevel;
  const char* banner;  // nullptr: below the threshold
};

class SupervisorBanner : public SupervisorTest, public ::testing::WithParamInterface<BannerCase> {
};

TEST_P(SupervisorBanner, BannerShowsTheSettings) {
  const BannerCase& c = GetParam();
  ServiceConfig service = defaultServiceConfig();
  service.usb_spool = c.usbSpool;
  service.net_spool = c.netSpool;
  service.net_sdk = c.netSdk;
  service.sdk_ssl = c.ssl;
  service.sdk_auth = c.auth;
  service.log_level = c.logLevel;
  ASSERT_EQ(config_->writeService(service), 0);
  // Built with no port and no rows, and only configure() is called: it reads the record, sets the
  // log threshold and logs the banner, without entering the loop.
  Supervisor supervisor(logger_, *config_, nullptr, {});
  const char* args[] = {"TavikServer"};
  supervisor.configure(1, args);
  EXPECT_EQ(logger_.threshold(), c.logLevel);
  if (c.banner == nullptr) {
    // With log level 3 the banner is filtered out, and the log file is never created.
    EXPECT_FALSE(test::fileExists(root_.path("/var/log/tavik.log.0")));
  } else {
    EXPECT_EQ(logBodies(), (std::vector<std::string>{c.banner}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SupervisorBanner,
    ::testing::Values(
        BannerCase{1, 1, 1, 1, 0, 1,
                   "TavikServer(TVNP2.0) Started USB_SPOOL:ON  NET_SPOOL:ON  NET_SDK: ON(SSL,NO "
                   "AUTH)"},
        BannerCase{0, 1, 0, 0, 1, 2,
                   "TavikServer(TVNP2.0) Started USB_SPOOL:OFF  NET_SPOOL:ON  NET_SDK: "
                   "OFF(TCP,AUTH)"},
        BannerCase{1, 0, 1, 0, 0, 0,
                   "TavikServer(TVNP2.0) Started USB_SPOOL:ON  NET_SPOOL:OFF  NET_SDK: "
                   "ON(TCP,NO AUTH)"},
        BannerCase{1, 1, 1, 1, 1, 3, nullptr}),
    [](const ::testing::TestParamInfo<BannerCase>& info) {
      // Named by index, since the case has no name field.
      return "Settings" + std::to_string(info.index);
    });

struct ArgsCase {
  std::vector<const char*> args;
  bool console;
};

class ConsoleArgument : public ::testing::TestWithParam<ArgsCase> {};

// Only exactly one argument equal to "-c" selects console mode; extra arguments, "-cc" or "c" do
// not.
TEST_P(ConsoleArgument, OnlyASingleDashCSelectsConsoleMode) {
  const auto& args = GetParam().args;
  EXPECT_EQ(Supervisor::consoleRequested(static_cast<int>(args.size()), args.data()),
            GetParam().console);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ConsoleArgument,
    ::testing::Values(ArgsCase{{"TavikServer"}, false}, ArgsCase{{"TavikServer", "-c"}, true},
                      ArgsCase{{"TavikServer", "-c", "x"}, false},
                      ArgsCase{{"TavikServer", "x", "-c"}, false},
                      ArgsCase{{"TavikServer", "-cc"}, false},
                      ArgsCase{{"TavikServer", "c"}, false}),
    [](const ::testing::TestParamInfo<ArgsCase>& info) {
      return "CommandLine" + std::to_string(info.index);
    });

// Starts TavikServer with `arguments` in its own network namespace (its
// admin port must not meet the host's), its standard output to `outPath`.
// Returns its process id, or -1.
pid_t spawnProgram(const std::vector<std::string>& arguments, const std::string& outPath) {
  std::vector<std::string> args = test::firmwareCommand("server/TavikServer");
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Output is redirected before unshare, and any failure of open, dup2 or unshare exits 126,
    // while a failed exec exits 127; a failed fork hands its -1 back to the caller.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::unshare(CLONE_NEWNET) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The TCP ports a process's network namespace listens on.
std::set<int> listeningPorts(pid_t pid) {
  std::set<int> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    for (const std::string& line :
         test::readLines("/proc/" + std::to_string(pid) + "/net/" + table)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      // The heading row fails the state check and is skipped; 0A is the kernel's listen state in
      // this table.
      if (!(in >> slot >> local >> remote >> state) || state != "0A") continue;
      // The local address is hex IP:port, so 00000000:2B67 gives port 11111.
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The real program in a sysroot and its own network namespace (its admin
// port must not meet the host's): it logs the banner where the command line
// says, runs until SIGTERM and then stops in order with status 0.
struct ProgramCase {
  std::vector<std::string> arguments;
  bool console;
};

class Program : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Program, LogsBannerRunsAndStopsInOrder) {
  test::ScopedSysroot root;
  std::string error;
  ASSERT_EQ(sim::makeSysroot(root.root(), &error), 0) << error;
  std::string outPath = root.path("/sim/server.out");
  pid_t pid = spawnProgram(GetParam().arguments, outPath);
  ASSERT_GE(pid, 0);
  std::string banner =
      " - TavikServer(TVNP2.0) Started USB_SPOOL:ON  NET_SPOOL:ON  NET_SDK: ON(SSL,NO AUTH)\n";
  std::string logFile = root.path("/var/log/tavik.log.0");
  // In console mode the banner goes to standard output; otherwise it goes to the log file.
  std::string where = GetParam().console ? outPath : logFile;
  EXPECT_TRUE(test::waitFor([&] { return test::readFile(where).find(banner) != std::string::npos; },
                            std::chrono::seconds(30)))
      << test::readFile(where);
  // Signal only once the admin port listens (11111 is 2B67 in the
  // namespace's socket table): by then the services handle SIGTERM.
  std::string table = "/proc/" + std::to_string(pid) + "/net/tcp";
  EXPECT_TRUE(test::waitFor(
      [&] { return test::readFile(table).find(":2B67 00000000:0000 0A") != std::string::npos; },
      std::chrono::seconds(30)))
      << test::readFile(table);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string text = test::readFile(where);
  // The stream the banner did not go to must stay empty.
  EXPECT_EQ(test::readFile(GetParam().console ? logFile : outPath), "");
  EXPECT_NE(text.find(banner), std::string::npos) << text;
  EXPECT_NE(text.find(" - TavikServer Terminated\n\n"), std::string::npos) << text;
  // First start: the records were created with their defaults.
  EXPECT_EQ(std::filesystem::file_size(root.path("/flash/tavik_service")), 44u);
  EXPECT_EQ(std::filesystem::file_size(root.path("/flash/tavik_ocp")), 28u);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Program,
                         ::testing::Values(ProgramCase{{}, false}, ProgramCase{{"-c"}, true},
                                           ProgramCase{{"-c", "x"}, false}),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) {
                           // Test names by index: no arguments, -c alone, then -c with an extra
                           // word.
                           return std::string(info.index == 0   ? "NoArguments"
                                              : info.index == 1 ? "Console"
                                                                : "ConsoleAndMore");
                         });

// The real program with such a record: it listens only on the ports it was
// given (never on 70000 cut to 34463, nor on a free port for 0), says why
// in its log, and keeps serving with the rest.
TEST(ProgramPorts, ServicesWithPortsOutOfRangeStayOffAndTheProgramRuns) {
  test::ScopedSysroot root;
  std::string error;
  ASSERT_EQ(sim::makeSysroot(root.root(), &error), 0) << error;
  ConfigStore store;
  ServiceConfig service = defaultServiceConfig();
  service.spool_port = 0;
  service.sdk_port = 70000;
  ASSERT_EQ(store.writeService(service), 0);
  ASSERT_EQ(store.writeOcp(defaultOcpConfig()), 0);  // the OCP shell on 23

  const std::string outPath = root.path("/sim/server.out");
  pid_t pid = spawnProgram({}, outPath);
  ASSERT_GE(pid, 0);
  const std::string logFile = root.path("/var/log/tavik.log.0");
  // The admin service starts last: once it listens, the others have had
  // their turn.
  EXPECT_TRUE(test::waitFor([&] { return listeningPorts(pid).count(ports::kAdmin) == 1; },
                            std::chrono::seconds(30)))
      << test::readFile(logFile);
  // Only the admin and default OCP ports listen: neither bad port leads to a socket.
  EXPECT_EQ(listeningPorts(pid), (std::set<int>{ports::kAdmin, ports::kDefaultOcp}));
  const std::string log = test::readFile(logFile);
  EXPECT_NE(log.find(" - spool not started: spool_port must be 1 to 65535, not 0\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find(" - SDK not started: sdk_port must be 1 to 65535, not 70000\n"),
            std::string::npos) << log;
  // Still running before the signal: the services that were refused did not end it.
  EXPECT_EQ(log.find("Terminated"), std::string::npos) << log;
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavik
