// Device-socket messages of the simulators' protocol, read by both ends:
// the firmware's reply reader and the simulators' request reader over a
// socket pair, and the requests read sent to the virtual printer's device
// socket, whose server and printer model act on each.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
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

// The requests read from the input, written again with every poll's wait
// cut to at most 5 ms: the virtual printer then answers each at once, and
// its thread for this connection has ended before the next input.
std::vector<uint8_t> forThePrinter(const std::vector<tavik::platform::DeviceRequest>& requests) {
  using namespace tavik::platform;
  std::vector<uint8_t> out;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  int big = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  for (DeviceRequest r : requests) {
    if (r.op == static_cast<uint32_t>(DeviceOp::kPoll)) {
      // The server reads the wait from the first four bytes, missing ones as 0.
      if (r.data.size() < 4) r.data.resize(4, 0);
      const int32_t wait = static_cast<int32_t>(tavik::loadU32(r.data.data()));
      if (wait < 0 || wait > 5) tavik::storeU32(r.data.data(), 5);
    }
    if (!sendDeviceRequest(fds[0], r)) break;
  }
  ::shutdown(fds[0], SHUT_WR);
  uint8_t buffer[4096];
  for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;)
    out.insert(out.end(), buffer, buffer + n);
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik::platform;
  if (size > 65536) return 0;  // stays within a socket buffer: no writer thread needed
  Printer& p = printer();
  std::vector<DeviceRequest> requests;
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
        if (more) requests.push_back(std::move(r));
      }
      if (!more) break;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The virtual printer's device server acts on the same requests and
  // answers each; the connection is read until the server closes it, so
  // nothing of this input is still running when the next one starts.
  const std::vector<uint8_t> bytes = forThePrinter(requests);
  const int fd = connectUnixSocket(p.root.path("/dev/usblp0"));
  if (fd < 0) std::abort();
  timeval tv{2, 0};  // a server that stops answering is left behind after 2 s
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (sendAll(fd, bytes.data(), bytes.size())) {
    DeviceReply r;
    while (receiveDeviceReply(fd, &r)) {
    }
  }
  ::close(fd);
  return 0;
}
