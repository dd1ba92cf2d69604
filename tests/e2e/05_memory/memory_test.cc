// Memory that clients make the module hold: a request's declared size alone
// commits nothing, and large requests give their memory back when their
// connections end. Read from TavikServer's resident set.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using client::Reply;
using client::TvnpConnection;

constexpr long kMiB = 1024;  // in KiB
constexpr uint32_t kDeclared = 6000000;

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Under an emulator the resident set is the emulator's (its translated code
// and its own heap), not what the module would hold.
#define SKIP_RESIDENT_SET_UNDER_EMULATION()                                                   \
  if (firmwareEmulated())                                                                     \
  GTEST_SKIP() << "the firmware runs under an emulator: its resident memory is the "         \
                  "emulator's, not the module's"

// The firmware with the SDK port in plain TCP, settled after its start.
struct Module {
  Module() : fw(withService([] {
      ServiceConfig s = FirmwareProcess::defaultService();
      s.sdk_ssl = 0;
      return s;
    }())) {}
  bool start(std::string* error) {
    if (!fw.start(error)) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle = rssKb(fw.serverPid());
    return idle > 0;
  }
  FirmwareProcess fw;
  long idle = -1;
};

// The image codecs bring a hundred libraries (GDAL among them) worth tens of
// MiB of resident memory; a module that never draws an image never loads
// them, even with the OCP shell, which can draw images, running.
TEST(Memory, ImageCodecsAreNotLoadedUntilAnImageIsDrawn) {
  Module m;
  std::string error;
  ASSERT_TRUE(m.start(&error)) << error;
  std::ifstream maps("/proc/" + std::to_string(m.fw.serverPid()) + "/maps");
  std::string line;
  int mapped = 0;
  bool any = false;
  while (std::getline(maps, line)) {
    any = true;
    if (line.find("libopencv_imgcodecs") != std::string::npos ||
        line.find("libgdal") != std::string::npos)
      ++mapped;
  }
  ASSERT_TRUE(any);
  EXPECT_EQ(mapped, 0);
}

TEST(Memory, HeadersDeclaringSixMegabytesCommitNoMemory) {
  SKIP_RESIDENT_SET_UNDER_EMULATION();
  Module m;
  std::string error;
  ASSERT_TRUE(m.start(&error)) << error;
  // The header of a request with one argument of 6,000,000 bytes, and 100 of them.
  std::vector<uint8_t> head(20 + 100, 0x33);
  tvnp::Header h;
  h.sequence = 1;
  h.command = tvcid::kGetStatus;
  h.flags = tvnp::kFlagRequest;
  h.count = 1;
  tvnp::writeHeader(h, head.data());
  storeU32(head.data() + 16, kDeclared);
  const int kConnections = 16;
  std::vector<std::unique_ptr<TvnpConnection>> held;
  for (int i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<TvnpConnection>();
    ASSERT_EQ(c->connect(m.fw.address(), 11110, false), 0) << c->error();
    ASSERT_EQ(c->sendAll(head), 0);
    held.push_back(std::move(c));
  }
  // No reply is due (the bodies are missing); give the module time to read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long holding = rssKb(m.fw.serverPid());
  // Committing the declared sizes would take about 90 MiB here.
  EXPECT_LT(holding - m.idle, 8 * kMiB) << "idle " << m.idle << " KiB, holding " << holding << " KiB";
}

TEST(Memory, LargeRequestsGiveTheirMemoryBackWhenTheirConnectionsEnd) {
  SKIP_RESIDENT_SET_UNDER_EMULATION();
  Module m;
  std::string error;
  ASSERT_TRUE(m.start(&error)) << error;
  std::vector<uint8_t> body(kDeclared, 0x44);
  // Two waves: memory that the first wave's blocks leave behind in the
  // allocator's settings shows in the second.
  const int kWaves = 2, kConnections = 4;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> clients;
    std::vector<int> flags(kConnections, -1);
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back([&, i] {
        TvnpConnection c;
        if (c.connect(m.fw.address(), 11110, false) != 0) return;
        Reply r;
        // An unknown command: the whole packet is taken, then answered.
        if (c.request(5, {body}, &r) == 0) flags[size_t(i)] = r.header.flags;
      });
    }
    for (auto& t : clients) t.join();
    for (int f : flags) EXPECT_EQ(f, 0x0802) << "wave " << wave;
  }
  long after = -1;
  bool back = waitFor([&] {
    after = rssKb(m.fw.serverPid());
    return after - m.idle < 2 * kMiB;
  }, std::chrono::seconds(10));
  EXPECT_TRUE(back) << "idle " << m.idle << " KiB, after " << after << " KiB";
}

// OCP users who type lines (one TCP segment each, as a terminal sends them)
// and never read the answers: the module stops reading a session whose
// unsent answers pile up, so it holds a bounded amount per session instead
// of growing until the write time-out ends it. A session that then reads
// gets the answers that waited and is served again.
TEST(Memory, SessionsThatTypeAndNeverReadAreNotReadFromWithoutBound) {
  SKIP_RESIDENT_SET_UNDER_EMULATION();
  ServiceConfig s = FirmwareProcess::defaultService();
  FirmwareOptions options = withService(s);
  OcpConfig ocp = defaultOcpConfig();
  ocp.enabled = 1;
  ocp.echo = 0;
  options.ocp = ocp;
  FirmwareProcess fw(options);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = rssKb(fw.serverPid());
  const int kSessions = 8;
  std::vector<std::unique_ptr<TvnpConnection>> typists;  // bytes as they are
  for (int i = 0; i < kSessions; ++i) {
    auto c = std::make_unique<TvnpConnection>();
    ASSERT_EQ(c->connect(fw.address(), uint16_t(ocp.port), false), 0) << c->error();
    typists.push_back(std::move(c));
  }
  // Each session's socket fills once the module stops reading it: the
  // typing is done by threads, each ending at the deadline.
  std::atomic<long> lines{0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::vector<std::thread> typing;
  for (auto& c : typists) {
    typing.emplace_back([&, conn = c.get()] {
      int fd = conn->fd();
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      while (std::chrono::steady_clock::now() < end) {
        if (::send(fd, "help\r\n", 6, MSG_DONTWAIT | MSG_NOSIGNAL) == 6) ++lines;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  long most = 0;
  while (std::chrono::steady_clock::now() < end) {
    most = std::max(most, rssKb(fw.serverPid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : typing) t.join();
  most = std::max(most, rssKb(fw.serverPid()));
  // Without the bound each session held every answer: tens of MiB here.
  EXPECT_LT(most - idle, 8 * kMiB) << "idle " << idle << " KiB, at most " << most << " KiB, " << lines
                                   << " lines typed";
  // A session that reads again gets what waited, and its next line answered.
  int fd = typists[0]->fd();
  auto readFor = [fd](int ms) {
    std::string got;
    char data[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) == 1) {
      ssize_t n = ::recv(fd, data, sizeof(data), 0);
      if (n <= 0) break;
      got.append(data, size_t(n));
    }
    return got;
  };
  EXPECT_FALSE(readFor(500).empty());
  const std::string probe = "IsOpenDevice\r\n";
  ASSERT_EQ(::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL), ssize_t(probe.size()));
  const std::string kNotOpen = "NO\r\n00000000 - Success\r\n";
  std::string answer;
  for (int i = 0; i < 20 && answer.find(kNotOpen) == std::string::npos; ++i) answer += readFor(250);
  EXPECT_NE(answer.find(kNotOpen), std::string::npos) << answer.substr(0, 400);
}

}  // namespace
}  // namespace tavik::test
