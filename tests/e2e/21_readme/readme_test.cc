// The READMEs' command lines (their indented code blocks) typed as a person
// types them, from the checkout root, against a module started as
// ./scripts/run.sh starts it (the build already made). The test has a
// network namespace of its own (the module on 127.0.0.1, a dashboard on
// 11180) and a mount namespace whose /tmp is a folder of its own, since the
// lines write /tmp/card.prn and the like; HOME and the XDG folders are its
// own too. Each line's exit status and a key part of its output are
// checked. Lines that cannot run here (the run command itself, the
// machine's own cupsd, a real module, a whole other build) say why in the
// table, and those the run command prints must be exactly one of its lines.
// A line the table does not know fails the test: add it to kLines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;

// The READMEs whose command lines are checked, in the order they are run.
const char* const kReadmes[] = {"README.md", "tools/cards/README.md", "tools/fleet/README.md",
                                "ocp/examples/README.md"};

enum class How {
  kRun,     // runs to its end: status 0, its output matching `expect`
  kServe,   // a server: its output matches `expect` while it runs; then stopped
  kNotRun,  // cannot run here: `expect` says why
};

struct Known {
  const char* line;  // as in the README, each run of blanks as one space
  How how;
  const char* expect;           // kRun, kServe: a regular expression; kNotRun: the reason
  const char* input = nullptr;  // kRun: its standard input
  bool printedByRun = false;    // kNotRun: exactly a line the run command prints
};

const char* const kCupsd =
    "adds to or prints through this machine's own cupsd (19_cups does the same with a private "
    "cupsd)";
const char* const kRealModule = "a real module, its password and the armhf image";

