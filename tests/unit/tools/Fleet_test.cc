// What tavik-fleet makes of discovery answers and status polls: the card a
// person reads, the log of changes, and a view handed out only when it
// changed; the modules' keys, which a person confirms before any password
// goes out (against real TLS peers standing in for admin ports); one
// module at two addresses; and discovery that asks only what it should.
#include "tools/fleet/Fleet.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "config/ModuleKey.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TlsPeer.h"
#include "tools/cards/ModulePrinter.h"
#include "tools/fleet/Discoverer.h"
#include "tools/fleet/Jobs.h"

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

TEST_F(FleetTest, WhatTheModuleSaysReachesThePageWithoutControlCharacters) {
  auto s = sighting("10.0.0.2");
  s.printerId = "TC-D200\nATTR: marker-levels=0";
  fleet.sighted(s);
  fleet.noteVersions("10.0.0.2", "tavik-os\x1b[2J", "tavik-fs\r\n2");
  Json v = fleet.view("10.0.0.2");
  EXPECT_EQ(v["name"], "TC-D200 ATTR: marker-levels=0");
  EXPECT_EQ(v["versions"], Json({{"kernel", "tavik-os [2J"}, {"filesystem", "tavik-fs  2"}}));
}

// An upgrade installs a version that runs only after the module restarts:
// until then the card says what runs and what is installed, and the
// module's reading of its flash (the installed version) does not pass for
// the running one. A restart, by the dashboard or seen as a silence and
// an answer, makes the installed version the running one.
TEST_F(FleetTest, AnInstalledVersionRunsOnlyAfterTheModuleRestarts) {
  const Json running{{"kernel", "tavik-os 1"}, {"filesystem", "tavik-fs 1"}};
  const Json installed{{"kernel", "tavik-os 1"}, {"filesystem", "tavik-fs 2"}};
  struct Case {
    const char* restart;
    std::function<void(Fleet&)> restarts;
  };
  const Case cases[] = {
      {"a reboot from the dashboard", [](Fleet& f) { f.noteRestarting("10.0.0.2"); }},
      {"a silence and an answer", [](Fleet& f) {
         for (int i = 0; i < Fleet::kFailuresToSilent; ++i) f.polled("10.0.0.2", silence());
         f.polled("10.0.0.2", answered(kHopper));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restart);
    Fleet f;
    f.sighted(sighting("10.0.0.2"));
    f.polled("10.0.0.2", answered(kHopper));
    f.noteVersions("10.0.0.2", "tavik-os 1", "tavik-fs 1");
    f.noteInstalled("10.0.0.2", "tavik-os 1", "tavik-fs 2");
    EXPECT_EQ(f.view("10.0.0.2")["versions"], running);
    EXPECT_EQ(f.view("10.0.0.2")["installed"], installed);
    // The module reports its flash: the installed version, not the running one.
    f.noteVersions("10.0.0.2", "tavik-os 1", "tavik-fs 2");
    EXPECT_EQ(f.view("10.0.0.2")["versions"], running);
    c.restarts(f);
    EXPECT_EQ(f.view("10.0.0.2")["versions"], installed);
    EXPECT_TRUE(f.view("10.0.0.2")["installed"].is_null());
  }
  // Installing what already runs leaves nothing pending.
  fleet.sighted(sighting("10.0.0.2"));
  fleet.noteVersions("10.0.0.2", "tavik-os 1", "tavik-fs 1");
  fleet.noteInstalled("10.0.0.2", "tavik-os 1", "tavik-fs 1");
  EXPECT_TRUE(fleet.view("10.0.0.2")["installed"].is_null());
}

// "Clear finished" forgets a session's finished jobs where the jobs are
// kept, so a page loaded again does not list them; queued and running
// jobs, and other sessions' jobs, stay.
TEST(FleetJobs, ClearedFinishedJobsAreNotListedAgain) {
  Jobs jobs(1, nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto finishes = [](bool ok) {
    return [ok](JobContext& ctx) { ok ? ctx.succeed("done") : ctx.fail("refused"); };
  };
  jobs.submit("alice", "10.0.0.2", "reboot", "reboot", finishes(true));
  jobs.submit("alice", "10.0.0.3", "reboot", "reboot", finishes(false));
  jobs.submit("bob", "10.0.0.2", "reboot", "reboot", finishes(true));
  auto states = [&](const std::string& session) {
    std::vector<std::string> out;
    for (const auto& j : jobs.list(session)) out.push_back(j["module"].get<std::string>() + " " +
                                                           j["state"].get<std::string>());
    return out;
  };
  ASSERT_TRUE(test::waitFor([&] { return states("bob") == std::vector<std::string>{"10.0.0.2 done"}; }));
  ASSERT_TRUE(test::waitFor([&] {
    return states("alice") == std::vector<std::string>{"10.0.0.2 done", "10.0.0.3 failed"};
  }));
  // One that runs, and one that waits for its turn behind it.
  jobs.submit("alice", "10.0.0.4", "upgrade", "upgrade", [&](JobContext& ctx) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
    ctx.succeed("written");
  });
  jobs.submit("alice", "10.0.0.5", "reboot", "reboot", finishes(true));
  ASSERT_TRUE(test::waitFor([&] { return states("alice")[2] == "10.0.0.4 running"; }));

  EXPECT_EQ(jobs.clearFinished("alice"), 2u);
  EXPECT_EQ(states("alice"), (std::vector<std::string>{"10.0.0.4 running", "10.0.0.5 queued"}));
  EXPECT_EQ(states("bob"), std::vector<std::string>{"10.0.0.2 done"});
  EXPECT_EQ(jobs.clearFinished("alice"), 0u);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::waitFor([&] { return states("alice")[1] == "10.0.0.5 done"; }));
  EXPECT_EQ(jobs.clearFinished("alice"), 2u);
  EXPECT_TRUE(jobs.list("alice").empty());
}

