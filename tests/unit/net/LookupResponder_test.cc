/*
 * Tests the network lookup in two ways. First, lookupAnswer and lookupQueryText run as plain
 * functions on a query string and a LookupFacts record. Second, runLookup runs on a thread and
 * answers real UDP queries on loopback. lookupAnswer sorts a query into answered, not answered or
 * ignored, and fills in the answer text and the client's word. The type digit picks which
 * service's port goes into the answer, and a service that is switched off or stored with an
 * unusable port gets no answer. The UDP test stops the thread through a shared atomic flag and
 * checks that it exits in time.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/Discovery.h"
#include "tests/unit/net/EngineFixture.h"
#include "tools/client/Discovery.h"

namespace tavik::test {
namespace {

// Builds facts with a fixed product id, printer id and address. sdk, spool and ssl switch net_sdk,
// net_spool and sdk_ssl, and the ports default to 11110 for the SDK and 9100 for the spool.
LookupFacts facts(int sdk, int spool, int ssl, int sdkPort = 11110, int spoolPort = 9100) {
  LookupFacts f;
  f.productId = 257;
  f.printerId = "TAVIK TC-D200";
  f.address = "10.1.2.3";
  f.config = defaultServiceConfig();
  f.config.net_sdk = sdk;
  f.config.net_spool = spool;
  f.config.sdk_ssl = ssl;
  f.config.sdk_port = sdkPort;
  f.config.spool_port = spoolPort;
  return f;
}

TEST(LookupAnswer, ByTypeAndSetting) {
  // Expected answers: type 0 always gives port 11111 with "1 1". Type 1, or a bare "TVNP", gives
  // sdk_port, with the second-to-last field following sdk_ssl. Type 2 gives spool_port with "0 1".
  // A type other than 0 to 2 is not answered, and a malformed query is ignored.
  struct Case {
    const char* query;
    LookupFacts f;
    LookupOutcome outcome;
    const char* answer;
  } cases[] = {
      {"TVNP2.0 0 pc 0", facts(1, 1, 1), LookupOutcome::kAnswer,
       "TVNP2.0 257 TAVIK TC-D200 10.1.2.3 11111 1 1"},
      {"TVNP 1 pc 0", facts(1, 1, 0), LookupOutcome::kAnswer,
       "TVNP2.0 257 TAVIK TC-D200 10.1.2.3 11110 0 1"},
      {"TVNP2.0 2 pc 0", facts(1, 1, 1), LookupOutcome::kAnswer,
       "TVNP2.0 257 TAVIK TC-D200 10.1.2.3 9100 0 1"},
      {"TVNP2.0 1 pc 0", facts(0, 1, 1), LookupOutcome::kNoAnswer, ""},
      {"TVNP2.0 2 pc 0", facts(1, 0, 1), LookupOutcome::kNoAnswer, ""},
      // A stored port out of range: the service does not start, and is not
      // announced with a port nobody listens on.
      {"TVNP2.0 1 pc 0", facts(1, 1, 1, 70000), LookupOutcome::kNoAnswer, ""},
      {"TVNP2.0 2 pc 0", facts(1, 1, 1, 11110, 0), LookupOutcome::kNoAnswer, ""},
      {"TVNP2.0 1 pc 0", facts(1, 1, 1, 65535), LookupOutcome::kAnswer,
       "TVNP2.0 257 TAVIK TC-D200 10.1.2.3 65535 1 1"},
      {"TVNP2.0 3 pc 0", facts(1, 1, 1), LookupOutcome::kNoAnswer, ""},
      {"TVNP2.0 x pc 0", facts(1, 1, 1), LookupOutcome::kIgnored, ""},
      {"TVNX2.0 0 pc 0", facts(1, 1, 1), LookupOutcome::kIgnored, ""},
      {"TVN", facts(1, 1, 1), LookupOutcome::kIgnored, ""},
  };
  // The answer text is compared only for kAnswer; for the other outcomes its contents are not
  // checked.
  for (const auto& c : cases) {
    std::string answer, who;
    EXPECT_EQ(lookupAnswer(c.query, c.f, &answer, &who), c.outcome) << c.query;
    if (c.outcome == LookupOutcome::kAnswer) {
      EXPECT_EQ(answer, c.answer) << c.query;
    }
  }
  // A productId of 0 puts 0 in the product field and OFFLINE in place of the printer id, with the
  // rest unchanged.
  LookupFacts offline = facts(1, 1, 1);
  offline.productId = 0;
  std::string answer, who;
  ASSERT_EQ(lookupAnswer("TVNP2.0 0 pc 0", offline, &answer, &who), LookupOutcome::kAnswer);
  EXPECT_EQ(answer, "TVNP2.0 0 OFFLINE 10.1.2.3 11111 1 1");
}

TEST(LookupAnswer, QueryTextIsCutAtTheZeroUnitAndHostileWordsAreCut) {
  // eight holds the query one byte per character, not as the 2-byte units the responder reads.
  std::vector<uint8_t> eight = {'T', 'V', 'N', 'P', '2', '.', '0', ' ', '0', 0};
  // 8-bit text pairs its characters into units: "TN20" and a last '0'.
  EXPECT_EQ(lookupQueryText(eight.data(), eight.size()), "TN200");
  // The text therefore does not start with "TVNP", so such a query can never match.
  EXPECT_NE(lookupQueryText(eight.data(), eight.size()).rfind("TVNP", 0), 0u);
  // The 400-character client word still lets the query be answered, but who keeps only its first
  // 31 characters.
  std::string query = "TVNP2.0 0 " + std::string(400, 'w') + " 0";
  std::string answer, who;
  EXPECT_EQ(lookupAnswer(query, facts(1, 1, 1), &answer, &who), LookupOutcome::kAnswer);
  EXPECT_EQ(who.size(), 31u);
  // With 513 bytes and no 0 unit, the text has 256 characters, one per whole 2-byte unit. The odd
  // last byte adds nothing.
  std::vector<uint8_t> odd(513, 'A');  // odd length, no 0 unit
  EXPECT_EQ(lookupQueryText(odd.data(), odd.size()).size(), 256u);
}

class LookupResponderTest : public EngineFixture {};

TEST_F(LookupResponderTest, AnswersOverRealUdp) {
  startModule();
  std::atomic<int> run{1};
  std::atomic<int> ready{0};
  ServiceConfig config = defaultServiceConfig();
  config.net_sdk = 0;
  // An ephemeral-looking fixed port keeps the test off the module's 11119.
  const uint16_t port = uint16_t(20000 + (getpid() % 20000));
  // runLookup sets ready once it can serve, and the test requires ready to be exactly 1 before
  // sending anything. It keeps serving until run is set to 0.
  std::thread t([&] { runLookup(*port_, *logger_, config, run, port, &ready); });
  ASSERT_TRUE(waitFor([&] { return ready.load() != 0; }));
  ASSERT_EQ(ready.load(), 1);

  // Sends one query of the given type from a fresh socket and waits up to a second for a single
  // reply. No reply, or one that does not parse, gives an empty vector.
  auto ask = [&](int type) {
    std::vector<client::DiscoveryAnswer> answers;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto q = client::buildDiscoveryQuery(type, "unit");
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      uint8_t buf[600];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      client::DiscoveryAnswer a;
      if (n > 0 && client::parseDiscoveryAnswer(buf, size_t(n), &a)) answers.push_back(a);
    }
    ::close(fd);
    return answers;
  };
  // Type 0 is answered with port 11111 even though net_sdk is 0, while the type 1 query below gets
  // no answer.
  auto admin = ask(0);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0].port, 11111);
  EXPECT_EQ(admin[0].productId, 0x0101);
  EXPECT_EQ(admin[0].printerId, printerId());
  EXPECT_TRUE(ask(1).empty());  // SDK disabled
  auto spool = ask(2);
  ASSERT_EQ(spool.size(), 1u);
  EXPECT_EQ(spool[0].port, 9100);
  // The log shows the client word from the query right-aligned in a fixed-width field, followed by
  // the query text.
  EXPECT_NE(logText().find("[           unit] NETWORK_LOOKUP(TVNP2.0 0 unit 0)"), std::string::npos)
      << logText();

  run.store(0);
  auto stopAsked = std::chrono::steady_clock::now();
  t.join();
  // The responder looks at its flag every 50 ms; allow a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavik::test