const Known kLines[] = {
    // README.md
    {"./scripts/run.sh", How::kNotRun, "the run command itself: every other line runs against it"},
    {"./scripts/test.sh", How::kNotRun, "builds and runs every test, this one among them"},
    {"build/tools/tavikctl/tavikctl --host 127.0.0.1 status", How::kRun, "status word A 0x"},
    {"build/tools/cardcompose/cardcompose -o /tmp/card.prn -p /tmp/card.png", How::kRun,
     "/tmp/card\\.prn: [0-9]+ bytes"},
    {"build/tools/tavikctl/tavikctl --host 127.0.0.1 print /tmp/card.prn", How::kRun,
     "the card is out"},
    {"telnet 127.0.0.1 23", How::kNotRun,
     "an interactive shell (ocp/examples/README.md pipes a whole card into it with nc)", nullptr,
     true},
    {"build/tools/cards/tavik-cards preview tools/cards/examples/badge.json --list "
     "tools/cards/examples/staff.csv --row 2 -o /tmp/badge.png",
     How::kRun, "/tmp/badge\\.png: 1012 x 636"},
    {"build/tools/cards/tavik-cards run tools/cards/examples/badge.json --list "
     "tools/cards/examples/staff.csv --module 127.0.0.1",
     How::kRun, "complete, 3 done"},
    {"sudo lpadmin -p Card -E -v tavik://127.0.0.1 -m tavik/tavik-card.ppd", How::kNotRun, kCupsd,
     nullptr, true},
    {"lp -d Card photo.jpg", How::kNotRun, kCupsd, nullptr, true},
    {"ipptool -tv ipp://127.0.0.1:8631/ipp/print get-printer-attributes.test", How::kNotRun,
     "the printer appears a few seconds after the run's first screen; 20_run waits for it and "
     "22_printer_app runs ipptool's suites",
     nullptr, true},
    {"sudo lpadmin -p CardIPP -E -v ipp://127.0.0.1:8631/ipp/print -m everywhere", How::kNotRun,
     kCupsd, nullptr, true},
    {"lp -d CardIPP photo.jpg", How::kNotRun, kCupsd, nullptr, true},
    {"TAVIK_ROOT=$PWD/run/root build/tools/usbpc/tavik-usb status", How::kRun, "status A 0x"},
    {"TAVIK_ROOT=$PWD/run/root build/tools/usbpc/tavik-usb login admin pelun", How::kRun,
     "logged in"},
    {"TAVIK_ROOT=$PWD/run/root build/tools/usbpc/tavik-usb mac", How::kRun,
     "([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}"},
    {"TAVIK_ROOT=$PWD/run/root build/tools/usbpc/tavik-usb print /tmp/card.prn", How::kRun,
     "the card is out"},
    {"build/tools/fwimage/tavik-mkimage fs 2.1.0 /etc/hostname /tmp/rootfs.img", How::kRun,
     "/tmp/rootfs\\.img: \"tavik-fs 2\\.1\\.0\""},
    {"build/tools/tavikctl/tavikctl --host 127.0.0.1 --password pelun admin upgrade /tmp/rootfs.img",
     How::kRun, "written and checked"},
    {"build/tools/tavikctl/tavikctl --host 127.0.0.1 --password pelun admin versions", How::kRun,
     "file system \\(mtd4\\) +tavik-fs 2\\.1\\.0"},
    {"build/tools/tavikctl/tavikctl --host 127.0.0.1 --password pelun admin config set svc "
     "sdk_port=11112",
     How::kRun, "svc written"},
    {"build/tools/tavikctl/tavikctl --host 127.0.0.1 ic on ic apdu 00A4000C023F00 ic off",
     How::kRun, "ic apdu: SW 9000"},
    {"build/tools/tavikctl/tavikctl --host 127.0.0.1 mag write T1=HELLO T2=12345", How::kRun,
     "mag write T1,T2 .*: ok"},
    {"build/tools/tavikctl/tavikctl --host 127.0.0.1 mag read T1,T2", How::kRun,
     "T1: \"HELLO\"\n +T2: \"12345\""},
    {"./scripts/fuzz.sh 600 # each fuzz target for 10 minutes (tests/fuzz/README.md)",
     How::kNotRun, "ten minutes per fuzz target, in a build of its own"},
    {"./scripts/sanitize.sh tsan # framework and printer-link tests under TSan", How::kNotRun,
     "a TSan build of its own and its tests"},
    {"build/bench/soak/soak # 32 clients for 10 minutes (bench/README.md)", How::kNotRun,
     "a ten-minute benchmark (the test command builds it)"},
    {"node bench/fleet/fleet_bench.mjs # the fleet dashboard with 20 modules "
     "(bench/fleet/README.md)",
     How::kNotRun, "a benchmark with twenty modules and a browser"},
    {"build/tools/fleet/tavik-fleet # then open http://127.0.0.1:11180/", How::kServe,
     "the dashboard is at http://127\\.0\\.0\\.1:11180/"},
    {"build/tools/fleet/tavik-fleet --module 10.20.0.7 # also a module behind a router",
     How::kServe, "the dashboard is at http://127\\.0\\.0\\.1:11180/"},
    {"build/tools/fleet/tavik-fleet --add-login ~/.tavik-fleet-logins alice", How::kRun,
     "account alice written", "alice's password\n"},
    {"build/tools/fleet/tavik-fleet --listen 0.0.0.0:11180 --login-file ~/.tavik-fleet-logins",
     How::kServe, "the dashboard is at https://0\\.0\\.0\\.0:11180/.*\n.*SHA-256 fingerprint "},
    {"./scripts/build.sh", How::kNotRun, "builds the whole tree, as the test command does"},
    {"(cd build && cpack -G DEB)", How::kNotRun, "makes the package (12_package makes and checks it)"},
    {"sudo apt install ./build/package/tavik-tools_*.deb", How::kNotRun,
     "installs the package into this machine"},
    {"tavikctl --help", How::kRun, "usage: tavikctl"},
    {"lpinfo -v # network tavik://ADDRESS \"TAVIK TC-D200\" ...", How::kNotRun, kCupsd},
    {"lpadmin -p Card -E -v tavik://ADDRESS -m tavik/tavik-card.ppd", How::kNotRun, kCupsd},
    {"lp -d Card -o sides=two-sided-long-edge front-back.pdf", How::kNotRun, kCupsd, nullptr, true},
    {"lpadmin -p CardA -E -v tavik://ADDRESS1 -m tavik/tavik-card.ppd", How::kNotRun, kCupsd},
    {"lpadmin -p CardB -E -v tavik://ADDRESS2 -m tavik/tavik-card.ppd", How::kNotRun, kCupsd},
    {"lpadmin -p CardA -c Pool && lpadmin -p CardB -c Pool && cupsenable Pool && cupsaccept Pool",
     How::kNotRun, kCupsd},
    {"lp -d Pool badge.pdf # on whichever module is free", How::kNotRun, kCupsd},
    {"lpstat -l -p Card # e.g. \"Alerts: media-empty media-needed\"", How::kNotRun, kCupsd, nullptr,
     true},
    {"./scripts/cross.sh # build, image, and every test against armhf", How::kNotRun,
     "the armhf build and its tests under qemu, most of an hour"},
    {"./scripts/cross.sh --no-test # build and image only", How::kNotRun, "the armhf build"},
    {"TAVIK_FIRMWARE_DIR=$PWD/build-armhf/build TAVIK_FIRMWARE_EMULATOR=\"qemu-arm-static -L "
     "$PWD/build-armhf/sysroot\" ctest --test-dir build -L e2e -R Ocp",
     How::kNotRun, "needs the armhf build of ./scripts/cross.sh"},
    {"tavikctl --host MODULE --password PASSWORD admin upgrade build-armhf/tavik-fs.img",
     How::kNotRun, kRealModule},
    {"tavikctl --host MODULE --password PASSWORD admin versions # file system (mtd4) tavik-fs "
     "VERSION",
     How::kNotRun, kRealModule},
    {"tavikctl --host MODULE --password PASSWORD admin reboot", How::kNotRun, kRealModule},
    {"tshark -X lua_script:build/tools/wireshark/tvnp.lua -r capture.pcapng -Y tvnp", How::kNotRun,
     "reads a capture of one's own (14_wireshark captures a session and reads it so)"},

    // tools/cards/README.md: the synopsis, then the example.
    {"tavik-cards check DESIGN [--list LIST.csv [--photos PHOTOS.zip|FOLDER]]", How::kNotRun,
     "the command's synopsis"},
    {"tavik-cards preview DESIGN [--list ...] [--row N] [--back] [--panels "
     "color,resin,fluorescent,overlay] [--ribbon V] -o CARD.png",
     How::kNotRun, "the command's synopsis"},
    {"tavik-cards prn DESIGN [--list ...] [--row N] [--ribbon V] -o CARD.prn", How::kNotRun,
     "the command's synopsis"},
    {"tavik-cards ocp DESIGN [--list ...] [--row N] [--exit]", How::kNotRun,
     "the command's synopsis"},
    {"tavik-cards run DESIGN --list LIST.csv [--photos ...] --module HOST[:PORT]... [--tls] "
     "[--name NAME]",
     How::kNotRun, "the command's synopsis"},
    {"tavik-cards runs | status ID | pause ID | resume ID | cancel ID | reprint ID [ROW...] | "
     "export ID",
     How::kNotRun, "the command's synopsis"},
    {"tavik-cards check tools/cards/examples/badge.json --list tools/cards/examples/staff.csv",
     How::kRun, "no problems in 3 rows"},
    {"tavik-cards preview tools/cards/examples/badge.json --list tools/cards/examples/staff.csv "
     "--row 3 -o /tmp/zoe.png",
     How::kRun, "/tmp/zoe\\.png: 1012 x 636"},
    {"tavik-cards run tools/cards/examples/badge.json --list tools/cards/examples/staff.csv "
     "--module 127.0.0.1:11110 --tls",
     How::kRun, "complete, 3 done"},

    // tools/fleet/README.md
    {"tavik-fleet # http://127.0.0.1:11180/", How::kServe,
     "the dashboard is at http://127\\.0\\.0\\.1:11180/"},
    {"tavik-fleet --module 10.20.0.7 --module printer-3.example # behind a router", How::kServe,
     "the dashboard is at http://127\\.0\\.0\\.1:11180/"},
    {"tavik-fleet --add-login ~/.tavik-fleet-logins alice # asks a password", How::kRun,
     "account alice written", "alice's password\n"},
    {"tavik-fleet --listen 0.0.0.0:11180 --login-file ~/.tavik-fleet-logins # https://",
     How::kServe, "the dashboard is at https://0\\.0\\.0\\.0:11180/.*\n.*SHA-256 fingerprint "},
    {"tavik-fleet --require-login --login-file ~/.tavik-fleet-logins # a shared PC", How::kServe,
     "the dashboard is at http://127\\.0\\.0\\.1:11180/"},
    {"tavikctl discover # each module with its name and location", How::kRun,
     "198\\.18\\.253\\.2|127\\.0\\.0\\.1"},
    {"tavikctl --host 10.20.0.7 name \"Front desk\" --location \"Hall, left of the door\"",
     How::kNotRun, "a module behind a router (the run's module is on 127.0.0.1)"},
    {"tavikctl --host 10.20.0.7 name --forget", How::kNotRun,
     "a module behind a router (the run's module is on 127.0.0.1)"},
    {"/usr/lib/cups/backend/tavik # the listing lpinfo -v shows, with this user's names",
     How::kNotRun, "the installed CUPS backend (19_cups runs the tree's backend as cupsd runs it)"},

    // ocp/examples/README.md
    {"nc 127.0.0.1 23 < ocp/examples/card.ocp", How::kRun,
     "> Print\r\n00000000 - Success\r\n.*> CloseDevice\r\n00000000 - Success"},
};

