// What tavik-fleet makes of discovery answers and status polls: the card a
// person reads, the log of changes, and a view handed out only when it
// changed.
#include "tools/fleet/Fleet.h"

#include <gtest/gtest.h>

namespace tavik::fleet {
namespace {

constexpr uint32_t kHopper = 0x00040000;

client::ModuleSighting sighting(const std::string& from, int sdkPort = 11110) {
  client::ModuleSighting s;
  s.from = from;
  s.protocol = "TVNP2.0";
  s.productId = 0x0101;
  s.printerId = "TAVIK TC-D200";
  s.address = from;
  s.services[client::kDiscoverAdmin] = {true, 11111, true};
  s.services[client::kDiscoverSdk] = {true, sdkPort, true};
  s.services[client::kDiscoverSpool] = {true, 9100, false};
  return s;
}

PollResult answered(uint32_t a, uint32_t b = 0) {
  PollResult r;
  r.answered = r.printerAnswered = true;
  r.wordA = a;
  r.wordB = b;
  r.held = false;
  return r;
}

PollResult silence() {
  PollResult r;
  r.error = "connect: Connection refused";
  return r;
}

struct FleetTest : testing::Test {
  Fleet fleet;
  std::vector<Json> views;
  std::vector<std::string> logs;
  void SetUp() override {
    fleet.setListeners([&](const std::string&, const Json& v) { views.push_back(v); },
                       [&](const std::string&, const Json& e) { logs.push_back(e["text"]); });
  }
  std::string headline() { return fleet.view("10.0.0.2")["state"]["headline"]; }
};

TEST_F(FleetTest, AModuleReadsAsItsPrinterStateAndHandsOutOnlyChanges) {
  ASSERT_TRUE(fleet.sighted(sighting("10.0.0.2")));
  EXPECT_EQ(headline(), "checking");
  fleet.polled("10.0.0.2", answered(kHopper));
  Json v = fleet.view("10.0.0.2");
  EXPECT_EQ(v["state"]["level"], "ready");
  EXPECT_EQ(v["name"], "TAVIK TC-D200");
  EXPECT_EQ(v["held"], false);
  EXPECT_EQ(v["ports"]["sdk"]["port"], 11110);
  size_t before = views.size();
  // The same answer every second changes nothing on the page.
  for (int i = 0; i < 5; ++i) fleet.polled("10.0.0.2", answered(kHopper));
  EXPECT_EQ(views.size(), before);
  fleet.polled("10.0.0.2", answered(0));
  EXPECT_EQ(headline(), "hopper empty");
  EXPECT_EQ(views.size(), before + 1);
  EXPECT_EQ(logs.back(), "hopper empty");
}

TEST_F(FleetTest, TwoFailedPollsMakeItSilentSinceTheFirstAndAnAnswerBringsItBack) {
  fleet.sighted(sighting("10.0.0.2"));
  fleet.polled("10.0.0.2", answered(kHopper));
  fleet.polled("10.0.0.2", silence());
  // One failure may be a hiccup.
  EXPECT_EQ(headline(), "ready");
  int64_t firstFailure = epochMs(Fleet::Clock::now());
  fleet.polled("10.0.0.2", silence());
  Json v = fleet.view("10.0.0.2");
  EXPECT_EQ(v["state"]["level"], "offline");
  EXPECT_EQ(v["state"]["headline"], "not answering");
  EXPECT_LE(v["since"].get<int64_t>(), firstFailure);
  EXPECT_TRUE(v["held"].is_null());
  EXPECT_EQ(fleet.askDirectly(), std::vector<std::string>{"10.0.0.2"});
  EXPECT_NE(logs.back().find("not answering (connect: Connection refused)"), std::string::npos);
  fleet.polled("10.0.0.2", answered(kHopper));
  EXPECT_EQ(headline(), "ready");
  EXPECT_TRUE(fleet.askDirectly().empty());
  EXPECT_EQ(logs[logs.size() - 2], "answering again");
}

TEST_F(FleetTest, APrinterThatDoesNotAnswerIsAnErrorOfTheModule) {
  fleet.sighted(sighting("10.0.0.2"));
  PollResult r;
  r.answered = true;  // the module answered; its printer did not
  fleet.polled("10.0.0.2", r);
  EXPECT_EQ(headline(), "printer not answering");
  auto offline = sighting("10.0.0.2");
  offline.printerId = "OFFLINE";
  offline.productId = 0;
  fleet.sighted(offline);
  EXPECT_EQ(headline(), "no printer");
  EXPECT_EQ(fleet.view("10.0.0.2")["state"]["level"], "error");
}

TEST_F(FleetTest, PollsGoToTheCommandPortOrElseTheAdminPort) {
  fleet.add("10.0.0.9");  // named by address, not described yet
  fleet.sighted(sighting("10.0.0.2", 11200));
  auto plain = sighting("10.0.0.3");
  plain.services[client::kDiscoverSdk] = {true, 11110, false};
  fleet.sighted(plain);
  auto targets = fleet.targets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].port, 11111);
  EXPECT_TRUE(targets[0].tls);
  EXPECT_TRUE(targets[0].printerId.empty());
  EXPECT_EQ(targets[1].port, 11200);
  EXPECT_TRUE(targets[1].tls);
  EXPECT_EQ(targets[1].printerId, "TAVIK TC-D200");
  EXPECT_FALSE(targets[2].tls);
  EXPECT_EQ(fleet.askDirectly(), std::vector<std::string>{"10.0.0.9"});
  // A later answer that misses a service keeps what was known of it.
  auto adminOnly = sighting("10.0.0.2");
  adminOnly.services[client::kDiscoverSdk] = {};
  fleet.sighted(adminOnly);
  EXPECT_EQ(fleet.targets()[1].port, 11200);
}

TEST_F(FleetTest, TheFleetIsBounded) {
  Fleet small(2);
  EXPECT_TRUE(small.add("10.0.0.1"));
  EXPECT_TRUE(small.sighted(sighting("10.0.0.2")));
  EXPECT_FALSE(small.sighted(sighting("10.0.0.3")));
  EXPECT_TRUE(small.sighted(sighting("10.0.0.2")));  // known ones still renew
  EXPECT_TRUE(small.remove("10.0.0.1"));
  EXPECT_TRUE(small.add("10.0.0.3"));
}

TEST_F(FleetTest, TheLogKeepsTheLatestLines) {
  fleet.sighted(sighting("10.0.0.2"));
  for (size_t i = 0; i < Fleet::kLogLines + 10; ++i) fleet.note("10.0.0.2", "line " + std::to_string(i));
  Json log = fleet.log("10.0.0.2");
  ASSERT_EQ(log.size(), Fleet::kLogLines);
  EXPECT_EQ(log.back()["text"], "line " + std::to_string(Fleet::kLogLines + 9));
}

}  // namespace
}  // namespace tavik::fleet
