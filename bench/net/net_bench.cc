// Figures of the network command services, each with a baseline measured in
// the same run:
//   1. TVCID_GETSTATUS round trips per second and p99 latency, 1 and 32
//      connections, plain and TLS, against a bare TCP ping-pong of the same
//      sizes (24-byte request, 36-byte reply) on loopback;
//   2. spool throughput of a 6 MiB print image to the virtual printer,
//      against p910nd copying the same bytes to a pipe; and the CPU time
//      per MiB each program spends on those bytes: TavikServer started as
//      on the module (its spool port, the virtual printer behind the device
//      socket) against p910nd copying to a FIFO that another process
//      drains; each reads the image from TCP and writes it to a local IPC
//      sink that a separate reader empties (goal: at most 1.5 times);
//   3. resident memory of TavikServer idle, with 32 SDK connections each
//      holding a request header that declares 6 MiB and after they close,
//      with 32 raw-print connections each in the middle of a 64 KiB frame,
//      and with 32 OCP connections each pasting 64 KiB of help lines
//      and with 32 OCP connections typing help lines one per segment
//      for 20 s without reading (goals: 16 MiB idle, 48 MiB busy, back
//      within 2 MiB of idle);
//   4. the paste of ocp/examples/card.ocp in one write against the same
//      lines sent one per segment (the paste no slower).
// Run as root (the memory figure starts the firmware in a namespace):
//   ./build/bench/net/net_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "base/UniqueFd.h"
#include "config/ConfigStore.h"
#include "net/NetSDKService.h"
#include "net/NetSpoolService.h"
#include "platform/LogFiles.h"
#include "printer/PrinterPort.h"
#include "protocol/TvnpCommands.h"
#include "sim/printer/VirtualPrinter.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

using namespace tavik;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr auto kRun = std::chrono::seconds(2);

struct Figure {
  double perSecond = 0;
  double p99us = 0;
};

// N client threads, each with its own connection, run `exchange` until the
// time is up. Latencies are pooled.
template <typename Connect, typename Exchange>
Figure drive(int clients, Connect connect, Exchange exchange) {
  std::vector<std::vector<double>> lat(clients);
  std::vector<std::thread> threads;
  std::atomic<long> total{0};
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto conn = connect();
      if (!conn) return;
      auto end = WallClock::now() + kRun;
      while (WallClock::now() < end) {
        auto t0 = WallClock::now();
        if (!exchange(*conn)) return;
        lat[i].push_back(std::chrono::duration<double, std::micro>(WallClock::now() - t0).count());
        ++total;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figure f;
  f.perSecond = double(total) / std::chrono::duration<double>(kRun).count();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    f.p99us = all[size_t(double(all.size() - 1) * 0.99)];
  }
  return f;
}

