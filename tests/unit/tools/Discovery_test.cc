// Discovery answers as PC tools read them: one module seen through the
// answers of its three services.
#include "tools/client/Discovery.h"

#include <gtest/gtest.h>

#include "base/WireText.h"

namespace tavik::client {
namespace {

DiscoveryAnswer answer(const std::string& text, const std::string& from) {
  std::vector<uint8_t> datagram = encodeWireText(text);
  DiscoveryAnswer a;
  EXPECT_TRUE(parseDiscoveryAnswer(datagram.data(), datagram.size(), &a)) << text;
  a.from = from;
  return a;
}

TEST(Discovery, AnswersOfOneModuleMergeByTheirSender) {
  std::vector<ModuleSighting> modules;
  addSighting(answer("TVNP2.0 257 TAVIK TC-D200 10.0.0.2 11111 1 1", "10.0.0.2"), kDiscoverAdmin,
              &modules);
  addSighting(answer("TVNP2.0 257 TAVIK TC-D200 10.0.0.3 11111 1 1", "10.0.0.3"), kDiscoverAdmin,
              &modules);
  addSighting(answer("TVNP2.0 257 TAVIK TC-D200 10.0.0.2 11200 0 1", "10.0.0.2"), kDiscoverSdk,
              &modules);
  addSighting(answer("TVNP2.0 257 TAVIK TC-D200 10.0.0.2 9100 0 1", "10.0.0.2"), kDiscoverSpool,
              &modules);
  ASSERT_EQ(modules.size(), 2u);
  const ModuleSighting& m = modules[0];
  EXPECT_EQ(m.from, "10.0.0.2");
  EXPECT_EQ(m.printerId, "TAVIK TC-D200");  // the ID may hold blanks
  EXPECT_EQ(m.productId, 257);
  EXPECT_TRUE(m.admin().answered && m.admin().tls);
  EXPECT_EQ(m.sdk().port, 11200);
  EXPECT_FALSE(m.sdk().tls);
  EXPECT_EQ(m.spool().port, 9100);
  // The second module answered only for its admin port: its command
  // service may be off.
  EXPECT_TRUE(modules[1].admin().answered);
  EXPECT_FALSE(modules[1].sdk().answered);
  EXPECT_FALSE(modules[1].spool().answered);
}

TEST(Discovery, TheLatestAnswerRenewsThePrinter) {
  std::vector<ModuleSighting> modules;
  addSighting(answer("TVNP2.0 257 TAVIK TC-D200 10.0.0.2 11111 1 1", "10.0.0.2"), kDiscoverAdmin,
              &modules);
  addSighting(answer("TVNP2.0 0 OFFLINE 10.0.0.2 11111 1 1", "10.0.0.2"), kDiscoverAdmin, &modules);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].printerId, "OFFLINE");
  EXPECT_EQ(modules[0].productId, 0);
}

TEST(Discovery, BroadcastTargetsEndWithTheLimitedBroadcast) {
  std::vector<std::string> targets = broadcastTargets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.back(), "255.255.255.255");
  // Loopback has no broadcast address and is never a target.
  for (const auto& t : targets) EXPECT_NE(t.rfind("127.", 0), 0u) << t;
}

}  // namespace
}  // namespace tavik::client
