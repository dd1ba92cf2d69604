// The PC-side client against a TLS peer that goes away: the module closes
// a TLS connection when its port is busy or it restarts, and the client
// must report that as an error, not die of SIGPIPE at its next write.
#include "tools/client/TvnpClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "protocol/TvnpCommands.h"

namespace tavik::client {
namespace {

// Accepts one connection on 127.0.0.1, completes a TLS handshake with the
// module's anonymous suite, then closes the socket at once.
class ClosingTlsPeer {
 public:
  ClosingTlsPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~ClosingTlsPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void serveOne() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ADH-AES128-SHA:@SECLEVEL=0");
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(TvnpClient, APeerThatClosesATlsConnectionGivesAnErrorNotSigpipe) {
  ClosingTlsPeer peer;
  ASSERT_NE(peer.port(), 0);
  TvnpConnection c;
  ASSERT_EQ(c.connect("127.0.0.1", peer.port(), true), 0) << c.error();
  // Writes after the peer has gone: the first may still be taken by the
  // socket, a later one meets EPIPE.
  const std::vector<uint8_t> big(256 * 1024, 0x55);
  int failed = 0;
  for (int i = 0; i < 20 && failed == 0; ++i) {
    Reply r;
    failed = c.request(tvcid::kGetStatus, {big}, &r);
  }
  EXPECT_NE(failed, 0);
  EXPECT_FALSE(c.error().empty());
}

}  // namespace
}  // namespace tavik::client