// The PC user's known modules in a folder of the test's own.
class KeyStore {
 public:
  KeyStore() {
    char pattern[] = "/tmp/tavik-fleet-keys-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~KeyStore() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/tavik/known_modules"; }

 private:
  std::string dir_;
};

std::string newModuleKey(const std::string& mac = "00:1B:2C:3D:4E:5F") {
  std::string why;
  return makeModuleKey(mac, &why);
}

// The keys and names of a test's own, beside each other as in the user's
// folder.
FleetKeyOptions keysIn(const KeyStore& store, uint16_t adminPort) {
  FleetKeyOptions o;
  o.knownModules = store.path();
  o.adminPort = adminPort;
  o.moduleNames = std::filesystem::path(store.path()).parent_path().string() + "/module_names";
  return o;
}

std::string fingerprintOf(const std::string& pem) {
  ModuleKeyInfo info;
  std::string why;
  checkModuleKey(pem, &info, &why);
  return info.fingerprint;
}

// What an unlock does for each module, alone or in a batch: the fleet's
// connection first, and only once it stands, the request that carries the
// password (32 bytes here). The HTTP status of a refusal, 0 when sent.
int unlockModule(Fleet& fleet, const std::string& id, Json* refusal) {
  client::AdminClient admin("admin", "pelun");
  const int status = fleet.connectAdmin(admin, id, 3000, refusal);
  if (status == 0) admin.connection().sendAll(std::vector<uint8_t>(32, 'p'));
  return status;
}

