// The run command with several simulated modules: scripts/run.sh
// --modules 2 started as a person starts it (the build already made), in a
// network namespace of this test's own, so that its bridge, its dashboard
// port and its modules' addresses meet no other test. Both modules answer
// on their own addresses with their own printer serial numbers, the
// dashboard lists both, and Ctrl-C leaves no namespace or bridge behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kDashboardPort = 11180;
const char* const kNet = "198.18.251";

// A command line's exit status and its output (standard error too).
int runCommand(const std::string& command, std::string* output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One GET to the dashboard on its own connection: the whole answer, headers
// and body ("" when nobody answered).
std::string dashboardGet(const std::string& path, const std::string& cookie) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDashboardPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  const std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(kDashboardPort) +
                           "\r\nConnection: close\r\nCookie: " + cookie + "\r\n\r\n";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return "";
  }
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return all;
}

std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// This test in a network namespace of its own (it and everything it starts);
// run.sh's bridge lives there, its modules' namespaces beside it.
class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (firmwareEmulated()) GTEST_SKIP() << "run.sh starts this build's own programs";
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace needs root";
    entered_ = true;
    ASSERT_EQ(runCommand("ip link set lo up", nullptr), 0);
    char dir[] = "/tmp/tavik-e2e-run-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    char bridge[16];
    std::snprintf(bridge, sizeof bridge, "tvkr%04x", unsigned(::getpid()) & 0xFFFF);
    bridge_ = bridge;
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // Whatever a failed run left of its modules' namespaces.
    for (int k = 1; k <= 8; ++k) runCommand("ip netns del " + bridge_ + "m" + std::to_string(k), nullptr);
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // run.sh with ARGS, its output in dir_/run.out; SIGINT reaches it as
  // from a terminal.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> words = {sourceDir() + "/scripts/run.sh"};
    words.insert(words.end(), args.begin(), args.end());
    const std::string out = dir_ + "/run.out";
    const std::vector<std::pair<std::string, std::string>> env = {
        {"TAVIK_RUN_NO_BUILD", "1"},
        {"TAVIK_BUILD_DIR", buildDir()},
        {"TAVIK_RUN_DIR", dir_ + "/run"},
        {"TAVIK_RUN_NET", kNet},
        {"TAVIK_RUN_BRIDGE", bridge_},
        {"TAVIK_FLEET_PORT", std::to_string(kDashboardPort)},
        {"XDG_CONFIG_HOME", dir_ + "/pc-config"},
        {"XDG_DATA_HOME", dir_ + "/pc-data"},
    };
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::signal(SIGINT, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  std::string output() const { return readFile(dir_ + "/run.out"); }

  std::string tavikctl(const std::string& address, const std::string& args, int* status) {
    std::string out;
    *status = runCommand("XDG_CONFIG_HOME=" + dir_ + "/test-config " +
                             shellLine(programCommand("tools/tavikctl/tavikctl")) + " --host " +
                             address + " --timeout 2000 " + args,
                         &out);
    return out;
  }

  // The programs of the run still alive (their command lines).
  std::vector<std::string> leftPrograms() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      const std::string environ = readFile(proc.path().string() + "/environ");
      if (environ.find("TAVIK_ROOT=" + dir_ + "/run/") != std::string::npos)
        left.push_back(readFile(proc.path().string() + "/cmdline"));
    }
    return left;
  }

  // Signals run.sh alone (not its group) and waits for its exit status.
  int stopWith(int signal) {
    if (::kill(pid_, signal) != 0) return -1;
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                 std::chrono::seconds(60)))
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The namespaces named after this run's bridge that still exist.
  std::set<std::string> leftNamespaces() {
    std::string list;
    runCommand("ip netns list", &list);
    std::set<std::string> left;
    for (size_t at = 0; (at = list.find(bridge_, at)) != std::string::npos; at += bridge_.size())
      left.insert(list.substr(at, list.find_first_of(" \n", at) - at));
    return left;
  }

  int home_ = -1;
  bool entered_ = false;
  std::string dir_;
  std::string bridge_;
  pid_t pid_ = -1;
};