// Bare TCP ping-pong server: reads 24 bytes, answers 36, one thread per
// connection.
class PingPong {
 public:
  PingPong() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
          uint8_t in[24], out[36] = {};
          for (;;) {
            size_t got = 0;
            while (got < sizeof in) {
              ssize_t n = ::recv(c, in + got, sizeof in - got, 0);
              if (n <= 0) {
                ::close(c);
                return;
              }
              got += size_t(n);
            }
            if (::send(c, out, sizeof out, MSG_NOSIGNAL) != sizeof out) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~PingPong() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

void roundTrips() {
  test::ScopedSysroot root;
  test::writeFile(root.path("/proc/bus/usb/devices"), "P:  Vendor=0016 ProdID=0101 Rev= 1.00\n");
  sim::PrinterConfig pc;
  pc.timeScale = 0.01;
  sim::VirtualPrinter printer(pc);
  if (!printer.start(root.root())) return (void)std::printf("virtual printer failed\n");
  Logger logger(platform::logFiles());
  ConfigStore config;
  ServiceConfig s = defaultServiceConfig();
  PingPong baseline;
  PrinterPort port;
  std::printf("TVCID_GETSTATUS round trips (%lld s each)\n", (long long)kRun.count());
  for (int tls : {0, 1}) {
    s.sdk_ssl = tls;
    s.sdk_port = 31000 + int(getpid() % 1000) * 2 + tls;
    config.writeService(s);
    config.load();
    logger.setThreshold(config.service().log_level);
    NetSDKService sdk;
    if (sdk.start(port, logger, config) != 0) {
      std::printf("SDK service did not start\n");
      continue;
    }
    for (int clients : {1, 32}) {
      Figure tvnp = drive(
          clients,
          [&] {
            auto c = std::make_unique<client::TvnpConnection>();
            if (c->connect("127.0.0.1", uint16_t(s.sdk_port), tls != 0) < 0) c.reset();
            return c;
          },
          [](client::TvnpConnection& c) {
            client::Reply r;
            return c.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r) == 0 && r.ok();
          });
      Figure bare = drive(
          clients,
          [&] {
            auto c = std::make_unique<client::TvnpConnection>();
            if (c->connect("127.0.0.1", baseline.port(), false) < 0) c.reset();
            return c;
          },
          [](client::TvnpConnection& c) {
            uint8_t req[24] = {}, rep[36];
            return c.sendAll(req, sizeof req) == 0 && c.readExact(rep, sizeof rep) == 0;
          });
      std::printf("  %-5s %2d conn: %9.0f req/s p99 %8.0f us | bare TCP %9.0f req/s p99 %8.0f us"
                  " | ratio %.2f\n",
                  tls ? "TLS" : "plain", clients, tvnp.perSecond, tvnp.p99us, bare.perSecond,
                  bare.p99us, bare.perSecond > 0 ? tvnp.perSecond / bare.perSecond : 0.0);
    }
    sdk.stop();
  }
}

double sendImage(uint16_t port, const std::vector<uint8_t>& image) {
  client::TvnpConnection c;
  if (c.connect("127.0.0.1", port, false) < 0) return 0;
  auto t0 = WallClock::now();
  if (c.sendAll(image) < 0) return 0;
  c.finishSending();
  if (!c.waitClosed(60000)) return 0;
  double s = std::chrono::duration<double>(WallClock::now() - t0).count();
  return double(image.size()) / s / 1e6;
}

void spoolThroughput() {
  auto image = test::makeTestPrintImage(1016, 4000);  // just under 6 MiB
  std::printf("spool throughput, %zu-byte print image\n", image.size());
  double ours = 0;
  {
    test::ScopedSysroot root;
    test::writeFile(root.path("/proc/bus/usb/devices"), "P:  Vendor=0016 ProdID=0101 Rev= 1.00\n");
    sim::PrinterConfig pc;
    pc.timeScale = 0.01;
    sim::VirtualPrinter printer(pc);
    if (!printer.start(root.root())) return (void)std::printf("virtual printer failed\n");
    Logger logger(platform::logFiles());
    ConfigStore config;
    ServiceConfig s = defaultServiceConfig();
    s.spool_port = 32000 + int(getpid() % 1000);
    config.writeService(s);
    config.load();
    PrinterPort port;
    NetSpoolService spool;
    if (spool.start(port, logger, config) != 0) return (void)std::printf("spool did not start\n");
    ours = sendImage(uint16_t(s.spool_port), image);
  }
  // p910nd in its inetd mode (the accepted socket on its standard input)
  // copying to a pipe that a thread drains.
  double theirs = 0;
  {
    char dir[] = "/tmp/tavik-bench-XXXXXX";
    ::mkdtemp(dir);
    std::string fifo = std::string(dir) + "/lp";
    ::mkfifo(fifo.c_str(), 0600);
    ::mkdir("/var/lock/p910nd", 0755);  // p910nd keeps its lock file there
    std::thread drain([&] {
      int fd = ::open(fifo.c_str(), O_RDONLY);
      std::vector<char> buf(65536);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    });
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(ls, 1);
    std::thread server([&] {
      int c = ::accept(ls, nullptr, nullptr);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(c, 0);
        ::dup2(c, 1);
        ::execl("/usr/sbin/p910nd", "p910nd", "-f", fifo.c_str(), (char*)nullptr);
        std::_Exit(127);
      }
      ::close(c);
      ::waitpid(pid, nullptr, 0);
    });
    theirs = sendImage(ntohs(a.sin_port), image);
    server.join();
    ::close(ls);
    // A reader still waiting for a writer (p910nd never opened the pipe)
    // is released by one empty open and close.
    int wake = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (wake >= 0) ::close(wake);
    drain.join();
    ::unlink(fifo.c_str());
    ::rmdir(dir);
  }
  std::printf("  TavikServer spool to the virtual printer: %7.1f MB/s | p910nd to a pipe: %7.1f MB/s"
              " | ratio %.2f\n",
              ours, theirs, theirs > 0 ? ours / theirs : 0.0);
}