// A command line of a README: where it is, as written (continuation lines
// joined) and its key in the table.
struct ReadmeLine {
  std::string where;
  std::string text;
  std::string key;
};

std::string collapseBlanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The lines of FILE's indented code blocks (four spaces, after a blank
// line), continuation lines joined. A block whose first line opens a JSON
// object is a file's text (a card design), not commands.
std::vector<ReadmeLine> commandLines(const std::string& file) {
  std::vector<ReadmeLine> lines;
  std::istringstream in(readFile(sourceDir() + "/" + file));
  std::string line;
  bool previousBlank = true, inBlock = false, jsonBlock = false;
  std::string pending, pendingWhere;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const bool blank = line.find_first_not_of(" \t") == std::string::npos;
    const bool indented = line.rfind("    ", 0) == 0 && !blank;
    if (indented && (inBlock || previousBlank)) {
      if (!inBlock) jsonBlock = line.find_first_not_of(' ') == line.find('{');
      inBlock = true;
      if (!jsonBlock) {
        std::string text = line.substr(4);
        if (pending.empty()) pendingWhere = file + ":" + std::to_string(number);
        if (!text.empty() && text.back() == '\\') {
          text.pop_back();
          pending += text + " ";
        } else {
          pending += text;
          lines.push_back({pendingWhere, pending, collapseBlanks(pending)});
          pending.clear();
        }
      }
    } else if (!blank) {
      inBlock = false;
    }
    previousBlank = blank;
  }
  return lines;
}

