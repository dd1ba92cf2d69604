// Device-socket messages of the simulators' protocol, read by both ends:
// the firmware's reply reader and the simulators' request reader over a
// socket pair, and the same bytes sent to the virtual printer's device
// socket, whose server and printer model act on every request it reads.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/DeviceProtocol.h"
#include "sim/printer/VirtualPrinter.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

struct Printer {
  tavik::fuzz::FuzzSysroot root;
  std::unique_ptr<tavik::sim::VirtualPrinter> printer;
  Printer() {
    tavik::sim::PrinterConfig pc;
    pc.timeScale = 0.001;
    printer = std::make_unique<tavik::sim::VirtualPrinter>(pc);
    if (!printer->start(root.root())) std::abort();
  }
  ~Printer() { printer->stop(); }
};

Printer& printer() {
  static Printer p;
  return p;
}

// Writes everything, then half-closes so the reader meets the end.
bool sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ::shutdown(fd, SHUT_WR) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik::platform;
  if (size > 65536) return 0;  // stays within a socket buffer: no writer thread needed
  Printer& p = printer();
  for (int side = 0; side < 2; ++side) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    int big = 1 << 18;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sendAll(fds[0], data, size);
    for (int i = 0; i < 64; ++i) {
      bool more;
      if (side == 0) {
        DeviceReply r;
        more = receiveDeviceReply(fds[1], &r);
        if (more && r.data.size() > kMaxDeviceMessage) __builtin_trap();
      } else {
        DeviceRequest r;
        more = receiveDeviceRequest(fds[1], &r);
        if (more && r.data.size() > kMaxDeviceMessage) __builtin_trap();
      }
      if (!more) break;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The virtual printer's device server reads the same bytes as requests and
  // answers each; the answers are read until it closes or stops answering.
  const int fd = connectUnixSocket(p.root.path("/dev/usblp0"));
  if (fd < 0) std::abort();
  timeval tv{0, 20000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (sendAll(fd, data, size)) {
    DeviceReply r;
    for (int i = 0; i < 64 && receiveDeviceReply(fd, &r); ++i) {
    }
  }
  ::close(fd);
  return 0;
}