// Two modules, 127.0.0.1 and 127.0.0.2, each with a key of its own. No
// password goes to a module whose key no person confirmed, alone or in a
// batch; a confirmed key is stored for the user alone; a changed key is
// said to be changed, with both keys, not "does not answer".
TEST(FleetKeys, OnlyAModuleWhoseKeyAPersonConfirmedGetsThePassword) {
  KeyStore store;
  const std::string keyA = newModuleKey(), keyB = newModuleKey("00:1B:2C:3D:4E:60");
  test::TlsPeer a(keyA, {"127.0.0.1"});
  ASSERT_NE(a.port(), 0);
  test::TlsPeer b(keyB, {"127.0.0.2"}, a.port());
  ASSERT_NE(b.port(), 0) << "127.0.0.2 port " << a.port() << " is taken";
  Fleet fleet(16, keysIn(store, a.port()));
  ASSERT_TRUE(fleet.add("127.0.0.1"));
  ASSERT_TRUE(fleet.add("127.0.0.2"));
  const std::vector<std::string> batch = {"127.0.0.1", "127.0.0.2"};

  // First contact: each module's key is shown, nothing is sent or stored.
  for (const std::string& id : batch) {
    Json refusal;
    EXPECT_EQ(unlockModule(fleet, id, &refusal), 409) << id;
    EXPECT_EQ(refusal["key"]["state"], "unconfirmed") << refusal.dump();
  }
  EXPECT_EQ(fleet.keyView("127.0.0.1")["fingerprint"], fingerprintOf(keyA));
  EXPECT_EQ(fleet.keyView("127.0.0.2")["fingerprint"], fingerprintOf(keyB));
  EXPECT_EQ(fleet.view("127.0.0.1")["key"]["subject"], "CN=00:1B:2C:3D:4E:5F");
  ASSERT_TRUE(a.waitServed(1) && b.waitServed(1));
  EXPECT_EQ(a.lastBytes(), 0);
  EXPECT_EQ(b.lastBytes(), 0);
  EXPECT_FALSE(test::fileExists(store.path()));

  // A person confirms module A's key, and only the key it shows.
  std::string error;
  EXPECT_EQ(fleet.confirmKey("127.0.0.2", fingerprintOf(keyA), &error), 1);
  ASSERT_EQ(fleet.confirmKey("127.0.0.1", fingerprintOf(keyA), &error), 0) << error;
  EXPECT_EQ(test::readLines(store.path()).back(), "127.0.0.1 " + fingerprintOf(keyA));
  EXPECT_EQ(std::filesystem::status(store.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(fleet.keyView("127.0.0.1")["state"], "confirmed");

  // The batch: A gets the password, B (unconfirmed) is skipped.
  std::map<std::string, int> statuses;
  for (const std::string& id : batch) {
    Json refusal;
    statuses[id] = unlockModule(fleet, id, &refusal);
  }
  EXPECT_EQ(statuses["127.0.0.1"], 0);
  EXPECT_EQ(statuses["127.0.0.2"], 409);
  ASSERT_TRUE(a.waitServed(2) && b.waitServed(2));
  EXPECT_EQ(a.lastBytes(), 32);
  EXPECT_EQ(b.lastBytes(), 0);

  // Module A shows another key than the confirmed one now.
  const std::string before = "SHA256:" + std::string(43, 'Q');
  ASSERT_EQ(client::KnownModules(store.path()).store("127.0.0.1", before, &error), 0) << error;
  Json refusal;
  EXPECT_EQ(unlockModule(fleet, "127.0.0.1", &refusal), 409);
  const std::string said = refusal["error"];
  EXPECT_NE(said.find("has changed"), std::string::npos) << said;
  EXPECT_NE(said.find(before), std::string::npos) << said;
  EXPECT_NE(said.find(fingerprintOf(keyA)), std::string::npos) << said;
  EXPECT_EQ(said.find("does not answer"), std::string::npos) << said;
  Json key = fleet.view("127.0.0.1")["key"];
  EXPECT_EQ(key["state"], "changed");
  EXPECT_EQ(key["stored"], before);
  EXPECT_EQ(key["fingerprint"], fingerprintOf(keyA));
  EXPECT_NE(key["advice"].get<std::string>().find("Nothing is sent"), std::string::npos);
  ASSERT_TRUE(a.waitServed(3));
  EXPECT_EQ(a.lastBytes(), 0);
}

// In the dashboard a card run stores no key behind the person's back: it
// may reach a module met for the first time (it sends no password), but
// the key stays unconfirmed until a person confirms it on the page.
TEST(FleetKeys, ACardRunFromTheDashboardStoresNoKeyByItself) {
  KeyStore store;
  const char* saved = ::getenv("XDG_CONFIG_HOME");
  const std::string savedText = saved ? saved : "";
  const std::string home = std::filesystem::path(store.path()).parent_path().parent_path().string();
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  const std::string key = newModuleKey();
  test::TlsPeer module(key, {"127.0.0.1"});
  Fleet fleet(16, keysIn(store, module.port()));
  ASSERT_TRUE(fleet.add("127.0.0.1"));
  cards::ModulePrinter printer({"127.0.0.1", module.port(), true, "", ""}, 1000);
  uint32_t ribbon = 0;
  printer.prepare(&ribbon);  // the peer speaks no TVNP: not ready
  printer.disconnect();
  ASSERT_TRUE(module.waitServed(1));
  EXPECT_GT(module.lastBytes(), 0);  // the run's request went over TLS
  EXPECT_FALSE(test::fileExists(store.path()));
  std::string error;
  ASSERT_EQ(fleet.lookAtKey("127.0.0.1", 3000, &error), 0) << error;
  EXPECT_EQ(fleet.keyView("127.0.0.1")["state"], "unconfirmed");
  if (saved) ::setenv("XDG_CONFIG_HOME", savedText.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// A module seen at loopback and at its Ethernet address shows the same key
// and Ethernet address at both: one card, listing both addresses.
TEST(FleetKeys, OneModuleAtTwoAddressesIsOneModule) {
  KeyStore store;
  test::TlsPeer module(newModuleKey(), {"127.0.0.1", "127.0.0.2"});
  ASSERT_NE(module.port(), 0);
  Fleet fleet(16, keysIn(store, module.port()));
  std::vector<Json> merged;
  fleet.setListeners([&](const std::string&, const Json& v) {
    if (v.contains("mergedInto")) merged.push_back(v);
  }, nullptr);
  ASSERT_TRUE(fleet.add("127.0.0.2"));
  ASSERT_TRUE(fleet.sighted(sighting("127.0.0.1")));
  std::string error;
  ASSERT_EQ(fleet.lookAtKey("127.0.0.2", 3000, &error), 0) << error;
  EXPECT_EQ(fleet.views().size(), 2u);  // not known to be one yet
  ASSERT_EQ(fleet.lookAtKey("127.0.0.1", 3000, &error), 0) << error;
  Json all = fleet.views();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_EQ(all[0]["id"], "127.0.0.2");
  EXPECT_EQ(all[0]["addresses"], Json::array({"127.0.0.2", "127.0.0.1"}));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], Json({{"id", "127.0.0.1"}, {"mergedInto", "127.0.0.2"}}));
  // Discovery answers from the other address, or a person adding it,
  // make no second card.
  EXPECT_TRUE(fleet.sighted(sighting("127.0.0.1")));
  EXPECT_TRUE(fleet.add("127.0.0.1"));
  EXPECT_EQ(fleet.views().size(), 1u);
  EXPECT_EQ(fleet.idOf("127.0.0.1"), "127.0.0.2");
}

// A person names a module on its card: the name goes with the Ethernet
// address and key its admin port showed, so it is refused until the key was
// seen, checked as typed, shown as the module's title with its location,
// and not given to another key at the same Ethernet address. A name given
// by another tool reaches the card when the file changes.
TEST(FleetNames, AModuleIsNamedByItsEthernetAddressAndKey) {
  KeyStore store;
  const std::string names = keysIn(store, 0).moduleNames;
  const std::string key = newModuleKey();
  test::TlsPeer module(key, {"127.0.0.1"});
  ASSERT_NE(module.port(), 0);
  test::TlsPeer replaced(newModuleKey(), {"127.0.0.2"}, module.port());
  ASSERT_NE(replaced.port(), 0);
  Fleet fleet(16, keysIn(store, module.port()));
  std::vector<Json> views;
  fleet.setListeners([&](const std::string&, const Json& v) { views.push_back(v); }, nullptr);
  ASSERT_TRUE(fleet.add("127.0.0.1"));
  ASSERT_TRUE(fleet.add("127.0.0.2"));
  std::string error, field;
  EXPECT_EQ(fleet.setName("127.0.0.1", {"Front desk", ""}, &error), 409) << error;
  EXPECT_EQ(fleet.setName("10.9.9.9", {"Front desk", ""}, &error), 404);
  EXPECT_EQ(fleet.view("127.0.0.1")["label"]["canName"], false);
  ASSERT_EQ(fleet.lookAtKey("127.0.0.1", 3000, &error), 0) << error;
  ASSERT_EQ(fleet.lookAtKey("127.0.0.2", 3000, &error), 0) << error;

  struct Case {
    const char* why;
    client::ModuleLabel label;
    int status;
    const char* field;
  } cases[] = {
      {"no name", {"", "Hall"}, 400, "name"},
      {"a name too long", {std::string(65, 'x'), ""}, 400, "name"},
      {"a line break", {"Front\r\ndesk", ""}, 400, "name"},
      {"an escape in the location", {"Front desk", "\x1b]0;x\x07"}, 400, "location"},
      {"a name and a location", {" Front desk ", "Hall, left of the door"}, 0, ""},
  };
  for (const Case& c : cases) {
    error.clear();
    field.clear();
    EXPECT_EQ(fleet.setName("127.0.0.1", c.label, &error, &field), c.status) << c.why << ": " << error;
    EXPECT_EQ(field, c.field) << c.why;
  }
  Json label = fleet.view("127.0.0.1")["label"];
  EXPECT_EQ(label["state"], "named") << label.dump();
  EXPECT_EQ(label["name"], "Front desk");
  EXPECT_EQ(label["location"], "Hall, left of the door");
  EXPECT_EQ(fleet.view("127.0.0.1")["name"], "127.0.0.1");  // the model (no printer here) stays
  EXPECT_EQ(fleet.nameOf("127.0.0.1"), "Front desk");
  // The page hears of it.
  auto heard = std::find_if(views.rbegin(), views.rend(), [](const Json& v) { return v["id"] == "127.0.0.1"; });
  ASSERT_NE(heard, views.rend());
  EXPECT_EQ((*heard)["label"]["name"], "Front desk");
  EXPECT_EQ(std::filesystem::status(names).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The module at 127.0.0.2 shows the same Ethernet address with its own
  // key: not named, the old name only mentioned.
  label = fleet.view("127.0.0.2")["label"];
  EXPECT_EQ(label["state"], "key changed") << label.dump();
  EXPECT_TRUE(label["name"].is_null());
  EXPECT_EQ(label["previous"], "Front desk");
  EXPECT_EQ(fleet.nameOf("127.0.0.2"), "");

  // Another tool renames the module: the next refresh shows it.
  ASSERT_EQ(client::ModuleNames(names).set({"00:1B:2C:3D:4E:5F", fingerprintOf(key)},
                                          {"Back office", ""}, &error), 0) << error;
  fleet.refreshNames();
  EXPECT_EQ(fleet.view("127.0.0.1")["label"]["name"], "Back office");
  EXPECT_EQ(fleet.view("127.0.0.1")["label"]["location"], "");

  // A damaged file: said on the card, refused, and left as it is.
  { std::ofstream(names, std::ios::trunc) << "garbage\n"; }
  fleet.refreshNames();
  label = fleet.view("127.0.0.1")["label"];
  EXPECT_NE(label["error"].get<std::string>().find("damaged at line 1"), std::string::npos) << label.dump();
  EXPECT_EQ(label["state"], "unnamed");
  EXPECT_EQ(fleet.setName("127.0.0.1", {"Front desk", ""}, &error), 500);
  EXPECT_EQ(test::readLines(names), std::vector<std::string>{"garbage"});
}

// Started with no broadcast interval, the dashboard broadcasts nothing by
// itself: a module added by address is asked at that address alone. A
// person's "search the network again" still broadcasts.
TEST(FleetDiscovery, AddWithoutAnIntervalAsksThatAddressAlone) {
  Fleet fleet;
  std::mutex mutex;
  std::vector<std::string> asked;  // guarded by mutex
  DiscovererOptions o;
  o.interval = std::chrono::milliseconds(0);
  o.directEvery = std::chrono::hours(1);
  o.wait = std::chrono::milliseconds(1);
  o.broadcast = {"192.0.2.255"};
  o.query = [&](const std::vector<std::string>& targets, int, std::vector<client::ModuleSighting>*) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.insert(asked.end(), targets.begin(), targets.end());
    return 0;
  };
  auto askedFor = [&](const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(asked.begin(), asked.end(), target);
  };
  Discoverer discoverer(fleet, o);
  discoverer.start();
  ASSERT_TRUE(fleet.add("127.0.0.1"));
  discoverer.ask();
  ASSERT_TRUE(test::waitFor([&] { return askedFor("127.0.0.1") > 0; }));
  EXPECT_EQ(askedFor("192.0.2.255"), 0);
  discoverer.now();
  EXPECT_TRUE(test::waitFor([&] { return askedFor("192.0.2.255") > 0; }));
}

}  // namespace
}  // namespace tavik::fleet