double cpuMs(pid_t pid, bool systemOnly = false) { return test::processCpuMs(pid, systemOnly); }

// Context switches of every thread of a process so far.
long contextSwitches(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// A process's read-type and write-type system calls so far (all threads).
std::pair<long, long> syscallCounts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  long reads = 0, writes = 0;
  while (std::getline(in, line)) {
    if (line.rfind("syscr:", 0) == 0) reads = std::atol(line.c_str() + 6);
    if (line.rfind("syscw:", 0) == 0) writes = std::atol(line.c_str() + 6);
  }
  return {reads, writes};
}

// The CPU each program spends per MiB of a spooled print image (several
// images, so that the 10 ms clock ticks of /proc matter little).
void spoolCpu() {
  constexpr int kImages = 4;
  auto image = test::makeTestPrintImage(1016, 4000);
  double mib = double(image.size()) * kImages / (1024.0 * 1024.0);
  double oursMs = -1;
  {
    ServiceConfig s = test::FirmwareProcess::defaultService();
    test::FirmwareProcess fw(test::withService(s));
    std::string error;
    if (!fw.start(&error)) return (void)std::printf("firmware did not start: %s\n", error.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double before = cpuMs(fw.serverPid());
    long cs0 = contextSwitches(fw.serverPid());
    auto io0 = syscallCounts(fw.serverPid());
    bool ok = true;
    for (int i = 0; i < kImages && ok; ++i) {
      client::TvnpConnection c;
      ok = c.connect(fw.address(), uint16_t(s.spool_port), false) == 0 && c.sendAll(image) == 0;
      if (ok) {
        c.finishSending();
        ok = c.waitClosed(60000);
      }
    }
    // The session's last steps (its close) finish after the peer sees the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (ok) oursMs = cpuMs(fw.serverPid()) - before;
    auto io = syscallCounts(fw.serverPid());
    std::printf("spool inside TavikServer per MiB: %.0f context switches, %.0f read and %.0f write"
                " calls\n",
                double(contextSwitches(fw.serverPid()) - cs0) / mib,
                double(io.first - io0.first) / mib, double(io.second - io0.second) / mib);
  }
  // p910nd in its inetd mode, one process per image; its CPU comes from
  // wait4 when it ends. A reader process empties the FIFO.
  double theirsMs = 0;
  char dir[] = "/tmp/tavik-bench-XXXXXX";
  ::mkdtemp(dir);
  std::string fifo = std::string(dir) + "/lp";
  ::mkfifo(fifo.c_str(), 0600);
  ::mkdir("/var/lock/p910nd", 0755);
  pid_t reader = ::fork();
  if (reader == 0) {
    std::vector<char> buf(65536);
    for (;;) {
      int fd = ::open(fifo.c_str(), O_RDONLY);
      if (fd < 0) std::_Exit(0);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(ls, 1);
  bool ok = true;
  for (int i = 0; i < kImages && ok; ++i) {
    std::thread server([&] {
      int c = ::accept(ls, nullptr, nullptr);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(c, 0);
        ::dup2(c, 1);
        ::execl("/usr/sbin/p910nd", "p910nd", "-f", fifo.c_str(), (char*)nullptr);
        std::_Exit(127);
      }
      ::close(c);
      struct rusage usage{};
      int status = 0;
      ::wait4(pid, &status, 0, &usage);
      if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) ok = false;
      theirsMs += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    });
    client::TvnpConnection c;
    if (c.connect("127.0.0.1", ntohs(a.sin_port), false) < 0 || c.sendAll(image) < 0) ok = false;
    c.finishSending();
    c.waitClosed(60000);
    server.join();
  }
  ::close(ls);
  ::kill(reader, SIGTERM);
  ::waitpid(reader, nullptr, 0);
  ::unlink(fifo.c_str());
  ::rmdir(dir);
  if (oursMs < 0 || !ok) return (void)std::printf("spool CPU: a transfer failed\n");
  double ours = oursMs / mib;
  double theirs = theirsMs / mib;
  std::printf("spool CPU per MiB (%d images of %zu bytes): TavikServer %6.2f ms/MiB | p910nd %6.2f"
              " ms/MiB | ratio %.2f (goal <= 1.5)\n",
              kImages, image.size(), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
}

// What one TVCID_GETSTATUS costs TavikServer itself, whatever else runs on
// the machine: its CPU time (user + system, from /proc) and its threads'
// context switches per request, with 32 connections each sending 500
// requests, plain and TLS.
void requestCost() {
  constexpr int kClients = 32;
  constexpr int kEach = 500;
  std::printf("TVCID_GETSTATUS cost inside TavikServer (%d connections x %d requests)\n", kClients,
              kEach);
  for (int tls : {0, 1}) {
    ServiceConfig s = test::FirmwareProcess::defaultService();
    s.sdk_ssl = tls;
    test::FirmwareProcess fw(test::withService(s));
    std::string error;
    if (!fw.start(&error)) return (void)std::printf("firmware did not start: %s\n", error.c_str());
    std::vector<std::unique_ptr<client::TvnpConnection>> conns;
    for (int i = 0; i < kClients; ++i) {
      auto c = std::make_unique<client::TvnpConnection>();
      if (c->connect(fw.address(), uint16_t(s.sdk_port), tls != 0) < 0)
        return (void)std::printf("connect failed\n");
      conns.push_back(std::move(c));
    }
    // One request each first: handshakes and first-use costs stay outside.
    // A connection refused as busy (the start-up probe's session may still
    // be closing on a loaded machine) connects again.
    for (auto& c : conns) {
      for (int attempt = 0; attempt < 20; ++attempt) {
        client::Reply r;
        if (c->request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r) == 0 && r.ok()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c = std::make_unique<client::TvnpConnection>();
        c->connect(fw.address(), uint16_t(s.sdk_port), tls != 0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double cpu0 = cpuMs(fw.serverPid());
    double sys0 = cpuMs(fw.serverPid(), true);
    long cs0 = contextSwitches(fw.serverPid());
    auto io0 = syscallCounts(fw.serverPid());
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    for (auto& c : conns) {
      threads.emplace_back([&done, conn = c.get()] {
        for (int i = 0; i < kEach; ++i) {
          client::Reply r;
          if (conn->request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r) != 0 || !r.ok()) {
            std::printf("  request %d of a connection failed: %s (flags 0x%04X, result 0x%08X)\n",
                        i, conn->error().c_str(), unsigned(r.header.flags), unsigned(r.result()));
            return;
          }
          ++done;
        }
      });
    }
    for (auto& t : threads) t.join();
    double cpu = cpuMs(fw.serverPid()) - cpu0;
    double sys = cpuMs(fw.serverPid(), true) - sys0;
    long cs = contextSwitches(fw.serverPid()) - cs0;
    auto io = syscallCounts(fw.serverPid());
    long n = done.load();
    double per = n > 0 ? 1.0 / double(n) : 0.0;
    std::printf("  %-5s %ld requests: %6.1f us CPU (%2.0f%% system) | %5.2f context switches |"
                " %5.2f read and %5.2f write calls per request\n",
                tls ? "TLS" : "plain", n, cpu * 1000.0 * per, cpu > 0 ? 100.0 * sys / cpu : 0.0,
                double(cs) * per,
                double(io.first - io0.first) * per, double(io.second - io0.second) * per);
  }
}

// A KiB figure of /proc/PID/status ("VmRSS:", "VmHWM:"), -1 when missing.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

long rssKb(pid_t pid) { return statusKb(pid, "VmRSS:"); }
// Peak resident memory of a process so far.
long peakKb(pid_t pid) { return statusKb(pid, "VmHWM:"); }

// A TCP connection with Nagle off (each send is its own segment), or -1.
UniqueFd connectNoDelay(const std::string& address, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (fd.get() < 0 || ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
    return UniqueFd(-1);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool sendAllTo(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void memory() {
  ServiceConfig s = test::FirmwareProcess::defaultService();
  s.sdk_ssl = 0;
  test::FirmwareOptions options = test::withService(s);
  OcpConfig ocp = defaultOcpConfig();
  ocp.enabled = 1;
  ocp.echo = 0;
  options.ocp = ocp;
  test::FirmwareProcess fw(options);
  std::string error;
  if (!fw.start(&error)) return (void)std::printf("firmware did not start: %s\n", error.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = rssKb(fw.serverPid());

  // 32 SDK connections, each holding the header of a request that declares
  // 6,000,000 argument bytes, and 100 of them.
  long declaring = 0;
  {
    std::vector<uint8_t> head(20 + 100, 0x33);
    tvnp::Header h;
    h.sequence = 1;
    h.command = tvcid::kGetStatus;
    h.flags = tvnp::kFlagRequest;
    h.count = 1;
    tvnp::writeHeader(h, head.data());
    storeU32(head.data() + 16, 6000000);
    std::vector<std::unique_ptr<client::TvnpConnection>> held;
    for (int i = 0; i < 32; ++i) {
      auto c = std::make_unique<client::TvnpConnection>();
      if (c->connect(fw.address(), uint16_t(s.sdk_port), false) == 0) c->sendAll(head);
      held.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    declaring = rssKb(fw.serverPid());
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = rssKb(fw.serverPid());
  std::printf("TavikServer resident memory: idle %ld KiB | 32 SDK connections each holding a header"
              " declaring 6 MiB %ld KiB (goal < 49152) | after they close %ld KiB (goal < idle + 2048)\n",
              idle, declaring, after);
  // 32 raw print streams, each stopped 1 KiB into a 64 KiB frame.
  std::vector<std::unique_ptr<client::TvnpConnection>> conns;
  auto frame = test::makeTestPrintImage(1016, 40);
  frame.resize(65536);
  storeU32(frame.data() + 4, 65536);
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<client::TvnpConnection>();
    if (c->connect(fw.address(), 9100, false) == 0) c->sendAll(frame.data(), 1024);
    conns.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long busy = rssKb(fw.serverPid());
  std::printf("TavikServer resident memory: idle %ld KiB (goal < 16384) | 32 raw-print connections"
              " mid-frame %ld KiB (goal < 49152) | ratio %.2f\n",
              idle, busy, idle > 0 ? double(busy) / double(idle) : 0.0);
  conns.clear();

  // 32 OCP connections (no login by default), each pasting 64 KiB of help
  // lines in one go and reading nothing back: every line runs, and what one
  // chunk is answered with stays bounded.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string paste;
  while (paste.size() < 64 * 1024) paste += "help\r\n";
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<client::TvnpConnection>();
    if (c->connect(fw.address(), uint16_t(ocp.port), false) == 0)
      c->sendAll(reinterpret_cast<const uint8_t*>(paste.data()), paste.size());
    conns.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long pasting = rssKb(fw.serverPid());
  std::printf("TavikServer resident memory: 32 OCP connections each pasting 64 KiB of help lines"
              " %ld KiB (goal < 49152), peak of the whole run %ld KiB\n",
              pasting, peakKb(fw.serverPid()));
  conns.clear();

  // 32 OCP connections typing help lines, one line per TCP segment as a
  // terminal sends them, for 20 s without ever reading. The module stops
  // reading a session whose answers pile up unread, so this holds still
  // instead of growing until the write time-out.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long before = rssKb(fw.serverPid());
  std::vector<UniqueFd> typists;
  for (int i = 0; i < 32; ++i) {
    UniqueFd fd = connectNoDelay(fw.address(), uint16_t(ocp.port));
    if (fd.get() >= 0) typists.push_back(std::move(fd));
  }
  long typedLines = 0;
  long typing = 0;
  auto end = WallClock::now() + std::chrono::seconds(20);
  while (WallClock::now() < end) {
    for (const UniqueFd& fd : typists) {
      // A session that is not read from fills its socket: that line waits.
      if (::send(fd.get(), "help\r\n", 6, MSG_DONTWAIT | MSG_NOSIGNAL) == 6) ++typedLines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    typing = std::max(typing, rssKb(fw.serverPid()));
  }
  std::printf("TavikServer resident memory: 32 OCP connections typing help lines for 20 s without reading"
              " (%ld lines taken) %ld KiB at most (goal < 49152; %ld KiB before), peak of the whole run %ld KiB\n",
              typedLines, typing, before, peakKb(fw.serverPid()));
}

// The time from sending ocp/examples/card.ocp (which ends with exit) to the
// module's close, all answers read: pasted in one write, and in the same
// run line by line, one TCP segment each, as a terminal sends typed lines.
// Back-pressure must not slow a client that reads: goal, the paste no
// slower than the typed lines (ratio at most 1.1).
void ocpPaste() {
  OcpConfig ocp = defaultOcpConfig();
  ocp.enabled = 1;
  ocp.echo = 0;
  test::FirmwareOptions options;
  options.ocp = ocp;
  options.printerTimeScale = 0.001;
  test::FirmwareProcess fw(options);
  std::string error;
  if (!fw.start(&error)) return (void)std::printf("firmware did not start: %s\n", error.c_str());
  std::ifstream in(std::string(TAVIK_SOURCE_TREE) + "/ocp/examples/card.ocp", std::ios::binary);
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (script.empty()) return (void)std::printf("ocp/examples/card.ocp not found\n");
  std::vector<std::string> lines;
  for (size_t at = 0; at < script.size();) {
    size_t nl = script.find('\n', at);
    size_t next = nl == std::string::npos ? script.size() : nl + 1;
    lines.push_back(script.substr(at, next - at));
    at = next;
  }
  // Milliseconds until the module closes after the script, -1 on failure.
  auto runOnce = [&](bool paste) -> double {
    UniqueFd fd = connectNoDelay(fw.address(), uint16_t(ocp.port));
    if (fd.get() < 0) return -1;
    auto start = WallClock::now();
    std::thread writer([&] {
      if (paste) {
        (void)sendAllTo(fd.get(), script);
      } else {
        for (const std::string& line : lines) {
          if (!sendAllTo(fd.get(), line)) break;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
    char data[4096];
    while (::recv(fd.get(), data, sizeof(data), 0) > 0) {
    }
    writer.join();
    return std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  std::vector<double> pasted, typed;
  for (int i = 0; i < 5; ++i) {
    pasted.push_back(runOnce(true));
    typed.push_back(runOnce(false));
  }
  double p = median(pasted), t = median(typed);
  std::printf("OCP card.ocp: pasted in one write %.1f ms | one line per segment %.1f ms | ratio %.2f (goal <= 1.1)\n",
              p, t, t > 0 ? p / t : 0.0);
}

}  // namespace

// With no argument all three run; otherwise the named ones
// (roundtrip, spool, spoolcpu, cost, memory, ocppaste).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  if (wanted("roundtrip")) roundTrips();
  if (wanted("spool")) spoolThroughput();
  if (wanted("spoolcpu")) spoolCpu();
  if (wanted("cost")) requestCost();
  if (wanted("memory")) memory();
  if (wanted("ocppaste")) ocpPaste();
  return 0;
}
