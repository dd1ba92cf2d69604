#include "tests/support/FirmwareProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/DeviceServer.h"
#include "tests/support/PcscdProcess.h"
#include "tests/support/TestNetwork.h"
#include "tests/support/TestSupport.h"
#include "tools/client/Discovery.h"

namespace tavik::test {
namespace {

// An instrumented TavikServer on a loaded machine takes its first look for
// a page's data well after the 200 ms it sleeps: the virtual printer then
// holds a page at least 1.3 s (a resin-only card), or a card printed and
// gone before that look would end the print with the module's time-out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowestModuleTimeScale = 0.3;
#else
constexpr double kSlowestModuleTimeScale = 0.0;
#endif

std::atomic<int> gInstance{0};

int sh(const std::string& command) {
  int r = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The command of a program of the build tree with its arguments.
std::vector<std::string> program(const std::string& relative, std::vector<std::string> args = {}) {
  std::vector<std::string> words = programCommand(relative);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

void writeBinary(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), std::streamsize(size));
}

// Each firmware under test gets a slot: its interface names and its /30 of
// addresses. Tests run as separate processes side by side, so a slot is
// claimed with a lock file held for the firmware's life; a slot derived
// from the process number alone could be taken twice, and the second
// firmware would then tear down the first one's network.
constexpr int kSlots = 16384;

int claimSlot(int first, UniqueFd* lock) {
  const char* dir = "/tmp/tavik-e2e-slots";
  ::mkdir(dir, 0777);
  for (int i = 0; i < kSlots; ++i) {
    int n = (first + i) % kSlots;
    std::string path = std::string(dir) + "/" + std::to_string(n);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      *lock = std::move(fd);
      return n;
    }
  }
  return first;  // every slot busy: share one rather than fail here
}

}  // namespace

ServiceConfig FirmwareProcess::defaultService() { return defaultServiceConfig(); }

FirmwareProcess::FirmwareProcess(FirmwareOptions options) : options_(std::move(options)) {
  int n = claimSlot((int(getpid()) * 8 + gInstance++) % kSlots, &slotLock_);
  char name[32];
  std::snprintf(name, sizeof name, "tvk%x", n);
  outerIf_ = name;
  netns_ = std::string(name) + "ns";
  int a = n / 64, b = (n % 64) * 4;
  outerAddress_ = "198.18." + std::to_string(a) + "." + std::to_string(b + 1);
  innerAddress_ = "198.18." + std::to_string(a) + "." + std::to_string(b + 2);
  broadcast_ = "198.18." + std::to_string(a) + "." + std::to_string(b + 3);
  mac_ = "00:1b:2c:3d:4e:5f";
  if (TestNetwork* net = options_.network) {
    // One Ethernet for every module: each needs its own addresses.
    innerAddress_ = net->claimAddress();
    outerAddress_ = net->pcAddress();
    broadcast_ = net->broadcast();
    mac_ = net->macFor(innerAddress_);
  }
}

FirmwareProcess::~FirmwareProcess() {
  stopServer();
  int ignored;
  stopChild(&gpio_, &ignored);
  stopChild(&gadget_, &ignored);
  stopChild(&mtd_, &ignored);
  stopChild(&printer_, &ignored);
  pcscd_.reset();
  removeNamespace();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

pid_t FirmwareProcess::spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
  // Everything the child needs is prepared here: after fork() it only
  // redirects and execs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The PC/SC client library finds the daemon through PCSCLITE_CSOCK_NAME:
  // always the sysroot's, so that the firmware never meets the host's pcscd.
  std::vector<std::string> envText = {"TAVIK_ROOT=" + root_,
                                      "PCSCLITE_CSOCK_NAME=" + root_ + "/run/pcscd/pcscd.comm"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TAVIK_ROOT=", 11) != 0 &&
        std::strncmp(*e, "PCSCLITE_CSOCK_NAME=", 20) != 0)
      envText.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execvpe(args[0], args.data(), env.data());
  std::_Exit(127);
}

