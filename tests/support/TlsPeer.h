// A TLS server standing in for a module's TLS port in the PC tools' tests:
// with a key (the certificate suites, as a module that made its key) or
// without (the anonymous suite alone, as a module whose key could not be
// made). It listens on one port of one or more loopback addresses (two
// modules at two addresses of this PC, or one module reached at both), serves
// connections one after the other and records, per connection, the
// address it was reached at and the application bytes that reached it.
// Header-only; needs OpenSSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tavik::test {

class TlsPeer {
 public:
  struct Served {
    std::string address;  // where the client reached the peer
    long bytes = 0;       // application bytes after the handshake
  };

  // `port` 0: one the system picks.
  explicit TlsPeer(const std::string& keyPem,
                   const std::vector<std::string>& addresses = {"127.0.0.1"}, uint16_t port = 0)
      : port_(port) {
    // A refused client goes away at once; the peer's writes then fail
    // instead of ending the test program.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_num_tickets(ctx_, 0);  // as the module
    SSL_CTX_set_security_level(ctx_, 0);
    if (keyPem.empty()) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, "ADH-AES128-SHA:@SECLEVEL=0");
      SSL_CTX_set_dh_auto(ctx_, 1);
    } else {
      BIO* in = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
      X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
      SSL_CTX_use_cert_and_key(ctx_, cert, key, nullptr, 1);
      EVP_PKEY_free(key);
      X509_free(cert);
      BIO_free(in);
    }
    // The first address picks the port; the others listen on the same.
    for (const std::string& address : addresses) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      ::inet_aton(address.c_str(), &a.sin_addr);
      socklen_t size = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        ::close(fd);
        port_ = 0;
        return;
      }
      port_ = ntohs(a.sin_port);
      listening_.push_back(fd);
    }
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsPeer() {
    if (thread_.joinable()) {
      ::close(stop_[1]);
      thread_.join();
      ::close(stop_[0]);
    }
    for (int fd : listening_) ::close(fd);
    SSL_CTX_free(ctx_);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // 0 when the peer could not listen on every address.
  uint16_t port() const { return port_; }
  // Connections ended so far, and the application bytes of the last one.
  int served() const { return served_.load(); }
  long lastBytes() const { return lastBytes_.load(); }
  bool waitServed(int n) const {
    return waitFor([&] { return served() >= n; });
  }
  std::vector<Served> connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

 private:
  void serve() {
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
    for (int fd : listening_) fds.push_back({fd, POLLIN, 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) serveOne(fds[i].fd);
    }
  }

  void serveOne(int listening) {
    const int fd = ::accept(listening, nullptr, nullptr);
    if (fd < 0) return;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    char address[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    long bytes = 0;
    if (SSL_accept(ssl) == 1) {
      char data[4096];
      int n;
      while ((n = SSL_read(ssl, data, sizeof data)) > 0) bytes += n;
    }
    SSL_free(ssl);
    ::close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back({address, bytes});
    }
    lastBytes_ = bytes;
    ++served_;
  }

  SSL_CTX* ctx_ = nullptr;
  std::vector<int> listening_;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> served_{0};
  std::atomic<long> lastBytes_{-1};
  mutable std::mutex mutex_;
  std::vector<Served> connections_;  // guarded by mutex_
};

}  // namespace tavik::test
