/*
 * Client for TVNP over TCP, either plain or wrapped in TLS. Requests go out as packets, and each
 * reply is read and matched to its request by sequence and command. connect opens a nonblocking
 * socket with a time-out. handshake sets up either the anonymous suite or certificate suites, and
 * checkKey then compares the module's key fingerprint with a pin or the known-modules store,
 * refusing before any request is sent. The read and send helpers serve both plain and TLS
 * connections, waiting through waitFd. A failing method returns -1 and leaves its message in
 * error_.
 */
#include "tools/client/TvnpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "config/ModuleKey.h"

namespace tavik::client {
namespace {

// The suites in which the module proves its key, at TLS 1.2 (TLS 1.3 has
// its own, all with a certificate).
constexpr const char* kCertificateSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384";

// OpenSSL's socket BIO writes with write(2), so a module that closes a TLS
// connection (a busy port, a restart) would kill the program with SIGPIPE
// at its next write. This one is the socket BIO with its writes made by
// send(2) with MSG_NOSIGNAL: the write fails with EPIPE instead.
int sendWithoutSignal(BIO* bio, const char* data, int size) {
  // Clears any retry request left from an earlier call before trying again.
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  const ssize_t n = ::send(int(BIO_get_fd(bio, nullptr)), data, size_t(size), MSG_NOSIGNAL);
  // Temporary conditions set the retry flag, so that SSL_write reports SSL_ERROR_WANT_WRITE
  // instead of a fatal error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return int(n);
}

// Built once, on the first call. It copies each of the socket BIO's other methods, so only writes
// differ. If BIO_meth_new fails, every call returns null, and handshake then reports "TLS
// session".
const BIO_METHOD* socketWithoutSignal() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, sendWithoutSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

}  // namespace

// The result is argument 0 read as a u32. If that argument is missing or shorter than 4 bytes, the
// result is 0xFFFFFFFF.
uint32_t Reply::result() const {
  uint32_t v = 0xFFFFFFFF;
  u32(0, &v);
  return v;
}

// Only the first four bytes are read, and any longer argument is accepted.
bool Reply::u32(size_t i, uint32_t* out) const {
  if (i >= args.size() || args[i].size() < 4) return false;
  *out = loadU32(args[i].data());
  return true;
}

// Argument 1 holds word A in bytes 0 to 3 and word B in bytes 4 to 7. This fails unless the reply
// is ok().
bool Reply::statusWords(uint32_t* a, uint32_t* b) const {
  if (!ok() || args.size() < 2 || args[1].size() < 8) return false;
  *a = loadU32(args[1].data());
  *b = loadU32(args[1].data() + 4);
  return true;
}

bool Reply::text(size_t i, std::string* out) const {
  if (i >= args.size()) return false;
  return decodeWireText(args[i].data(), args[i].size(), out);
}

TvnpConnection::TvnpConnection() = default;

TvnpConnection::~TvnpConnection() { close(); }

// Returns -1 so that callers can write `return fail(...)`.
int TvnpConnection::fail(const std::string& what) {
  error_ = what;
  return -1;
}

// The SSL object is freed before its context, and the socket is closed last. The BIO was set up
// with BIO_NOCLOSE, so only this code closes fd_. Every handle is reset, so a second call does
// nothing.
void TvnpConnection::close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns poll's result: above 0 when ready, 0 on time-out, below 0 on error. After an
// interruption (EINTR), the full time-out starts again.
int TvnpConnection::waitFd(short events, int timeoutMs) {
  pollfd p{fd_, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Closes first, so a reused object starts fresh. The lookup is IPv4 only, and the first address
// found is used.
int TvnpConnection::openSocket(const std::string& host, uint16_t port, int timeoutMs) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
    return fail("cannot resolve " + host);
  // The port is set after the copy because getaddrinfo was given no service.
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  addr.sin_port = htons(port);

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("socket: ") + strerror(errno));
  // The socket stays nonblocking for the whole connection, so every later read and write waits
  // through waitFd.
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      close();
      return fail(std::string("connect: ") + strerror(e));
    }
    // When the connect is still in progress (EINPROGRESS), this waits up to timeoutMs for the
    // socket to become writable. SO_ERROR then gives the outcome, such as a refused connection.
    if (waitFd(POLLOUT, timeoutMs) <= 0) {
      close();
      return fail("connect: timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close();
      return fail(std::string("connect: ") + strerror(err));
    }
  }
  // Small request packets are sent at once instead of being held back.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 0;
}