const Known* known(const std::string& key) {
  for (const Known& k : kLines)
    if (key == k.line) return &k;
  return nullptr;
}

// Every command line is in the table, and every line of the table in a
// README: a new line is run (or said why not) once someone adds it here.
TEST(ReadmeLines, EveryCommandLineIsKnownAndEveryKnownLineIsInAReadme) {
  std::map<std::string, int> seen;
  for (const char* file : kReadmes) {
    const std::vector<ReadmeLine> lines = commandLines(file);
    EXPECT_FALSE(lines.empty()) << file << " has no command lines";
    for (const ReadmeLine& l : lines) {
      ++seen[l.key];
      EXPECT_NE(known(l.key), nullptr)
          << l.where << ": `" << l.text << "` is a command line this test does not know: add it "
          << "to kLines in tests/e2e/21_readme/readme_test.cc with a key part of its output (or "
          << "why it cannot run here)";
    }
  }
  for (const Known& k : kLines)
    EXPECT_EQ(seen.count(k.line), 1u) << "`" << k.line << "` is in no README any more: remove it "
                                      << "from kLines in tests/e2e/21_readme/readme_test.cc";
}

// The table's own parts: those that must run say what their output shows,
// those that cannot say why.
TEST(ReadmeLines, EveryEntrySaysWhatItChecks) {
  for (const Known& k : kLines) {
    ASSERT_NE(k.expect, nullptr) << k.line;
    EXPECT_FALSE(std::string(k.expect).empty()) << k.line;
    if (k.how != How::kNotRun) {
      EXPECT_NO_THROW({ std::regex r(k.expect); }) << k.line;
    }
    EXPECT_TRUE(k.how == How::kNotRun || !k.printedByRun) << k.line;
  }
}

