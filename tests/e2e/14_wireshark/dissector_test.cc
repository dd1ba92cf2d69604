// tshark captures a real session on the module's eth0 (tavikctl over plain
// TVNP, a raw "CC" command frame, a print job of "CP" frames on the spool
// port, a discovery query) and reads it back through tvnp.lua: command
// names, flags, result codes with their texts, UTF-16 texts, raw frames and
// discovery fields come out as the module sent them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::FirmwareProcess;
using test::waitFor;

constexpr int kSdkPort = 11110;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One raw command frame ("CC", the 3-byte status request) on a plain TCP
// connection; returns the reply's byte count.
ssize_t rawStatusFrame(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSdkPort);
  ::inet_aton(address.c_str(), &addr.sin_addr);
  ssize_t got = -1;
  const uint8_t frame[] = {'C', 'C', 0, 0, 11, 0, 0, 0, 0x00, 0x00, 0x00};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, frame, sizeof frame, 0) == static_cast<ssize_t>(sizeof frame)) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t reply[64];
    got = ::recv(fd, reply, sizeof reply, 0);
  }
  ::close(fd);
  return got;
}

TEST(Dissector, DecodesACapturedSession) {
  if (run("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.sh)";
  ServiceConfig service = FirmwareProcess::defaultService();
  service.net_sdk = 1;
  service.sdk_ssl = 0;  // the dissector reads plain TVNP; TLS stays TLS
  service.sdk_port = kSdkPort;
  service.net_spool = 1;
  FirmwareProcess fw(test::withService(service));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;

  const std::string pcap = fw.path("/sim/session.pcapng");
  const std::string pidFile = fw.path("/sim/tshark.pid");
  ASSERT_EQ(fw.inNamespace("tshark -q -i eth0 -w " + pcap + " >/dev/null 2>&1 & echo $! >" +
                               pidFile,
                           fw.path("/sim/tshark.out")),
            0);
  const std::string pidText = test::readFile(pidFile);
  ASSERT_FALSE(pidText.empty());
  const pid_t tshark = static_cast<pid_t>(std::stol(pidText));
  // Capturing has begun once the file holds more than its first block.
  ASSERT_TRUE(waitFor([&] { return test::readFile(pcap).size() > 200; }, 30s))
      << test::readFile(fw.path("/sim/tshark.out"));

  const std::string plain = "--plain --port " + std::to_string(kSdkPort) + " ";
  std::string out;
  EXPECT_EQ(fw.tavikctl(plain + "status", &out), 0) << out;
  fw.tavikctl(plain + "raw 4242", &out);                    // unknown command
  fw.tavikctl(plain + "raw SETLCDTEXT i:7 t:HELLO", &out);  // a UTF-16 text argument
  EXPECT_GT(rawStatusFrame(fw.address()), 8);
  // A whole card: its frame spans many TCP segments and is reassembled.
  const auto image = test::makeTestPrintImage(636, 1012);
  const std::string prn = fw.path("/sim/job.prn");
  ASSERT_TRUE(test::writeFile(prn, std::string(image.begin(), image.end())));
  EXPECT_EQ(fw.tavikctl("print " + prn, &out), 0) << out;
  EXPECT_EQ(fw.tavikctl("discover 0 --to " + fw.broadcast(), &out), 0) << out;

  ::usleep(500 * 1000);  // the last segments reach the capture
  ::kill(tshark, SIGINT);
  ASSERT_TRUE(waitFor([&] { return ::kill(tshark, 0) != 0; }, 20s));

  const std::string lua = test::buildDir() + "/tools/wireshark/tvnp.lua";
  const std::string decoded = run(
      "tshark -r " + pcap + " -X lua_script:" + lua +
      " -Y 'tvnp || tvnp_discovery' -T fields -E separator='|' -E occurrence=a"
      " -e tvnp.command_name -e tvnp.flags -e tvnp.result -e tvnp.result_text -e tvnp.arg.text"
      " -e tvnp.raw.kind -e tvnp.prn.width -e tvnp_discovery.kind -e tvnp_discovery.port"
      " -e tvnp_discovery.address");
  SCOPED_TRACE(decoded);
  std::vector<std::string> lines;
  std::istringstream in(decoded);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto has = [&](const std::vector<std::string>& parts) {
    for (const auto& line : lines) {
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  };
  // A reply: the command's name, the reply flag alone, result 0 with its text.
  EXPECT_TRUE(has({"TVCID_GETSTATUS|0x0002|0x00000000|Success|"}));
  // A request to an unknown command gets the bad-command bit and "Fail".
  EXPECT_TRUE(has({"unknown command 4242|0x0802|0xffffffff|Fail|"}));
  // A request's text argument, read back from UTF-16LE.
  EXPECT_TRUE(has({"TVCID_SETLCDTEXT|0x0001|", "|HELLO|"}));
  // Raw frames: the command, its reply, and the print image's header.
  EXPECT_TRUE(has({"|CC command frame|"}));
  EXPECT_TRUE(has({"|CC reply frame|"}));
  EXPECT_TRUE(has({"|CP print frame|636|"}));
  // Discovery: the query and the module's answer with the admin port.
  EXPECT_TRUE(has({"|query|"}));
  EXPECT_TRUE(has({"|answer|11111|" + fw.address()}));
  EXPECT_TRUE(has({"TVCID_SETLCDTEXT|0x0202|0xffffffff|Fail|"}));  // argument error
}

}  // namespace
}  // namespace tavik