// keySeen_ is cleared so that key details from an earlier connection never carry over. When tls is
// true, the connection is anonymous and no key check is done.
int TvnpConnection::connect(const std::string& host, uint16_t port, bool tls, int timeoutMs) {
  keySeen_ = {};
  if (openSocket(host, port, timeoutMs) < 0) return -1;
  if (!tls) return 0;
  TlsCheck anonymous;
  anonymous.mode = TlsCheck::Mode::kAnonymous;
  return handshake(host, anonymous, timeoutMs);
}

// This overload always uses TLS, and check.mode chooses between the anonymous and the certificate
// handshake.
int TvnpConnection::connect(const std::string& host, uint16_t port, const TlsCheck& check,
                            int timeoutMs) {
  keySeen_ = {};
  if (openSocket(host, port, timeoutMs) < 0) return -1;
  return handshake(host, check, timeoutMs);
}

int TvnpConnection::handshake(const std::string& host, const TlsCheck& check, int timeoutMs) {
  const bool anonymous = check.mode == TlsCheck::Mode::kAnonymous;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    close();
    return fail("TLS context");
  }
  if (anonymous) {
    // The anonymous suite needs security level 0 and a protocol version
    // below TLS 1.3.
    SSL_CTX_set_security_level(ctx_, 0);
    // The anonymous suite is allowed only from TLS 1.0 up to TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx_, "ADH-AES128-SHA:@SECLEVEL=0") != 1) {
      close();
      return fail("TLS cipher ADH-AES128-SHA unavailable");
    }
  } else {
    // Only suites in which the module proves its key: a client that would
    // also take the anonymous suite could be talked down to it by anyone
    // in the middle. The chain is not verified (the certificate is the
    // module's own); the key is checked against what the user knows.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    // The handshake succeeds whatever the chain is; checkKey decides afterwards from the key's
    // fingerprint.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set_cipher_list(ctx_, kCertificateSuites) != 1) {
      close();
      return fail("TLS certificate suites unavailable");
    }
  }
  ssl_ = SSL_new(ctx_);
  // The BIO shares fd_ but does not own it, because BIO_set_fd below passes BIO_NOCLOSE.
  BIO* bio = socketWithoutSignal() != nullptr ? BIO_new(socketWithoutSignal()) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    close();
    return fail("TLS session");
  }
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
  // One deadline covers every round of the loop, so timeoutMs bounds the whole handshake, not each
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return anonymous ? 0 : checkKey(host, check);
    int e = SSL_get_error(ssl_, r);
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    // The loop retries only when OpenSSL asks for more I/O, time is left and the socket became
    // ready. Anything else falls through to the error path.
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left > 0 &&
        waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left) > 0)
      continue;
    // Both calls read the oldest queued error: the peek keeps its code for the alert test below,
    // and get turns it into text.
    unsigned long code = ERR_peek_error();
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    close();
    // A module without a certificate answers a hello without the anonymous
    // suite with a handshake-failure alert.
    if (!anonymous && ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE) {
      // This flag tells the caller that only an anonymous connection is possible.
      keySeen_.noCertificateSuite = true;
      return fail("TLS handshake failed: the module offers no certificate (an older module, or "
                  "one whose key could not be made); only an anonymous connection is possible");
    }
    return fail(std::string("TLS handshake failed ") + text);
  }
}

