// The TLS channel with real handshakes: an in-process OpenSSL client that
// offers the anonymous suite at TLS 1.0 and at TLS 1.2, one that offers only
// certificate suites, a plain client, and the openssl command-line client.
// Then a channel that also has the module's certificate: the anonymous
// clients see what they saw before, certificate clients get it at TLS 1.2
// and 1.3, and a key that cannot be used leaves the anonymous suite alone.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/ModuleKey.h"
#include "framework/SP_Buffer.h"
#include "framework/SP_OpensslChannel.h"
#include "framework/SP_OutMessage.h"
#include "framework/SP_Server.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/framework/FrameworkTestUtil.h"
#include "tests/unit/framework/TestHandlers.h"

namespace {

using fwtest::Behaviour;
using fwtest::LogCapture;
using fwtest::TestServer;

// setUp returns 0 on success. The factory is then handed to the server, which makes channels from
// it for each connection.
void useTls(SP_Server* server) {
  SP_OpensslChannelFactory* factory = new SP_OpensslChannelFactory();
  EXPECT_EQ(0, factory->setUp());
  server->setChannelFactory(factory);
}

Behaviour greeting(const std::string& text) {
  Behaviour behaviour;
  behaviour.greeting = text;
  return behaviour;
}

// A blocking TLS client over a loopback socket.
class TlsClient {
 public:
  TlsClient(int port, int version, const char* ciphers) : TlsClient(port, version, version, ciphers) {}
  // fd_ is set before the context is built. If the connection failed, the SSL object gets no
  // socket and handshake() returns false. Security level 0 is needed for OpenSSL to offer
  // anonymous suites and TLS 1.0, and without a trusted certificate peer verification is turned
  // off.
  TlsClient(int port, int minVersion, int maxVersion, const char* ciphers) : fd_(fwtest::connectTo(port)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, minVersion);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, ciphers);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (fd_ >= 0) SSL_set_fd(ssl_, fd_);
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshake() { return fd_ >= 0 && SSL_connect(ssl_) == 1; }
  bool write(const std::string& data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // Reads until at least `want` bytes have arrived or SSL_read reports close or error, then
  // returns whatever was collected. Asking for more than the reply is expected makes the call wait
  // for the server's end.
  std::string read(size_t want) {
    std::string got;
    char data[16384];
    while (got.size() < want) {
      int n = SSL_read(ssl_, data, sizeof(data));
      if (n <= 0) break;
      got.append(data, static_cast<size_t>(n));
    }
    return got;
  }
  // Sends close_notify: the client will send nothing more but still reads.
  void shutdownSending() { SSL_shutdown(ssl_); }
  std::string cipher() const { return SSL_get_cipher(ssl_); }
  // The fingerprint of the server's key, "" without a certificate.
  std::string serverKey() const {
    // The certificate is borrowed (get0) and is not freed here.
    X509* cert = SSL_get0_peer_certificate(ssl_);
    return cert != nullptr ? tavik::keyFingerprint(X509_get0_pubkey(cert)) : "";
  }
  int version() const { return SSL_version(ssl_); }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

struct VersionCase {
  int version;
  const char* name;
};

// Lets googletest print the parameter by its name in failure messages.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class TlsVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(TlsVersionTest, HandshakeEchoAndLogLines) {
  LogCapture logs;
  TestServer ts(greeting("hello\r\n"), useTls);
  ASSERT_TRUE(ts.ready());
  TlsClient client(ts.port(), GetParam().version, "ADH-AES128-SHA");
  ASSERT_TRUE(client.handshake()) << logs.dump();
  EXPECT_EQ(GetParam().version, client.version());
  EXPECT_EQ("ADH-AES128-SHA", client.cipher());
  EXPECT_EQ("hello\r\n", client.read(7));
  ASSERT_TRUE(client.write("ping"));
  EXPECT_EQ("ping", client.read(4));
  // A request larger than one TLS record (and than one 4096-byte read).
  std::string big(40000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client.write(big));
  EXPECT_EQ(big, client.read(big.size()));
  EXPECT_TRUE(logs.contains("SSL connection using ADH-AES128-SHA"));
  EXPECT_EQ(LOG_NOTICE, logs.priorityOf("SSL connection using"));
  EXPECT_EQ(LOG_WARNING, logs.priorityOf("Client does not have certificate"));
}

// The third argument names the instances "tls1" and "tls1_2" instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionCase{TLS1_VERSION, "tls1"}, VersionCase{TLS1_2_VERSION, "tls1_2"}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST(TlsTest, ClientWithOnlyCertificateSuitesFailsWithoutOutput) {
  LogCapture logs;
  TestServer ts(greeting("hello\r\n"), useTls);
  ASSERT_TRUE(ts.ready());
  // Without a certificate, the server has no key for these suites, so the handshake fails.
  TlsClient client(ts.port(), TLS1_2_VERSION, "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_FALSE(client.handshake());
  ASSERT_TRUE(ts.recorder().waitCount("close", 1));
  // The session is created, gets its id and peer, then closes with no "handle" event. The handler
  // never sees data when the handshake fails.
  EXPECT_EQ((std::vector<std::string>{"created", "start", "id:1024.0", "peer:127.0.0.1", "close"}), ts.recorder().events());
  EXPECT_TRUE(logs.waitFor("SSL_accept fail, "));
  EXPECT_EQ(LOG_EMERG, logs.priorityOf("SSL_accept fail, "));
  EXPECT_FALSE(logs.contains("SSL connection using"));
}

TEST(TlsTest, PlainClientFailsTheHandshakeAndGetsNoReply) {
  LogCapture logs;
  TestServer ts(greeting("hello\r\n"), useTls);
  ASSERT_TRUE(ts.ready());
  int fd = fwtest::connectTo(ts.port());
  ASSERT_GE(fd, 0);
  // Plain text where a ClientHello is expected fails the handshake. The greeting, sent only after
  // a handshake, never arrives, and the text never reaches the handler.
  ASSERT_TRUE(fwtest::sendAll(fd, "GET / HTTP/1.0\r\n\r\n"));
  bool closed = false;
  std::string got = fwtest::readToEnd(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(std::string::npos, got.find("hello"));
  ASSERT_TRUE(ts.recorder().waitCount("close", 1));
  EXPECT_EQ(0, ts.recorder().count("handle:GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(logs.waitFor("SSL_accept fail, "));
}

TEST(TlsTest, RefusedConnectionIsClosedWithoutHandshake) {
  LogCapture logs;
  TestServer ts(greeting("hello\r\n"), [](SP_Server* s) {
    useTls(s);
    // With a limit of one session, the second connection is closed before its handshake, and the
    // busy log line shows the count it would have reached.
    s->setConnectionLimit(1);
  });
  ASSERT_TRUE(ts.ready());
  TlsClient first(ts.port(), TLS1_2_VERSION, "ADH-AES128-SHA");
  ASSERT_TRUE(first.handshake());
  TlsClient second(ts.port(), TLS1_2_VERSION, "ADH-AES128-SHA");
  EXPECT_FALSE(second.handshake());
  ASSERT_TRUE(ts.recorder().waitCount("close", 1));
  // The first session's start follows its handshake on the server side.
  ASSERT_TRUE(ts.recorder().waitCount("start", 1));
  EXPECT_TRUE(logs.contains("System busy, session.count 2 [1]"));
  EXPECT_TRUE(logs.waitFor("SSL connection using"));
  EXPECT_EQ(1, ts.recorder().count("start"));
  EXPECT_EQ(1, logs.count("SSL connection using"));
}

TEST(TlsTest, SilentClientDoesNotHoldAWorkerBeyondTheTimeout) {
  LogCapture logs;
  TestServer ts(greeting("hello\r\n"), [](SP_Server* s) {
    useTls(s);
    // With a one-second session timeout, a client that never sends its ClientHello ends as a
    // failed accept. The 30-second wait only bounds the test.
    s->setSessionTimeout(1);
  });
  ASSERT_TRUE(ts.ready());
  int fd = fwtest::connectTo(ts.port());  // never says a word
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ts.recorder().waitCount("close", 1, std::chrono::seconds(30)));
  EXPECT_TRUE(logs.contains("SSL_accept fail, "));
  ::close(fd);
}

// close_notify ends what the client sends, not what it reads: the request
// sent before it is answered, then the session ends normally.
TEST(TlsTest, CloseNotifyStillGetsTheLastReply) {
  LogCapture logs;
  TestServer ts(greeting("hello\r\n"), useTls);
  ASSERT_TRUE(ts.ready());
  TlsClient client(ts.port(), TLS1_2_VERSION, "ADH-AES128-SHA");
  ASSERT_TRUE(client.handshake()) << logs.dump();
  EXPECT_EQ("hello\r\n", client.read(7));
  ASSERT_TRUE(client.write("ping"));
  client.shutdownSending();
  // Asking for 5 bytes makes read wait past "ping" until the session ends, so it also shows
  // nothing follows the reply.
  EXPECT_EQ("ping", client.read(5));  // the reply, then the end
  ASSERT_TRUE(ts.recorder().waitCount("close", 1));
  EXPECT_EQ(0, ts.recorder().count("error"));
  EXPECT_TRUE(logs.waitFor("session(1024.0) normal exit")) << logs.dump();
  EXPECT_FALSE(logs.contains("SSL_read fail")) << logs.dump();
}

TEST(TlsTest, OpensslCommandLineClientAtTls10) {
  LogCapture logs;
  Behaviour behaviour = greeting("hello\r\n");
  behaviour.onHandle = [](const std::string& text, SP_HandlerOutput* output) {
    output->replyMessage()->content()->append(("echo:" + text).c_str(), 0);
    return 1;  // ends the session so the client exits
  };
  TestServer ts(behaviour, useTls);
  ASSERT_TRUE(ts.ready());
  // -ign_eof keeps s_client running after its input ends, so it waits for the echo. "@SECLEVEL=0"
  // lets it offer the anonymous suite, and timeout bounds the run if the session never ends.
  std::string command = "echo ping | timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(ts.port()) +
                        " -tls1 -cipher 'ADH-AES128-SHA:@SECLEVEL=0' -ign_eof 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char data[4096];
  size_t n;
  while ((n = std::fread(data, 1, sizeof(data), pipe)) > 0) out.append(data, n);
  ::pclose(pipe);
  EXPECT_NE(std::string::npos, out.find("Cipher is ADH-AES128-SHA")) << out;
  EXPECT_NE(std::string::npos, out.find("Protocol  : TLSv1\n")) << out;
  EXPECT_NE(std::string::npos, out.find("echo:ping")) << out;
  EXPECT_TRUE(logs.waitFor("Client does not have certificate"));
}

// ---- with the module's certificate ----

const std::string& moduleKey() {
  // The key pair and certificate are made once and shared by every test below. The PEM holds the
  // key first, then the certificate, which the mismatched-key test relies on when it splits at the
  // certificate marker.
  static const std::string pem = [] {
    std::string why;
    return tavik::makeModuleKey("00:1B:2C:3D:4E:5F", &why);
  }();
  return pem;
}

std::string fingerprintOf(const std::string& pem) {
  tavik::ModuleKeyInfo info;
  std::string why;
  // Gives "" when checkModuleKey rejects the PEM, which also matches what serverKey() returns
  // without a certificate.
  return tavik::checkModuleKey(pem, &info, &why) ? info.fingerprint : "";
}

void useTlsWithCertificate(SP_Server* server) {
  SP_OpensslChannelFactory* factory = new SP_OpensslChannelFactory();
  EXPECT_EQ(0, factory->setUp());
  // setCertificate returns 0 when the key and certificate are usable.
  EXPECT_EQ(0, factory->setCertificate(moduleKey().data(), moduleKey().size()));
  server->setChannelFactory(factory);
}

struct ClientCase {
  const char* what;
  int minVersion, maxVersion;
  const char* ciphers;
  int version;         // negotiated
  const char* cipher;  // negotiated
  bool certificate;    // the server showed its certificate
};

const ClientCase kClientCases[] = {
    {"anonymous TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ADH-AES128-SHA", TLS1_VERSION, "ADH-AES128-SHA", false},
    {"anonymous TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, "ADH-AES128-SHA", TLS1_2_VERSION, "ADH-AES128-SHA",
     false},
    // A client that could speak TLS 1.3 but offers the anonymous suite is
    // held where it was before (TLS 1.2, no certificate).
    {"anonymous, TLS 1.3 possible", TLS1_VERSION, TLS1_3_VERSION, "ADH-AES128-SHA", TLS1_2_VERSION,
     "ADH-AES128-SHA", false},
    {"anonymous first, certificate suites too, TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION,
     "ADH-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_2_VERSION, "ADH-AES128-SHA", false},
    {"certificate suite, TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256",
     TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
    {"ChaCha20, TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", TLS1_2_VERSION,
     "ECDHE-ECDSA-CHACHA20-POLY1305", true},
    {"TLS 1.3", TLS1_2_VERSION, TLS1_3_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_3_VERSION,
     "TLS_AES_256_GCM_SHA384", true},
};

TEST(TlsCertificateTest, AnonymousClientsSeeWhatTheyAlwaysSawAndOthersGetTheCertificate) {
  ASSERT_FALSE(moduleKey().empty());
  for (const ClientCase& c : kClientCases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    TestServer ts(greeting("hello\r\n"), useTlsWithCertificate);
    ASSERT_TRUE(ts.ready());
    TlsClient client(ts.port(), c.minVersion, c.maxVersion, c.ciphers);
    ASSERT_TRUE(client.handshake()) << logs.dump();
    EXPECT_EQ(c.version, client.version());
    EXPECT_EQ(c.cipher, client.cipher());
    EXPECT_EQ(c.certificate ? fingerprintOf(moduleKey()) : "", client.serverKey());
    EXPECT_EQ("hello\r\n", client.read(7));
    ASSERT_TRUE(client.write("ping"));
    EXPECT_EQ("ping", client.read(4));
    EXPECT_TRUE(logs.contains(std::string("SSL connection using ") + c.cipher));
    // No client here presents a certificate, so this warning appears in every case.
    EXPECT_TRUE(logs.contains("Client does not have certificate"));
  }
}

// A client whose first request leaves in the same segment as the end of
// its handshake (a TLS 1.3 client may send it right behind its Finished):
// its bytes are collected in memory and sent in one go.
std::string handshakeAndRequestInOneSegment(int port, int maxVersion, const char* ciphers,
                                            const std::string& request, size_t answer) {
  // The SSL object reads from the `in` memory BIO and writes to `out`. flush sends everything
  // gathered in `out` in one sendAll call, and receive moves socket bytes into `in`. Whatever the
  // handshake leaves unsent when SSL_connect returns is sent together with the request record
  // written right after it.
  int fd = fwtest::connectTo(port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, ciphers);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  auto flush = [&] {
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    // An empty `out` counts as sent. The reset empties the BIO so no bytes go out twice.
    bool sent = size <= 0 || fwtest::sendAll(fd, std::string(data, size_t(size)));
    (void)BIO_reset(out);
    return sent;
  };
  auto receive = [&] {
    char data[16384];
    ssize_t n = ::recv(fd, data, sizeof(data), 0);
    if (n > 0) BIO_write(in, data, static_cast<int>(n));
    return n > 0;
  };
  std::string got;
  int r = 0;
  // On WANT_READ, pending output is flushed before waiting for the server's reply. Any other
  // error, or a failed send or receive, ends the loop, and the function returns "".
  while (fd >= 0 && (r = SSL_connect(ssl)) != 1) {
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !flush() || !receive()) break;
  }
  if (r == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0 && flush()) {
    char data[4096];
    while (got.size() < answer) {
      int n = SSL_read(ssl, data, sizeof(data));
      if (n > 0) {
        got.append(data, static_cast<size_t>(n));
      } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !receive()) {
        break;
      }
    }
  }
  // SSL_set_bio handed both BIOs to the SSL object, so SSL_free releases them as well.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
  return got;
}

TEST(TlsCertificateTest, ARequestRightBehindTheHandshakeIsServed) {
  Behaviour behaviour = greeting("hello\r\n");
  behaviour.onHandle = [](const std::string& text, SP_HandlerOutput* output) {
    output->replyMessage()->content()->append(("echo:" + text).c_str(), 0);
    return 0;
  };
  TestServer ts(behaviour, useTlsWithCertificate);
  ASSERT_TRUE(ts.ready());
  // The 16 bytes are the 7-byte greeting plus the 9-byte "echo:ping", and the greeting arrives
  // first.
  EXPECT_EQ("hello\r\necho:ping", handshakeAndRequestInOneSegment(ts.port(), TLS1_3_VERSION,
                                                                   "ECDHE-ECDSA-AES128-GCM-SHA256", "ping", 16));
  EXPECT_EQ("hello\r\necho:ping",
            handshakeAndRequestInOneSegment(ts.port(), TLS1_2_VERSION, "ADH-AES128-SHA", "ping", 16));
}

// Many TLS clients end their sending side with a plain FIN (shutdown of
// the socket, or the client's exit) and no close_notify. That ends what
// they send, like close_notify: every request that arrived is answered,
// then the session ends normally, for the anonymous and the certificate
// suites alike.
TEST(TlsCertificateTest, APlainFinWithoutCloseNotifyStillGetsEveryReply) {
  // shutdown(SHUT_WR) sends a FIN with no close_notify. Asking for 10 bytes, one more than
  // "echo:ping", makes the read wait for the session to end.
  ASSERT_FALSE(moduleKey().empty());
  Behaviour behaviour = greeting("hello\r\n");
  behaviour.onHandle = [](const std::string& text, SP_HandlerOutput* output) {
    output->replyMessage()->content()->append(("echo:" + text).c_str(), 0);
    return 0;
  };
  for (const ClientCase& c : kClientCases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    TestServer ts(behaviour, useTlsWithCertificate);
    ASSERT_TRUE(ts.ready());
    TlsClient client(ts.port(), c.minVersion, c.maxVersion, c.ciphers);
    ASSERT_TRUE(client.handshake()) << logs.dump();
    EXPECT_EQ(c.cipher, client.cipher());
    EXPECT_EQ("hello\r\n", client.read(7));
    ASSERT_TRUE(client.write("ping"));
    ASSERT_EQ(0, ::shutdown(client.fd(), SHUT_WR));
    EXPECT_EQ("echo:ping", client.read(10)) << logs.dump();  // the reply, then the end
    ASSERT_TRUE(ts.recorder().waitCount("close", 1));
    EXPECT_EQ(0, ts.recorder().count("error")) << logs.dump();
    EXPECT_TRUE(logs.waitFor("session(1024.0) normal exit")) << logs.dump();
  }
}

TEST(TlsCertificateTest, RsaSuitesStillFailAsBefore) {
  LogCapture logs;
  TestServer ts(greeting("hello\r\n"), useTlsWithCertificate);
  ASSERT_TRUE(ts.ready());
  // The certificate cases succeed only with ECDSA suites. Suites needing an RSA key still fail the
  // handshake as they did without a certificate.
  TlsClient client(ts.port(), TLS1_2_VERSION, "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_FALSE(client.handshake());
  EXPECT_TRUE(logs.waitFor("SSL_accept fail, "));
}

TEST(TlsCertificateTest, AKeyThatCannotBeUsedLeavesTheAnonymousSuiteAlone) {
  std::string why;
  // A second key pair is made only to provide a certificate that does not belong to the module's
  // key.
  const std::string other = tavik::makeModuleKey("other", &why);
  // The key of one pair with the certificate of the other.
  const std::string mismatched = moduleKey().substr(0, moduleKey().find("-----BEGIN CERTIFICATE")) +
                                 other.substr(other.find("-----BEGIN CERTIFICATE"));
  // For text with no PEM, and for a key paired with a foreign certificate, setCertificate returns
  // -1 and logs the failure. The server still runs with anonymous TLS 1.0 and shows no
  // certificate, while the certificate suite fails.
  for (const std::string& pem : {std::string("no key here"), mismatched}) {
    LogCapture logs;
    TestServer ts(greeting("hello\r\n"), [&pem](SP_Server* server) {
      SP_OpensslChannelFactory* factory = new SP_OpensslChannelFactory();
      EXPECT_EQ(0, factory->setUp());
      EXPECT_EQ(-1, factory->setCertificate(pem.data(), pem.size()));
      server->setChannelFactory(factory);
    });
    ASSERT_TRUE(ts.ready());
    EXPECT_TRUE(logs.contains("SSL_CTX_use_cert_and_key fail, "));
    TlsClient anonymous(ts.port(), TLS1_VERSION, "ADH-AES128-SHA");
    ASSERT_TRUE(anonymous.handshake());
    EXPECT_EQ(TLS1_VERSION, anonymous.version());
    EXPECT_EQ("", anonymous.serverKey());
    TlsClient certificate(ts.port(), TLS1_2_VERSION, TLS1_3_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_FALSE(certificate.handshake());
  }
}

}  // namespace