// Replaces every FROM in S by TO.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

std::set<std::string> topLevel(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

std::string withoutComment(const std::string& key) {
  const size_t at = key.find(" #");
  return at == std::string::npos ? key : key.substr(0, at);
}

class ReadmeCommands : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (firmwareEmulated()) GTEST_SKIP() << "run.sh starts this build's own programs";
    homeNet_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    homeMnt_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(homeNet_, 0);
    ASSERT_GE(homeMnt_, 0);
    // Outside /tmp: this folder becomes the test's /tmp.
    char dir[] = "/var/tmp/tavik-e2e-readme-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    for (const char* sub : {"/tmp", "/home", "/run"}) fs::create_directories(dir_ + sub);
    ::chmod((dir_ + "/tmp").c_str(), 01777);
    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << "namespaces need root";
    entered_ = true;
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // A checkout or build under /tmp (a CI's clean clone) stays where it
    // is, seen through the test's own /tmp.
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string& tree : {sourceDir(), buildDir()}) {
      std::error_code ec;
      const std::string path = fs::canonical(tree, ec).string();
      if (ec || path.rfind("/tmp/", 0) != 0) continue;
      bool inside = false;
      for (const auto& k : kept) inside = inside || path.rfind(k.first + "/", 0) == 0 || path == k.first;
      if (inside) continue;
      const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << path;
      kept.emplace_back(path, fd);
    }
    ASSERT_EQ(::mount((dir_ + "/tmp").c_str(), "/tmp", nullptr, MS_BIND, nullptr), 0);
    for (const auto& [path, fd] : kept) {
      fs::create_directories(path);
      const std::string from = "/proc/self/fd/" + std::to_string(fd);
      EXPECT_EQ(::mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << path;
      ::close(fd);
    }
    ASSERT_EQ(runLine("ip link set lo up", nullptr, nullptr), 0);
    // This machine's Ethernet, with a default route as a PC has: a
    // discovery broadcast goes out on it (and comes back to the module
    // here), as on a person's PC.
    ASSERT_EQ(runLine("ip link add eth0 type veth peer name eth0peer && ip link set eth0peer up && "
                      "ip addr add 198.18.253.2/24 dev eth0 && ip link set eth0 up && "
                      "ip route add default via 198.18.253.1",
                      nullptr, nullptr),
              0);

    const std::string home = dir_ + "/home";
    std::string path = buildDir() + "/tools/tavikctl:" + buildDir() + "/tools/cards:" +
                       buildDir() + "/tools/fleet";
    if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
    env_ = {{"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"PATH", path}};
    // The run's dashboard moves aside for the README's own on 11180.
    run_ = spawn(sourceDir() + "/scripts/run.sh", dir_ + "/run.out", nullptr,
                 {{"TAVIK_RUN_NO_BUILD", "1"},
                  {"TAVIK_BUILD_DIR", buildDir()},
                  {"TAVIK_RUN_DIR", dir_ + "/run"},
                  {"TAVIK_FLEET_PORT", "11190"}});
    ASSERT_TRUE(waitFor([&] { return readFile(dir_ + "/run.out").find("Ctrl-C stops everything") !=
                                     std::string::npos; },
                        std::chrono::seconds(120)))
        << readFile(dir_ + "/run.out");
    std::string said;
    ASSERT_TRUE(waitFor([&] {
      return runLine(shellLine(programCommand("tools/tavikctl/tavikctl")) +
                         " --host 127.0.0.1 --timeout 2000 status",
                     &said, nullptr) == 0;
    }, std::chrono::seconds(60)))
        << said << "\n" << readFile(dir_ + "/run.out");
    // The module's key line and the encoders come a little after the
    // first screen: wait for the guide's encoder part.
    waitFor([&] { return readFile(dir_ + "/run/README.txt").find("virtual card") != std::string::npos; },
            std::chrono::seconds(30));
  }

  void TearDown() override {
    if (run_ > 0) {
      // Ctrl-C, as from the terminal: to run.sh's whole process group.
      ::kill(-run_, SIGINT);
      if (!waitFor([&] { return ::waitpid(run_, nullptr, WNOHANG) == run_; }, std::chrono::seconds(30))) {
        ::kill(-run_, SIGKILL);
        ::waitpid(run_, nullptr, 0);
      }
      ::kill(-run_, SIGKILL);  // any of its group left
    }
    // Whatever of the run outlived it.
    std::error_code ec;
    if (!dir_.empty())
      for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string environ = readFile(proc.path().string() + "/environ");
        if (environ.find("TAVIK_ROOT=" + dir_ + "/run/") != std::string::npos)
          ::kill(std::atoi(proc.path().filename().c_str()), SIGKILL);
      }
    if (entered_) {
      ::setns(homeMnt_, CLONE_NEWNS);
      ::setns(homeNet_, CLONE_NEWNET);
    }
    if (homeNet_ >= 0) ::close(homeNet_);
    if (homeMnt_ >= 0) ::close(homeMnt_);
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // bash -c LINE from the checkout root in its own process group, with the
  // test's HOME, XDG folders and PATH (and EXTRA), its output (both
  // streams) to OUT, its input from INPUT (or /dev/null).
  pid_t spawn(const std::string& line, const std::string& out, const char* input,
              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const std::string in = dir_ + "/input";
    if (input != nullptr) writeFile(in, input);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int i = ::open(input != nullptr ? in.c_str() : "/dev/null", O_RDONLY);
      if (o < 0 || i < 0 || ::chdir(sourceDir().c_str()) != 0) ::_exit(126);
      ::dup2(i, STDIN_FILENO);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(o, STDERR_FILENO);
      ::signal(SIGINT, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
      for (const auto& [name, value] : extra) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl("/bin/bash", "bash", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  // LINE to its end (at most five minutes): its exit status (-1 when it
  // was stopped or ended by a signal), its output in *OUTPUT.
  int runLine(const std::string& line, std::string* output, const char* input) {
    const std::string out = dir_ + "/line.out";
    const pid_t pid = spawn(line, out, input);
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(5))) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
    }
    if (output != nullptr) *output = readFile(out);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The README's line as it runs here: the run's sysroot for $PWD/run, and
  // this build for build/ when the build is elsewhere (the sanitizer
  // build's own programs).
  std::string asRunHere(const std::string& text) {
    std::string line = replaced(text, "$PWD/run/", dir_ + "/run/");
    if (fs::path(buildDir()) != fs::path(sourceDir()) / "build") {
      static const std::regex buildWord("(^|[ =(])build/");
      line = std::regex_replace(line, buildWord, "$1" + buildDir() + "/");
    }
    return line;
  }

  // What the run command printed, its first screen and its guide, in
  // segments (the parts of a line between runs of two or more blanks),
  // paths as the README writes them.
  std::vector<std::string> printedByRun() {
    std::string all = readFile(dir_ + "/run.out") + "\n" + readFile(dir_ + "/run/README.txt");
    all = replaced(all, buildDir() + "/", "build/");
    all = replaced(all, sourceDir() + "/", "");
    all = replaced(all, dir_ + "/run/", "$PWD/run/");
    std::vector<std::string> segments;
    static const std::regex split("\\s{2,}|\n");
    for (std::sregex_token_iterator it(all.begin(), all.end(), split, -1), end; it != end; ++it) {
      std::string s = collapseBlanks(*it);
      const size_t first = s.find_first_not_of(' ');
      if (first != std::string::npos) segments.push_back(s.substr(first));
    }
    return segments;
  }

  std::vector<std::pair<std::string, std::string>> env_;
  int homeNet_ = -1, homeMnt_ = -1;
  bool entered_ = false;
  std::string dir_;
  pid_t run_ = -1;
};

TEST_P(ReadmeCommands, EveryLineWorksAsWritten) {
  const std::vector<ReadmeLine> lines = commandLines(GetParam());
  const std::vector<std::string> printed = printedByRun();
  const std::set<std::string> checkoutBefore = topLevel(sourceDir());
  for (const ReadmeLine& l : lines) {
    SCOPED_TRACE(l.where + ": " + l.text);
    const Known* k = known(l.key);
    if (k == nullptr) {
      ADD_FAILURE() << "not in kLines (ReadmeLines.EveryCommandLineIsKnown... says more)";
      continue;
    }
    const std::regex expect(k->how == How::kNotRun ? "" : k->expect);
    if (k->how == How::kNotRun) {
      if (k->printedByRun) {
        const std::string command = withoutComment(l.key);
        EXPECT_NE(std::find(printed.begin(), printed.end(), command), printed.end())
            << "not a line the run command prints:\n" << readFile(dir_ + "/run.out")
            << readFile(dir_ + "/run/README.txt");
      }
    } else if (k->how == How::kRun) {
      std::string out;
      const int status = runLine(asRunHere(l.text), &out, k->input);
      EXPECT_EQ(status, 0) << out;
      EXPECT_TRUE(std::regex_search(out, expect)) << "expected /" << k->expect << "/ in:\n" << out;
    } else {
      const std::string out = dir_ + "/serve.out";
      const pid_t pid = spawn(asRunHere(l.text), out, nullptr);
      int status = 0;
      bool ended = false;
      const bool said = waitFor([&] {
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
        return ended || std::regex_search(readFile(out), expect);
      }, std::chrono::seconds(60));
      EXPECT_TRUE(said && !ended) << (ended ? "it ended" : "no answer") << ":\n" << readFile(out);
      // A dashboard answers on the address it printed.
      std::smatch url;
      const std::string said_ = readFile(out);
      static const std::regex dashboard("the dashboard is at (https?)://[^:/]+:([0-9]+)/");
      if (!ended && std::regex_search(said_, url, dashboard)) {
        // As a person opens it: a few seconds after the start at most.
        std::string code;
        const bool answered = waitFor([&] {
          runLine("curl -sSk -m 5 -o /dev/null -w '%{http_code}' " + url[1].str() +
                      "://127.0.0.1:" + url[2].str() + "/",
                  &code, nullptr);
          return code.rfind("000", 0) != 0;
        }, std::chrono::seconds(20));
        EXPECT_TRUE(answered) << "the dashboard does not answer: " << code << "\n" << readFile(out);
      }
      if (!ended) {
        // A server stops on SIGTERM (systemd stops the dashboard so).
        ::kill(-pid, SIGTERM);
        const bool stopped = waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                                     std::chrono::seconds(20));
        EXPECT_TRUE(stopped) << "still running 20 s after SIGTERM:\n" << readFile(out);
        if (!stopped) {
          ::kill(-pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    }
  }

  // The lines write their files elsewhere (/tmp, the run's folder): a
  // person's checkout is left as it was.
  for (const std::string& name : topLevel(sourceDir()))
    EXPECT_EQ(checkoutBefore.count(name), 1u) << name << " left in the checkout by a line of "
                                              << GetParam();
}

std::string readmeName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeCommands, ::testing::ValuesIn(kReadmes), readmeName);

}  // namespace
}  // namespace tavik::test
