// What a module says reaches cupsd only as text inside the backend's own
// lines: a module (or whatever answers in its place) that names its
// printer "TC\nATTR: ..." must not add a line of its own, which cupsd
// would act on. A fake module on loopback answers the printer's
// identification with such a name and refuses to open it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "tools/cups/CardJob.h"

namespace tavik::cups {
namespace {

bool readAll(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Serves one connection: the printer's identification answers `name`;
// every other request is refused with an execution error.
class FakeModule {
 public:
  explicit FakeModule(std::string name) : name_(std::move(name)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeModule() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    for (;;) {
      uint8_t head[tvnp::kHeaderSize];
      tvnp::Header h;
      if (!readAll(fd, head, sizeof head) || !tvnp::parseHeader(head, sizeof head, &h) || h.count > 16) break;
      std::vector<uint8_t> lengths(4 * h.count);
      if (!lengths.empty() && !readAll(fd, lengths.data(), lengths.size())) break;
      // The arguments are not looked at: read past them.
      bool whole = true;
      for (uint32_t i = 0; i < h.count && whole; ++i) {
        uint8_t skipped[256];
        for (uint32_t left = loadU32(lengths.data() + 4 * i); left > 0 && whole;) {
          const uint32_t piece = left < sizeof skipped ? left : uint32_t(sizeof skipped);
          whole = readAll(fd, skipped, piece);
          left -= piece;
        }
      }
      if (!whole) break;
      tvnp::Header reply = h;
      std::vector<std::vector<uint8_t>> args;
      if (h.command == tvcid::kRawGetData) {
        reply.flags = tvnp::kFlagReply;
        std::vector<uint8_t> text(name_.begin(), name_.end());
        text.push_back(0);
        args = {tvnp::encodeU32(0), text};
      } else {
        reply.flags = tvnp::kFlagReply | tvnp::kFlagExecution;
        args = {tvnp::encodeU32(0x80000001)};
      }
      const std::vector<uint8_t> packet = tvnp::buildPacket(reply, args);
      if (::write(fd, packet.data(), packet.size()) != ssize_t(packet.size())) break;
    }
    ::close(fd);
  }

  std::string name_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(CardJob, APrinterNameAddsNoLineOfItsOwnToTheMessages) {
  FakeModule module("TC-D200\nATTR: marker-levels=0\r\nSTATE: +media-empty-error");
  ASSERT_NE(module.port(), 0);
  DeviceUri uri;
  std::string error;
  ASSERT_TRUE(parseDeviceUri("tavik://127.0.0.1:" + std::to_string(module.port()) + "?tls=off", &uri,
                             &error))
      << error;
  char* text = nullptr;
  size_t size = 0;
  std::FILE* messages = ::open_memstream(&text, &size);
  ASSERT_NE(messages, nullptr);
  int noCards[2];
  ASSERT_EQ(::pipe(noCards), 0);
  ::close(noCards[1]);
  PrnReader reader(noCards[0]);
  CardJob job(uri, JobSettings{}, messages, nullptr);
  JobProgress progress("", "Card", "1");
  EXPECT_EQ(job.run(reader, &progress), kBackendFailed);
  std::fclose(messages);
  ::close(noCards[0]);
  const std::string said(text, size);
  std::free(text);

  // The refusal names the printer, on its one line.
  EXPECT_NE(said.find("printer \"TC-D200 ATTR: marker-levels=0  STATE: +media-empty-error\""),
            std::string::npos)
      << said;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("ATTR: marker", 0), 0u) << said;
    EXPECT_NE(line.rfind("STATE: +media-empty", 0), 0u) << said;
  }
}

}  // namespace
}  // namespace tavik::cups
