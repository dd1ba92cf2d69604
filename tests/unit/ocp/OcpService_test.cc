// The service: settings applied at start, sessions over real loopback
// sockets, the idle time-out, stop.
#include "ocp/OcpService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/unit/ocp/OcpFixture.h"

namespace tavik::test {
namespace {

using Service = OcpFixture;

// Connects to the loopback port; -1 on failure.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything until the peer closes or `limitMs` of silence; *closed tells.
std::string drain(int fd, int limitMs, bool* closed) {
  std::string got;
  char buffer[4096];
  *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) return got;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buffer, size_t(n));
  }
}

TEST_F(Service, StartsWithItsSettingsServesAndStops) {
  ocp.port = 0;  // any free port
  ocp.timeout = 1000;
  startModule();
  OcpService service;
  ASSERT_EQ(service.start(*port_, *logger_, *config_), 0);
  EXPECT_TRUE(service.isRunning());
  EXPECT_EQ(service.sessionTimeout(), 1);
  EXPECT_EQ(service.start(*port_, *logger_, *config_), -1);  // already running

  int fd = dial(service.listenPort());
  ASSERT_GE(fd, 0);
  bool closed = false;
  // Greeting, then silence: the idle time-out ends the session without a word.
  EXPECT_EQ(drain(fd, 5000, &closed), "Welcome to OCP(Open Card Print) Server [Ver. 0.2]\r\nOCP> ");
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(waitFor([&] { return logText().find("OCP_CLOSED") != std::string::npos; }));

  fd = dial(service.listenPort());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "OpenDevice\r\n", 12), 12);
  EXPECT_TRUE(waitFor([&] { return port_->owner() != 0; }));
  service.stop();
  EXPECT_FALSE(service.isRunning());
  // Stopping ended the session, which released the printer.
  EXPECT_EQ(port_->owner(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tavik::test