int TvnpConnection::checkKey(const std::string& host, const TlsCheck& check) {
  X509* cert = SSL_get0_peer_certificate(ssl_);
  keySeen_.fingerprint = cert != nullptr ? keyFingerprint(X509_get0_pubkey(cert)) : "";
  if (cert != nullptr) {
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    keySeen_.subject = subject != nullptr ? subject : "";
    OPENSSL_free(subject);
    // The subject from X509_NAME_oneline starts with a slash; for example, "/CN=m" becomes "CN=m".
    if (!keySeen_.subject.empty() && keySeen_.subject[0] == '/') keySeen_.subject.erase(0, 1);
  }
  if (keySeen_.fingerprint.empty()) {
    close();
    return fail("the module showed no usable key");
  }
  KnownModules store(check.storePath);
  keySeen_.storePath = store.path();
  // Pin mode never reads the store. A failed store lookup is fatal only in kKnownModules mode;
  // other modes go on with whatever stored now holds.
  if (check.mode != TlsCheck::Mode::kPin) {
    std::string error;
    if (store.find(host, &keySeen_.stored, &error) < 0 && check.mode == TlsCheck::Mode::kKnownModules) {
      close();
      return fail(error);
    }
  }
  // The pin counts only in pin mode; every other mode passes an empty pin.
  keySeen_.verdict = judgeKey(keySeen_.fingerprint, keySeen_.stored,
                              check.mode == TlsCheck::Mode::kPin ? check.pin : "", check.acceptNewKey,
                              check.firstKey);
  // Show mode keeps the connection whatever the verdict, and it stores nothing.
  if (check.mode == TlsCheck::Mode::kShow) return 0;
  if (!keyAccepted(keySeen_.verdict)) {
    // Closed without a word more: no close_notify, no request.
    keySeen_.refused = true;
    close();
    if (keySeen_.verdict == KeyVerdict::kNotPinned)
      return fail("the module's key " + keySeen_.fingerprint + " is not the pinned " + check.pin +
                  "; nothing was sent");
    if (keySeen_.verdict == KeyVerdict::kUnconfirmed)
      return fail("the module's key " + keySeen_.fingerprint + " (" + keySeen_.subject +
                  ") is not confirmed yet: compare it with the module's own and confirm it; "
                  "nothing was sent");
    return fail("the module's key has changed: " + host + " shows " + keySeen_.fingerprint +
                ", known as " + keySeen_.stored + " in " + keySeen_.storePath + "; nothing was sent");
  }
  // The key is stored on first use when firstKey says so, or when a new key was accepted. A store
  // failure only fills storeError, and the connection still succeeds.
  const bool storeFirst = keySeen_.verdict == KeyVerdict::kFirstUse &&
                          check.firstKey == FirstKey::kStoreAndShow;
  if (storeFirst || keySeen_.verdict == KeyVerdict::kAcceptedNew)
    store.store(host, keySeen_.fingerprint, &keySeen_.storeError);
  return 0;
}

// Sends in pieces of 64 KiB. progress is called after each 256 KiB and at the end; for example,
// 600000 bytes sent in full pieces report at 262144, 524288 and 600000.
int TvnpConnection::sendAll(const uint8_t* data, size_t size,
                            const std::function<void(size_t, size_t)>& progress) {
  if (fd_ < 0) return fail("not connected");
  size_t sent = 0;
  size_t lastReport = 0;
  while (sent < size) {
    size_t piece = std::min<size_t>(size - sent, 65536);
    ssize_t n;
    if (ssl_ != nullptr) {
      int r = SSL_write(ssl_, data + sent, int(piece));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        // Writes wait with receiveTimeoutMs_ as well; a wait that ends without the socket being
        // ready fails the send.
        if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) &&
            waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, receiveTimeoutMs_) > 0)
          continue;
        return fail("TLS write failed");
      }
      n = r;
    } else {
      // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE.
      n = ::send(fd_, data + sent, piece, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && waitFd(POLLOUT, receiveTimeoutMs_) > 0) continue;
        return fail(std::string("send: ") + strerror(errno));
      }
    }
    sent += size_t(n);
    if (progress && (sent - lastReport >= 262144 || sent == size)) {
      lastReport = sent;
      progress(sent, size);
    }
  }
  return 0;
}

// Returns bytes read, 0 at the end of the stream, -1 on error or time-out.
int TvnpConnection::readSome(uint8_t* data, size_t size, int timeoutMs) {
  // End of stream (0) covers a TLS close_notify, a TLS close without notify, a plain end of file
  // and a connection reset (ECONNRESET).
  if (fd_ < 0) return fail("not connected");
  for (;;) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, data, int(size));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        int w = waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeoutMs);
        if (w <= 0) return fail("timed out waiting for the module");
        continue;
      }
      // An SSL_ERROR_SYSCALL with an empty error queue means the peer closed the socket without a
      // close_notify.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without notify
      return fail("TLS read failed");
    }
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return int(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (waitFd(POLLIN, timeoutMs) <= 0) return fail("timed out waiting for the module");
      continue;
    }
    if (errno == ECONNRESET) return 0;
    return fail(std::string("recv: ") + strerror(errno));
  }
}

// Retries until size bytes have arrived. An end of stream before that is an error, not a short
// read.
int TvnpConnection::readExact(uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    int n = readSome(data + got, size - got, receiveTimeoutMs_);
    if (n < 0) return -1;
    if (n == 0) return fail("connection closed by the module");
    got += size_t(n);
  }
  return 0;
}

