// The module's own key on its TLS ports: made at the first start, shown by
// the certificate handshake on the admin, SDK and OCP ports, while a client
// that offers only the anonymous suite (openssl s_client -tls1) negotiates
// exactly what it did before. tavikctl stores the key at first contact,
// connects silently after that, and refuses a changed key (the key file
// replaced, a reset module) without sending the password: the module logs
// no command, and on the wire the client sends no record after its
// handshake. A damaged key file is logged and replaced; one that cannot be
// read leaves the module on the anonymous suite alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/KnownPorts.h"
#include "base/WireText.h"
#include "config/ModuleKey.h"
#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

constexpr int kAdminPort = ports::kAdmin;
constexpr size_t kFingerprintChars = 50;  // "SHA256:" + 43

std::string shell(const std::string& command) {
  FILE* pipe = ::popen(("timeout 60 sh -c '" + command + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char data[4096];
  size_t n;
  while ((n = std::fread(data, 1, sizeof data, pipe)) > 0) out.append(data, n);
  ::pclose(pipe);
  return out;
}

// The fingerprint after `marker` in the module's log ("" when absent).
std::string loggedKey(const std::string& log, const std::string& marker) {
  size_t at = log.rfind(marker);
  if (at == std::string::npos) return "";
  at = log.find("SHA256:", at);
  return at == std::string::npos ? "" : log.substr(at, kFingerprintChars);
}

// The key a certificate handshake shows, worked out by the openssl tools
// alone.
std::string keyShownOn(const FirmwareProcess& fw, int port) {
  std::string digest = shell("openssl s_client -connect " + fw.address() + ":" + std::to_string(port) +
                             " </dev/null 2>/dev/null | openssl x509 -pubkey -noout | openssl pkey -pubin "
                             "-outform DER | openssl dgst -sha256 -binary | base64 | tr -d =");
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return "SHA256:" + digest;
}

std::string anonymousHandshake(const FirmwareProcess& fw, int port, const std::string& versions) {
  return shell("openssl s_client -connect " + fw.address() + ":" + std::to_string(port) + " " + versions +
               " -cipher ADH-AES128-SHA:@SECLEVEL=0 </dev/null");
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The module's Ethernet address as it names itself: upper-case pairs.
std::string moduleName(const FirmwareProcess& fw) {
  std::string name = fw.macAddress();
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void writeKeyFile(const FirmwareProcess& fw, const std::string& content) {
  ASSERT_TRUE(writeFile(fw.path("/flash/tavik_key"), content));
}

// A TCP relay on 127.0.0.1 to the module's port that reads the TLS records
// the client sends as they pass and counts them by content type: after a
// TLS 1.3 handshake a client has sent one application-data record (its
// encrypted Finished); every request is one more.
class RecordCountingRelay {
 public:
  RecordCountingRelay(const std::string& address, int port) : target_(address), targetPort_(port) {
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
  ~RecordCountingRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // Records of this type the client sent on the connection that ended last.
  int records(int type) {
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_[type];
  }
  bool waitDone(int connections) {
    return waitFor([&] { return done_.load() >= connections; });
  }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      int module = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(targetPort_));
      ::inet_pton(AF_INET, target_.c_str(), &a.sin_addr);
      if (::connect(module, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, module);
      ::close(module);
      ::close(client);
      ++done_;
    }
  }
  void relay(int client, int module) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      counts_.clear();
    }
    std::string fromClient;  // bytes not yet counted
    pollfd fds[2] = {{client, POLLIN, 0}, {module, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, 20000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char data[16384];
        ssize_t n = ::recv(fds[i].fd, data, sizeof data, 0);
        if (n <= 0) return;
        if (::send(fds[1 - i].fd, data, size_t(n), MSG_NOSIGNAL) != n) return;
        if (i == 0) count(&fromClient, data, size_t(n));
      }
    }
  }
  void count(std::string* pending, const char* data, size_t size) {
    pending->append(data, size);
    std::lock_guard<std::mutex> guard(mutex_);
    while (pending->size() >= 5) {
      size_t length = (size_t(uint8_t((*pending)[3])) << 8) | uint8_t((*pending)[4]);
      if (pending->size() < 5 + length) break;
      ++counts_[uint8_t((*pending)[0])];
      pending->erase(0, 5 + length);
    }
  }

  std::string target_;
  int targetPort_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> done_{0};
  std::mutex mutex_;
  std::map<int, int> counts_;  // guarded by mutex_
};

constexpr int kApplicationData = 23;

FirmwareOptions withTlsOcp() {
  FirmwareOptions o;
  OcpConfig ocp = defaultOcpConfig();
  ocp.ssl = 1;
  o.ocp = ocp;
  return o;
}

TEST(ModuleKeyEndToEnd, MadeAtFirstStartAndShownOnEveryTlsPortWhileAnonymousClientsSeeNoChange) {
  FirmwareProcess fw(withTlsOcp());
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  const std::string key = loggedKey(fw.log(), "Module key made: ");
  ASSERT_EQ(key.size(), kFingerprintChars) << fw.log();
  EXPECT_TRUE(has(fw.log(), "Module key made: " + key + " (CN=" + moduleName(fw) + ")")) << fw.log();
  struct stat st {};
  ASSERT_EQ(::stat(fw.path("/flash/tavik_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  for (int port : {kAdminPort, int(ports::kDefaultSdk), 23}) {
    SCOPED_TRACE(port);
    std::string out = shell("openssl s_client -connect " + fw.address() + ":" + std::to_string(port) +
                            " </dev/null");
    EXPECT_TRUE(has(out, "subject=CN = " + moduleName(fw))) << out;
    EXPECT_TRUE(has(out, "New, TLSv1.3, Cipher is TLS_")) << out;
    EXPECT_EQ(keyShownOn(fw, port), key);
    out = shell("openssl s_client -connect " + fw.address() + ":" + std::to_string(port) +
                " -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256 </dev/null");
    EXPECT_TRUE(has(out, "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256")) << out;

    // Anonymous-only clients: TLS 1.0 as always, and a client able to
    // speak TLS 1.3 gets the TLS 1.2 it got before; no certificate.
    out = anonymousHandshake(fw, port, "-tls1");
    EXPECT_TRUE(has(out, "Cipher is ADH-AES128-SHA")) << out;
    EXPECT_TRUE(has(out, "Protocol  : TLSv1\n")) << out;
    EXPECT_TRUE(has(out, "no peer certificate available")) << out;
    out = anonymousHandshake(fw, port, "");
    EXPECT_TRUE(has(out, "Cipher is ADH-AES128-SHA")) << out;
    EXPECT_TRUE(has(out, "Protocol  : TLSv1.2\n")) << out;
    EXPECT_TRUE(has(out, "no peer certificate available")) << out;
  }

  // The same key at the next start.
  ASSERT_TRUE(fw.restartServer(&error)) << error;
  EXPECT_EQ(loggedKey(fw.log(), "Module key SHA256:"), key);
  EXPECT_EQ(keyShownOn(fw, kAdminPort), key);
}

TEST(ModuleKeyEndToEnd, TavikctlTrustsOnFirstUseAndRefusesAChangedKeyWithoutSendingThePassword) {
  FirmwareProcess fw;
  std::string error, out;
  ASSERT_TRUE(fw.start(&error)) << error;
  const std::string first = loggedKey(fw.log(), "Module key made: ");
  const std::string store = fw.pcConfigHome() + "/tavik/known_modules";

  // First contact: stored and said so, with the fingerprint the module logs.
  ASSERT_EQ(fw.tavikctl("--password pelun admin ethernet", &out), 0) << out;
  EXPECT_TRUE(has(out, "first contact with " + fw.address() + ": its key " + first)) << out;
  EXPECT_EQ(readLines(store).back(), fw.address() + " " + first);
  // Then silently; the fingerprint verb shows the same key, known.
  ASSERT_EQ(fw.tavikctl("--password pelun admin ethernet", &out), 0) << out;
  EXPECT_FALSE(has(out, "first contact")) << out;
  EXPECT_FALSE(has(out, "SHA256:")) << out;
  ASSERT_EQ(fw.tavikctl("admin fingerprint", &out), 0) << out;
  EXPECT_EQ(out.substr(0, kFingerprintChars), first) << out;
  EXPECT_TRUE(has(out, "the key stored for " + fw.address())) << out;
  // The SDK port (found by discovery, TLS) checks the same store.
  ASSERT_EQ(fw.tavikctl("status", &out), 0) << out;
  EXPECT_FALSE(has(out, "first contact")) << out;

  // The key file replaced: another module at this address, as far as a
  // PC can tell.
  fw.stopServer();
  std::string why;
  writeKeyFile(fw, makeModuleKey("someone else", &why));
  const size_t before = fw.log().size();
  ASSERT_TRUE(fw.restartServer(&error)) << error;
  const std::string second = loggedKey(fw.log(), "Module key SHA256:");
  ASSERT_NE(second, first);
  EXPECT_EQ(fw.tavikctl("--password pelun admin ethernet", &out), 1) << out;
  EXPECT_TRUE(has(out, "THE MODULE'S KEY HAS CHANGED")) << out;
  EXPECT_TRUE(has(out, first) && has(out, second)) << out;
  EXPECT_TRUE(has(out, "--accept-new-key")) << out;
  EXPECT_EQ(fw.tavikctl("status", &out), 1) << out;
  EXPECT_EQ(fw.tavikctl("admin fingerprint", &out), 1) << out;
  EXPECT_TRUE(has(out, "DIFFERS from the key stored")) << out;
  EXPECT_EQ(fw.tavikctl("--pin " + first + " --password pelun admin ethernet", &out), 1) << out;
  EXPECT_TRUE(has(out, "is not the pinned " + first)) << out;
  // Not one command reached the module.
  EXPECT_EQ(count(fw.log().substr(before), "TVCID_"), 0u) << fw.log().substr(before);

  // On the wire: the client's records through a relay. Refused, it sends
  // its handshake and nothing after it; accepted, its request follows.
  {
    const std::string relayStore = fw.pcConfigHome() + "/relay/known_modules";
    client::KnownModules known(relayStore);
    ASSERT_EQ(known.store("127.0.0.1", first, &error), 0) << error;
    RecordCountingRelay relay(fw.address(), kAdminPort);
    client::TlsCheck check;
    check.storePath = relayStore;
    client::TvnpConnection c;
    EXPECT_EQ(c.connect("127.0.0.1", relay.port(), check), -1);
    EXPECT_TRUE(c.keySeen().refused) << c.error();
    ASSERT_TRUE(relay.waitDone(1));
    EXPECT_EQ(relay.records(kApplicationData), 1);  // its Finished
    check.acceptNewKey = true;
    ASSERT_EQ(c.connect("127.0.0.1", relay.port(), check), 0) << c.error();
    client::Reply reply;
    ASSERT_EQ(c.request(tvcid::kNetGetEthernet,
                        {tvnp::encodeU32(0), encodeWireText("admin"), encodeWireText("pelun")}, &reply),
              0)
        << c.error();
    EXPECT_TRUE(reply.ok());
    c.close();
    ASSERT_TRUE(relay.waitDone(2));
    EXPECT_GE(relay.records(kApplicationData), 2);
  }

  // Accepted on request, then silent again; a pin of the new key is enough.
  ASSERT_EQ(fw.tavikctl("--accept-new-key --password pelun admin ethernet", &out), 0) << out;
  EXPECT_TRUE(has(out, "new key " + second + " (was " + first + ")")) << out;
  ASSERT_EQ(fw.tavikctl("--password pelun admin ethernet", &out), 0) << out;
  EXPECT_FALSE(has(out, "SHA256:")) << out;
  ASSERT_EQ(fw.tavikctl("--pin " + second + " --password pelun admin ethernet", &out), 0) << out;

  // A reset removes the key with the other files: the module comes back
  // with a new one, which tavikctl refuses until told.
  ASSERT_EQ(fw.tavikctl("--password pelun admin reset --yes", &out), 0) << out;
  EXPECT_FALSE(fileExists(fw.path("/flash/tavik_key")));
  ASSERT_TRUE(fw.restartServer(&error)) << error;
  const std::string third = loggedKey(fw.log(), "Module key made: ");
  ASSERT_EQ(third.size(), kFingerprintChars);
  EXPECT_NE(third, second);
  EXPECT_EQ(fw.tavikctl("--password pelun admin ethernet", &out), 1) << out;
  EXPECT_TRUE(has(out, "THE MODULE'S KEY HAS CHANGED")) << out;
}

TEST(ModuleKeyEndToEnd, ADamagedKeyFileIsReplacedAndAnUnreadableOneLeavesTheAnonymousSuite) {
  FirmwareProcess fw;
  std::string error, out;
  ASSERT_TRUE(fw.start(&error)) << error;
  const std::string made = loggedKey(fw.log(), "Module key made: ");

  fw.stopServer();
  writeKeyFile(fw, "-----BEGIN PRIVATE KEY-----\ngarbage\n");
  ASSERT_TRUE(fw.restartServer(&error)) << error;
  ASSERT_TRUE(has(fw.log(), "Module key file damaged (")) << fw.log();
  const std::string replaced = loggedKey(fw.log(), "; new key ");
  ASSERT_EQ(replaced.size(), kFingerprintChars) << fw.log();
  EXPECT_NE(replaced, made);
  EXPECT_EQ(keyShownOn(fw, kAdminPort), replaced);
  out = anonymousHandshake(fw, kAdminPort, "-tls1");
  EXPECT_TRUE(has(out, "Cipher is ADH-AES128-SHA")) << out;

  // A key file that cannot be read: the module runs, anonymous only.
  fw.stopServer();
  std::filesystem::remove(fw.path("/flash/tavik_key"));
  std::filesystem::create_directories(fw.path("/flash/tavik_key"));
  ASSERT_TRUE(fw.restartServer(&error)) << error;
  EXPECT_TRUE(has(fw.log(), "Module key unavailable (cannot read /flash/tavik_key): TLS ports offer the "
                            "anonymous suite only"))
      << fw.log();
  for (int port : {kAdminPort, int(ports::kDefaultSdk)}) {
    out = anonymousHandshake(fw, port, "-tls1");
    EXPECT_TRUE(has(out, "Cipher is ADH-AES128-SHA")) << out;
  }
  EXPECT_EQ(fw.tavikctl("--password pelun admin ethernet", &out), 1) << out;
  EXPECT_TRUE(has(out, "offers no certificate")) << out;
  EXPECT_TRUE(has(out, "--anonymous")) << out;
  ASSERT_EQ(fw.tavikctl("--anonymous --password pelun admin ethernet", &out), 0) << out;
  EXPECT_TRUE(has(out, moduleName(fw))) << out;
}

}  // namespace
}  // namespace tavik::test