TEST_F(RunCommand, TwoModulesEachOnItsOwnAddressWithItsOwnPrinterAndCtrlCLeavesNothingBehind) {
  // What a killed run of three modules left: its third module's namespace
  // and the bridge. The next run clears them before it starts.
  ASSERT_EQ(runCommand("ip netns add " + bridge_ + "m3", nullptr), 0);
  ASSERT_EQ(runCommand("ip link add " + bridge_ + " type bridge", nullptr), 0);
  start({"--modules", "2"});
  ASSERT_TRUE(waitFor([&] { return output().find("Ctrl-C stops everything.") != std::string::npos; },
                      std::chrono::seconds(180)))
      << output();
  EXPECT_EQ(leftNamespaces(), (std::set<std::string>{bridge_ + "m1", bridge_ + "m2"}));
  const std::vector<std::string> modules = {std::string(kNet) + ".2", std::string(kNet) + ".3"};
  const std::string first = output();
  // The first screen: both modules, a CUPS queue each and their class.
  for (const std::string& line :
       {"modules     " + modules[0] + " " + modules[1],
        "lpadmin -p Card1 -E -v tavik://" + modules[0] + " ",
        "lpadmin -p Card2 -E -v tavik://" + modules[1] + " ", std::string("lpadmin -p Card2 -c Cards")})
    EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;

  // Each module answers on its own address.
  for (const std::string& address : modules) {
    int status = -1;
    std::string said;
    EXPECT_TRUE(waitFor([&] {
      said = tavikctl(address, "status", &status);
      return status == 0;
    }, std::chrono::seconds(60)))
        << address << ": " << said << "\n" << output();
    EXPECT_NE(said.find("status word A"), std::string::npos) << said;
  }

  // The dashboard lists both, each printer with its own serial number (the
  // first module's is the virtual printer's own).
  const std::string session = dashboardGet("/api/session", "");
  const size_t at = session.find("tavik_fleet=");
  ASSERT_NE(at, std::string::npos) << session;
  const std::string cookie = session.substr(at, session.find(';', at) - at);
  std::map<std::string, std::string> serials;
  std::string listed;
  EXPECT_TRUE(waitFor([&] {
    listed = bodyOf(dashboardGet("/api/modules", cookie));
    Json list = Json::parse(listed, nullptr, false);
    if (!list.is_object() || !list["modules"].is_array()) return false;
    serials.clear();
    for (const Json& m : list["modules"]) {
      const std::string serial = m["printer"].value("serial", "");
      if (!serial.empty()) serials[m.value("id", "")] = serial;
    }
    return serials.size() == modules.size();
  }, std::chrono::seconds(60)))
      << listed;
  ASSERT_EQ(serials.size(), 2u) << listed;
  EXPECT_EQ(serials[modules[0]], "TD2A0012345") << listed;
  EXPECT_FALSE(serials[modules[1]].empty()) << listed;
  EXPECT_NE(serials[modules[0]], serials[modules[1]]) << listed;

  // Ctrl-C: everything stops, the namespaces and the bridge go.
  EXPECT_EQ(stopWith(SIGINT), 130) << output();
  EXPECT_EQ(leftNamespaces(), std::set<std::string>{});
  // No program of the run outlives it (a module's TavikServer among them).
  const std::vector<std::string> left = leftPrograms();
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first: " << (left.empty() ? "" : left[0]);
  std::string link;
  EXPECT_NE(runCommand("ip link show " + bridge_, &link), 0) << link;
}

// One module, its driverless printer among the programs, stopped by a
// SIGTERM to run.sh alone (a service manager, a script, kill PID): the run
// ends at once and takes its programs with it. (It waited for TavikServer,
// which never got the signal.)
TEST_F(RunCommand, OneModuleStopsOnASigtermToTheRunAlone) {
  start({});
  ASSERT_TRUE(waitFor([&] { return output().find("Ctrl-C stops everything.") != std::string::npos; },
                      std::chrono::seconds(180)))
      << output();
  int status = -1;
  std::string said;
  EXPECT_TRUE(waitFor([&] {
    said = tavikctl("127.0.0.1", "status", &status);
    return status == 0;
  }, std::chrono::seconds(60)))
      << said << "\n" << output();
  // The module is also a driverless printer: the first screen names it and
  // the printer application lists the module's printer.
  const std::string driverless = "driverless  ipp://127.0.0.1:8631/ipp/print";
  EXPECT_NE(output().find(driverless), std::string::npos) << output();
  std::string page;
  EXPECT_TRUE(waitFor([&] {
    return runCommand("curl -s http://127.0.0.1:8631/", &page) == 0 &&
           page.find("Tavik ID card printer") != std::string::npos;
  }, std::chrono::seconds(60)))
      << page << "\n" << readFile(dir_ + "/run/log/printer-app.log");
  EXPECT_EQ(stopWith(SIGTERM), 130) << output();
  const std::vector<std::string> left = leftPrograms();
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first: " << (left.empty() ? "" : left[0]);
}

// The virtual printer's serial number fits its 16-byte field; anything else
// is refused at the start with a clear message, never cut or padded.
TEST(PrinterSimulator, ASerialNumberThePrinterCannotHoldIsRefused) {
  const struct {
    const char* serial;
    const char* why;
  } cases[] = {
      {"", "the printer answers no serial number with nothing"},
      {"TD2A00123450000017", "17 characters: one more than the field holds"},
      {"TD2A\x01" "0012345", "a control character a PC tool would show as it is"},
      {"TD2A\t12345", "a tab, the same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    const int status = runCommand(
        shellLine(programCommand("sim/printer/tavik-printer-sim")) + " --root /nonexistent --serial " +
            shellLine({c.serial}),
        &out);
    EXPECT_EQ(status, 2) << c.serial << ": " << out;
    EXPECT_NE(out.find("--serial takes 1 to 16 printable characters"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tavik::test
