#include "tests/e2e/22_printer_app/PrinterAppStack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/TestSupport.h"

namespace tavik::test {

namespace fs = std::filesystem;

namespace {

bool acceptsOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PrinterAppStack::PrinterAppStack() = default;

PrinterAppStack::~PrinterAppStack() {
  stop();
  if (!dir_.empty() && std::getenv("TAVIK_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void PrinterAppStack::stop() {
  if (group_ <= 0) return;
  ::kill(-group_, SIGTERM);
  int status = 0;
  if (!waitFor([&] { return ::waitpid(group_, &status, WNOHANG) == group_; },
               std::chrono::seconds(10))) {
    ::kill(-group_, SIGKILL);
    ::waitpid(group_, &status, 0);
  }
  // The daemons were the app's children: they got the same signal.
  ::kill(-group_, SIGKILL);
  group_ = -1;
}

bool PrinterAppStack::restart(std::string* error) {
  stop();
  // The app's port is free again once its process is gone; its state,
  // spool and keys stay in dir_.
  return launch(error);
}

std::string PrinterAppStack::env() const {
  return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/bus ";
}

int PrinterAppStack::run(const std::string& command, std::string* output) const {
  const std::string line = "export " + env() + "; { " + command + "; } 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string PrinterAppStack::appLog() const {
  // PAPPL starts a new log file at 1 MB and keeps the last one as ".O".
  return readFile(dir_ + "/app.log.O") + readFile(dir_ + "/app.log");
}

std::string PrinterAppStack::log() const {
  return "--- stack\n" + readFile(dir_ + "/stack.out") + "--- avahi-daemon\n" +
         readFile(dir_ + "/avahi.out") + "--- app\n" + appLog();
}

bool PrinterAppStack::start(int port, const std::vector<std::string>& modules, std::string* error) {
  char dir[] = "/tmp/tavik-papp-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  dir_ = dir;
  port_ = port;
  // The bus's own user reaches its socket through this folder.
  ::chmod(dir, 0755);
  for (const char* sub : {"spool", "home", "tmp", "state"}) fs::create_directories(dir_ + "/" + sub);
  writeFile(dir_ + "/avahi.conf",
            "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\nratelimit-interval-usec=0\n"
            "[wide-area]\nenable-wide-area=no\n"
            "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
  modules_ = modules;
  return launch(error);
}

bool PrinterAppStack::launch(std::string* error) {
  std::string moduleList;
  for (const std::string& m : modules_) moduleList += (moduleList.empty() ? "" : ",") + m;
  const std::string app = buildDir() + "/tools/printer-app/tavik-printer-app";
  // One shell in a private mount namespace: /run is its own (avahi's pid
  // file and socket, PAPPL's command socket), the bus listens in dir_.
  const std::string script =
      "mount -t tmpfs tavik-papp-test /run || exit 1\n"
      // PAPPL run by root keeps its TLS key and certificate in
      // /etc/cups/ssl: here the stack's own folder, kept across restarts.
      "mkdir -p " + dir_ + "/ssl && mount --bind " + dir_ + "/ssl /etc/cups/ssl || exit 1\n"
      "export " + env() + "HOME=" + dir_ + "/home TMPDIR=" + dir_ + "/tmp\n"
      // A bus left by the last run is gone with its daemon.
      "rm -f " + dir_ + "/bus\n"
      "dbus-daemon --system --nofork --nopidfile --address=unix:path=" + dir_ + "/bus &\n"
      "i=0; while [ ! -S " + dir_ + "/bus ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
      "avahi-daemon --no-chroot --no-drop-root --no-rlimits -f " + dir_ + "/avahi.conf > " + dir_ +
      "/avahi.out 2>&1 &\n"
      // PAPPL keeps its state where SNAP_COMMON says (else /var/lib).
      "export SNAP_COMMON=" + dir_ + "/state\n"
      "exec " + shellLine({app, "server", "-o", "server-port=" + std::to_string(port_), "-o",
                           "log-file=" + dir_ + "/app.log", "-o", "log-level=debug", "-o",
                           "spool-directory=" + dir_ + "/spool", "-o", "scan-interval=5", "-o",
                           "modules=" + moduleList}) + "\n";
  const std::string out = dir_ + "/stack.out";
  group_ = startWithOwnMounts(script, out, true);
  if (group_ < 0) {
    *error = "fork failed";
    return false;
  }
  if (!waitFor([&] { return acceptsOn(port_); }, std::chrono::seconds(30))) {
    *error = "the printer application does not answer\n" + log();
    return false;
  }
  return true;
}

}  // namespace tavik::test