// Reads the header, then one 4-byte length per argument, then the arguments themselves.
int TvnpConnection::readReply(Reply* reply) {
  uint8_t head[tvnp::kHeaderSize];
  if (readExact(head, sizeof head) < 0) return -1;
  tvnp::Header h;
  if (!tvnp::parseHeader(head, sizeof head, &h)) return fail("reply is not a TVNP packet");
  // Replies carry 1 to 4 arguments; allow some room but never trust a
  // count that would make us allocate without bound.
  if (h.count > tvnp::kMaxRequestArgs) return fail("reply with too many arguments");
  // The count was bounded just above, so this buffer is bounded too.
  std::vector<uint8_t> lengths(4 * h.count);
  if (!lengths.empty() && readExact(lengths.data(), lengths.size()) < 0) return -1;
  // The sum is 64-bit so that up to kMaxRequestArgs lengths of 2^32 cannot wrap, and it is checked
  // before any argument buffer is allocated.
  uint64_t total = tvnp::kHeaderSize + lengths.size();
  std::vector<uint32_t> lens(h.count);
  for (uint32_t i = 0; i < h.count; ++i) {
    lens[i] = loadU32(lengths.data() + 4 * i);
    total += lens[i];
  }
  if (total > tvnp::kMaxPacketSize) return fail("reply larger than a packet may be");
  // The reply is built aside, and *reply is replaced only after every argument has been read.
  Reply r;
  r.header = h;
  for (uint32_t len : lens) {
    std::vector<uint8_t> a(len);
    if (len > 0 && readExact(a.data(), len) < 0) return -1;
    r.args.push_back(std::move(a));
  }
  *reply = std::move(r);
  return 0;
}

// Each call takes the next sequence number and then increments it.
int TvnpConnection::request(uint16_t command, const std::vector<std::vector<uint8_t>>& args,
                            Reply* reply) {
  return request(command, args, reply, nextSequence_++);
}

int TvnpConnection::request(uint16_t command, const std::vector<std::vector<uint8_t>>& args,
                            Reply* reply, uint32_t sequence) {
  tvnp::Header h;
  h.sequence = sequence;
  h.command = command;
  h.flags = tvnp::kFlagRequest;
  std::vector<uint8_t> packet = tvnp::buildPacket(h, args);
  if (packet.empty()) return fail("request larger than a packet may be");
  if (sendAll(packet) < 0) return -1;
  if (readReply(reply) < 0) return -1;
  // A reply to another request is an error, even though *reply already holds it.
  if (reply->header.sequence != sequence || reply->header.command != command)
    return fail("reply does not match the request");
  return 0;
}

// The length in a raw header counts the header itself, so the answer's size is len minus
// kRawHeaderSize. The bound on len also bounds the allocation.
int TvnpConnection::rawCommand(const std::vector<uint8_t>& command, std::vector<uint8_t>* answer) {
  std::vector<uint8_t> frame = tvnp::buildRawFrame('C', 'C', 0, 0, command.data(), command.size());
  if (frame.empty()) return fail("command too long");
  if (sendAll(frame) < 0) return -1;
  uint8_t head[tvnp::kRawHeaderSize];
  if (readExact(head, sizeof head) < 0) return -1;
  uint32_t len = 0;
  if (!tvnp::rawHeaderValid(head, 'C', 'C', &len) || len > tvnp::kRawHeaderSize + tvnp::kMaxRawAnswer)
    return fail("malformed raw command answer");
  answer->assign(len - tvnp::kRawHeaderSize, 0);
  if (!answer->empty() && readExact(answer->data(), answer->size()) < 0) return -1;
  return 0;
}

// A half close: after an optional close_notify, only the write side is shut, so waitClosed can
// still read.
void TvnpConnection::finishSending(bool closeNotify) {
  if (fd_ < 0) return;
  if (ssl_ != nullptr && closeNotify) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
}

// Drains the connection until the module closes it or the time runs out, counting any extra bytes
// received. Returns true when the module closed the connection and false on time-out.
bool TvnpConnection::waitClosed(int timeoutMs, size_t* extra) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buf[4096];
  size_t count = 0;
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) break;
    int n = readSome(buf, sizeof buf, left);
    if (n == 0) {
      if (extra) *extra = count;
      return true;
    }
    if (n < 0) {
      // A reset or failed read also means the module dropped us, unless
      // it was our own time-out.
      if (error_.find("timed out") == std::string::npos) {
        if (extra) *extra = count;
        return true;
      }
      break;
    }
    count += size_t(n);
  }
  if (extra) *extra = count;
  return false;
}

}  // namespace tavik::client