void FirmwareProcess::stopChild(pid_t* pid, int* status) {
  *status = -1;
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  for (int i = 0; i < 1500; ++i) {
    int st = 0;
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) {
      *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
}

int FirmwareProcess::stopServer() {
  if (server_ <= 0) return serverStatus_;
  stopChild(&server_, &serverStatus_);
  return serverStatus_;
}

bool FirmwareProcess::serverAlive() {
  if (server_ <= 0) return false;
  int st = 0;
  if (::waitpid(server_, &st, WNOHANG) == server_) {
    serverStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    server_ = -1;
    return false;
  }
  return true;
}

bool FirmwareProcess::makeNamespace(std::string* error) {
  // Leftovers of a test process that was killed with the same names.
  namespaceMade_ = true;
  removeNamespace();
  const std::string ns = "ip netns exec " + netns_ + " ";
  TestNetwork* net = options_.network;
  if (net != nullptr && innerAddress_.empty()) {
    *error = "the test network has no address left";
    return false;
  }
  // On a test network the outer end is a port of its bridge (this process
  // lives in the network's namespace); otherwise it holds the PC's end of
  // the module's /30.
  const std::string prefix = net ? "/" + std::to_string(TestNetwork::kPrefixLength) : "/30";
  std::vector<std::string> commands = {
      "ip netns add " + netns_,
      "ip link add " + outerIf_ + " type veth peer name eth0 netns " + netns_,
      net ? "ip link set " + outerIf_ + " master " + net->bridge()
          : "ip addr add " + outerAddress_ + "/30 broadcast " + broadcast_ + " dev " + outerIf_,
      "ip link set " + outerIf_ + " up",
      ns + "ip link set lo up",
      ns + "ip link set eth0 address " + mac_,
      ns + "ip addr add " + innerAddress_ + prefix + " broadcast " + broadcast_ + " dev eth0",
      ns + "ip link set eth0 up",
      ns + "ip route add 255.255.255.255/32 dev eth0",
  };
  namespaceMade_ = true;
  for (const auto& c : commands) {
    if (sh(c) != 0) {
      *error = "network namespace set-up failed (root needed): " + c;
      return false;
    }
  }
  return true;
}

void FirmwareProcess::removeNamespace() {
  if (!namespaceMade_) return;
  sh("ip link del " + outerIf_);
  sh("ip netns del " + netns_);
  namespaceMade_ = false;
}

bool FirmwareProcess::portOpen(int port) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  ::inet_aton(innerAddress_.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool FirmwareProcess::start(std::string* error) {
  char dir[] = "/tmp/tavik-e2e-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  root_ = dir;
  if (sh(shellLine(program("sim/sysroot/tavik-sysroot", {root_}))) != 0) {
    *error = "tavik-sysroot failed";
    return false;
  }
  ServiceConfig service = options_.service.value_or(defaultService());
  if (options_.service) writeBinary(path("/flash/tavik_service"), &service, sizeof service);
  if (options_.ocp) writeBinary(path("/flash/tavik_ocp"), &*options_.ocp, sizeof *options_.ocp);
  if (!options_.userFile.empty())
    writeBinary(path("/flash/tavik_user"), options_.userFile.data(), options_.userFile.size());

  if (options_.startPrinter) {
    std::ostringstream scale;
    scale << std::max(options_.printerTimeScale, kSlowestModuleTimeScale);
    printer_ = spawn(program("sim/printer/tavik-printer-sim",
                             {"--root", root_, "--time-scale", scale.str()}),
                     root_ + "/sim/printer-sim.out");
    if (!waitFor([&] { return fileExists(path("/dev/usblp0")); })) {
      *error = "the virtual printer did not come up";
      return false;
    }
  }
  if (options_.startPcscd) {
    pcscd_ = std::make_unique<PcscdProcess>(root_);
    if (!pcscd_->start(error)) return false;
  }
  gpio_ = spawn(program("sim/gpio/tavik-gpio-sim", {root_}), root_ + "/sim/gpio-sim.out");
  waitFor([&] { return fileExists(path("/dev/gpio")); }, std::chrono::seconds(5));
  if (options_.startGadget) {
    gadget_ = spawn(program("sim/gadget/tavik-gadget-sim", {root_}), root_ + "/sim/gadget-sim.out");
    if (!waitFor([&] { return fileExists(path("/sim/gadget.ctl")); }, std::chrono::seconds(5))) {
      *error = "the gadget simulator did not come up";
      return false;
    }
  }
  // The flash partitions, for the firmware versions and upgrades.
  if (fileExists(buildDir() + "/sim/mtd/tavik-mtd-sim")) {
    mtd_ = spawn(program("sim/mtd/tavik-mtd-sim", {root_}), root_ + "/sim/mtd-sim.out");
    waitFor([&] { return fileExists(path("/dev/mtd4")); }, std::chrono::seconds(5));
  }

  if (!makeNamespace(error)) return false;
  if (!options_.startServer) return true;
  return startServer(service, error);
}

bool FirmwareProcess::restartServer(std::string* error) {
  stopServer();
  ServiceConfig service = defaultService();
  std::ifstream in(path("/flash/tavik_service"), std::ios::binary);
  in.read(reinterpret_cast<char*>(&service), sizeof service);
  return startServer(service, error);
}

bool FirmwareProcess::startServer(const ServiceConfig& service, std::string* error) {
  // The firmware as the tests are told to run it: this build's, or the
  // module's armhf build under its emulator (TestSupport.h).
  std::vector<std::string> argv = {"ip", "netns", "exec", netns_};
  for (std::string& word : firmwareCommand("server/TavikServer")) argv.push_back(std::move(word));
  argv.push_back("-c");
  server_ = spawn(argv, root_ + "/sim/TavikServer.out");
  std::vector<int> ports = {11111};
  if (service.net_sdk) ports.push_back(service.sdk_port);
  if (service.net_spool) ports.push_back(service.spool_port);
  if (options_.ocp && options_.ocp->enabled) ports.push_back(options_.ocp->port);  // OCP shell
  for (int port : ports) {
    if (!waitFor([&] { return portOpen(port) || !serverAlive(); }, std::chrono::seconds(20)) ||
        !serverAlive()) {
      *error = "TavikServer does not accept on port " + std::to_string(port) + "; log:\n" + log();
      return false;
    }
  }
  // The discovery responder starts a moment after the admin port listens.
  if (!waitFor([&] {
        std::vector<client::DiscoveryAnswer> answers;
        return client::discover(innerAddress_, client::kDiscoverAdmin, 200, &answers, nullptr,
                                "harness", 1) > 0;
      }, std::chrono::seconds(20))) {
    *error = "the module does not answer discovery; log:\n" + log();
    return false;
  }
  return true;
}

int FirmwareProcess::inNamespace(const std::string& command,
                                 const std::string& outputFile) const {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string line = "ip netns exec " + netns_ + " env TAVIK_ROOT=" + root_ + " sh -c " +
                           quoted + " >>" + outputFile + " 2>&1";
  int r = std::system(line.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string FirmwareProcess::printer(const std::string& line) const {
  return sim::controlRequest(path("/sim/printer.ctl"), line);
}

int FirmwareProcess::cardsPrinted() const {
  const std::string state = printer("state");
  const size_t at = state.find("\"cardsPrinted\":");
  return at == std::string::npos ? -1 : std::atoi(state.c_str() + at + 15);
}

std::string FirmwareProcess::gadget(const std::string& line) const {
  return sim::controlRequest(path("/sim/gadget.ctl"), line);
}

std::string FirmwareProcess::flash(const std::string& line) const {
  return sim::controlRequest(path("/sim/mtd.ctl"), line);
}

std::string FirmwareProcess::log() const { return readFile(root_ + "/sim/TavikServer.out"); }

bool FirmwareProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return waitFor([&] { return log().find(text) != std::string::npos; }, limit);
}

std::string FirmwareProcess::transcript() const {
  return readFile(path("/sim/printer/transcript.log"));
}

std::vector<sim::TranscriptEntry> FirmwareProcess::exchanges() const {
  return sim::parseTranscript(transcript());
}

std::vector<std::vector<uint8_t>> FirmwareProcess::commandWrites() const {
  return sim::commandWrites(exchanges());
}

int FirmwareProcess::tavikctl(const std::string& args, std::string* output) const {
  // The PC's known modules live beside this module's sysroot: each test
  // meets its module for the first time, and meets it again after a
  // restart.
  std::string command = "XDG_CONFIG_HOME=" + pcConfigHome() + " " +
                        shellLine(programCommand("tools/tavikctl/tavikctl")) + " --host " +
                        innerAddress_ + " " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::string out;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (output) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

// Literal runs only: valid code for the printer's run-length decoder.
void appendLiteral(const std::vector<uint8_t>& planes, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < planes.size(); i += 127) {
    size_t n = std::min<size_t>(127, planes.size() - i);
    out->push_back(uint8_t(0x80 | n));
    for (size_t k = 0; k < n; ++k) out->push_back(planes[i + k]);
  }
}

}  // namespace

std::vector<uint8_t> makeTestPrintImage(uint16_t width, uint16_t height) {
  const size_t groups = (width + 7) / 8;
  std::vector<uint8_t> panel;
  for (uint16_t y = 0; y < height; ++y) {
    std::vector<uint8_t> samples(width);
    for (uint16_t x = 0; x < width; ++x) samples[x] = ((x / 8 + y / 8) % 2) ? 255 : 0;
    std::vector<uint8_t> planes(12 * groups, 0);
    uint32_t sum = 0;
    uint16_t setBits[12] = {};
    for (uint16_t x = 0; x < width; ++x) {
      uint8_t v = samples[x];
      sum += v;
      for (int l = 0; l < 12; ++l) {
        bool bit = l < 7 ? (v >> 5) >= 7 - l : ((v >> (11 - l)) & 1) != 0;
        if (!bit) continue;
        planes[size_t(l) * groups + x / 8] |= uint8_t(0x80 >> (x % 8));
        ++setBits[l];
      }
    }
    uint8_t head[28];
    head[0] = uint8_t(sum);
    head[1] = uint8_t(sum >> 8);
    head[2] = uint8_t(sum >> 16);
    head[3] = uint8_t(sum >> 24);
    for (int l = 0; l < 12; ++l) {
      head[4 + 2 * l] = uint8_t(setBits[l]);
      head[5 + 2 * l] = uint8_t(setBits[l] >> 8);
    }
    for (uint8_t b : head) panel.push_back(b);
    appendLiteral(planes, &panel);
  }
  std::vector<uint8_t> image(20 + 8, 0);
  image[0] = 'C';
  image[1] = 'P';
  image[2] = 2;
  image[3] = 0x80;  // front, no lamination
  image[10] = 0x08;  // K panel only
  image[16] = uint8_t(height);
  image[17] = uint8_t(height >> 8);
  image[18] = uint8_t(width);
  image[19] = uint8_t(width >> 8);
  image[20] = 0x08;  // section: K, whole panel
  uint32_t len = uint32_t(panel.size());
  for (int i = 0; i < 4; ++i) image[24 + i] = uint8_t(len >> (8 * i));
  image.resize(28 + panel.size());
  std::memcpy(image.data() + 28, panel.data(), panel.size());
  uint32_t total = uint32_t(image.size());
  for (int i = 0; i < 4; ++i) image[4 + i] = uint8_t(total >> (8 * i));
  return image;
}

}  // namespace tavik::test
