// How the PC tools know a module: the known-modules file (first contact,
// the same key again, a changed key, one line per address, other lines
// kept, the user's alone), the one decision table for every tool, and
// TvnpConnection against real TLS peers: a key stored at first contact, or
// refused until a person confirmed it, a changed key refused before a
// single byte of a request reaches the peer, a pin, and a peer with the
// anonymous suite only.
#include "tools/client/KnownModules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "config/ModuleKey.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TlsPeer.h"
#include "tools/client/TvnpClient.h"

namespace tavik::client {
namespace {

const std::string kA = "SHA256:3EGKIcUqWBV2Zv5LsHwW+KJ39wGKEX31PgZTEiboHck";
const std::string kB = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A temporary directory as the user's configuration home.
class ConfigHome {
 public:
  ConfigHome() {
    char pattern[] = "/tmp/tavik-pc-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~ConfigHome() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  std::string store() const { return dir_ + "/tavik/known_modules"; }

 private:
  std::string dir_;
};

TEST(KnownModules, FirstStoreMakesThePrivateDirectoryThenOneLinePerAddress) {
  ConfigHome home;
  KnownModules known(home.store());
  std::string key, error;
  ASSERT_EQ(known.find("10.0.0.2", &key, &error), 0) << error;  // no file yet
  EXPECT_EQ(key, "");
  ASSERT_EQ(known.store("10.0.0.2", kA, &error), 0) << error;
  ASSERT_EQ(known.store("10.0.0.3", kB, &error), 0) << error;
  ASSERT_EQ(known.store("10.0.0.2", kB, &error), 0) << error;  // replaced, not added
  EXPECT_EQ(std::filesystem::status(home.dir() + "/tavik").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::vector<std::string> lines = test::readLines(home.store());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0][0], '#');
  EXPECT_EQ(lines[1], "10.0.0.2 " + kB);
  EXPECT_EQ(lines[2], "10.0.0.3 " + kB);
  EXPECT_FALSE(test::fileExists(home.store() + ".new"));
  ASSERT_EQ(known.find("10.0.0.3", &key, &error), 0);
  EXPECT_EQ(key, kB);
  // An address that is only the start of a stored one is not it.
  ASSERT_EQ(known.find("10.0.0", &key, &error), 0);
  EXPECT_EQ(key, "");
}

// Whatever the umask says, the store is the user's alone: a line written
// by someone else would be a module trusted on the user's behalf.
TEST(KnownModules, TheStoreIsTheUsersAloneWhateverTheUmask) {
  ConfigHome home;
  const mode_t saved = ::umask(0);
  KnownModules known(home.store());
  std::string error;
  EXPECT_EQ(known.store("10.0.0.2", kA, &error), 0) << error;
  ::umask(saved);
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(home.store()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.dir() + "/tavik").permissions() & fs::perms::all, fs::perms::owner_all);
  // A text that is not a fingerprint is no key to trust.
  EXPECT_EQ(known.store("10.0.0.3", "SHA256:x\n10.0.0.4 " + kB, &error), -1);
  EXPECT_EQ(test::readLines(home.store()).size(), 2u);
}

TEST(KnownModules, LinesItDoesNotKnowAreKept) {
  ConfigHome home;
  std::filesystem::create_directories(home.dir() + "/tavik");
  ASSERT_TRUE(test::writeFile(home.store(), "# mine\nprinter-hall " + kA + " added by hand\n\nodd\n"));
  KnownModules known(home.store());
  std::string key, error;
  ASSERT_EQ(known.find("printer-hall", &key, &error), 0);
  EXPECT_EQ(key, kA);
  ASSERT_EQ(known.store("10.0.0.9", kB, &error), 0) << error;
  EXPECT_EQ(test::readFile(home.store()),
            "# mine\nprinter-hall " + kA + " added by hand\n\nodd\n10.0.0.9 " + kB + "\n");
  EXPECT_EQ(known.store("a b", kB, &error), -1);
}

TEST(KnownModules, TwoToolsStoringAtOnceBothKeepTheirLine) {
  ConfigHome home;
  std::vector<std::thread> tools;
  for (int t = 0; t < 8; ++t) {
    tools.emplace_back([&home, t] {
      KnownModules known(home.store());
      std::string error;
      for (int i = 0; i < 10; ++i) known.store("10.0." + std::to_string(t) + "." + std::to_string(i), kA, &error);
    });
  }
  for (auto& t : tools) t.join();
  EXPECT_EQ(test::readLines(home.store()).size(), 1u + 80u);
}

TEST(KnownModules, TheDefaultPlaceFollowsXdgConfigHomeThenHome) {
  const char* savedXdg = getenv("XDG_CONFIG_HOME");
  const char* savedHome = getenv("HOME");
  std::string xdg = savedXdg ? savedXdg : "", homeDir = savedHome ? savedHome : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(KnownModules::defaultPath(), "/cfg/tavik/known_modules");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  setenv("HOME", "/home/pat", 1);
  EXPECT_EQ(KnownModules::defaultPath(), "/home/pat/.config/tavik/known_modules");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(KnownModules("").path(), "/home/pat/.config/tavik/known_modules");
  if (savedXdg) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  if (savedHome) setenv("HOME", homeDir.c_str(), 1);
}

TEST(KnownModules, Verdicts) {
  constexpr FirstKey kStore = FirstKey::kStoreAndShow, kConfirm = FirstKey::kConfirmFirst,
                     kUnstored = FirstKey::kUseUnstored;
  struct Case {
    std::string presented, stored, pin;
    bool acceptNew;
    FirstKey first;
    KeyVerdict verdict;
  } cases[] = {
      {kA, "", "", false, kStore, KeyVerdict::kFirstUse},      // first contact at a terminal
      {kA, "", "", false, kConfirm, KeyVerdict::kUnconfirmed}, // ... where a person confirms first
      {kA, "", "", true, kConfirm, KeyVerdict::kUnconfirmed},  // a changed key's pass is no confirmation
      {kA, "", "", false, kUnstored, KeyVerdict::kFirstUse},   // used once, not stored
      {kA, kB, "", false, kUnstored, KeyVerdict::kChanged},    // ... but never instead of another
      {kA, kA, "", false, kConfirm, KeyVerdict::kKnown},       // the same module again
      {kA, kB, "", false, kStore, KeyVerdict::kChanged},       // another key: refused
      {kA, kB, "", false, kConfirm, KeyVerdict::kChanged},     // ... by every tool
      {kA, kB, "", true, kStore, KeyVerdict::kAcceptedNew},    // refused no more when asked
      {kA, kB, kA, false, kStore, KeyVerdict::kPinned},        // a pin decides alone
      {kA, kA, kB, true, kStore, KeyVerdict::kNotPinned},      // ... also against the store
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgeKey(c.presented, c.stored, c.pin, c.acceptNew, c.first), c.verdict)
        << "stored " << c.stored << " pin " << c.pin;
  }
  EXPECT_FALSE(keyAccepted(KeyVerdict::kChanged));
  EXPECT_FALSE(keyAccepted(KeyVerdict::kNotPinned));
  EXPECT_FALSE(keyAccepted(KeyVerdict::kUnconfirmed));
  EXPECT_TRUE(validFingerprint(kA));
  EXPECT_FALSE(validFingerprint(kA.substr(0, kA.size() - 1)));
  EXPECT_FALSE(validFingerprint("MD5:" + kA.substr(7)));
  EXPECT_FALSE(validFingerprint("SHA256:3EGKIcUqWBV2Zv5LsHwW+KJ39wGKEX31PgZTEiboHc="));
}

using test::TlsPeer;

std::string newKey() {
  std::string why;
  return makeModuleKey("00:1B:2C:3D:4E:5F", &why);
}

std::string fingerprintOf(const std::string& pem) {
  ModuleKeyInfo info;
  std::string why;
  checkModuleKey(pem, &info, &why);
  return info.fingerprint;
}

// Connects with `check`, sends a request when connected, and closes.
// Returns connect's result.
int connectAndSend(TvnpConnection* c, uint16_t port, const TlsCheck& check) {
  int r = c->connect("127.0.0.1", port, check, 5000);
  if (r == 0) c->sendAll(std::vector<uint8_t>(32, 0x41));
  c->close();
  return r;
}

TEST(TvnpClientKeyCheck, StoredAtFirstContactRefusedWhenChangedAndNothingSentThen) {
  ConfigHome home;
  TlsCheck check;
  check.storePath = home.store();
  const std::string keyA = newKey(), keyB = newKey();
  TvnpConnection c;
  {
    TlsPeer module(keyA);
    ASSERT_EQ(connectAndSend(&c, module.port(), check), 0) << c.error();
    EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kFirstUse);
    EXPECT_EQ(c.keySeen().fingerprint, fingerprintOf(keyA));
    EXPECT_EQ(c.keySeen().subject, "CN=00:1B:2C:3D:4E:5F");
    EXPECT_EQ(c.keySeen().storePath, home.store());
    EXPECT_EQ(test::readLines(home.store()).back(), "127.0.0.1 " + fingerprintOf(keyA));
    ASSERT_TRUE(module.waitServed(1));
    EXPECT_EQ(module.lastBytes(), 32);

    ASSERT_EQ(connectAndSend(&c, module.port(), check), 0) << c.error();
    EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kKnown);
  }
  // Another module (or someone in the middle) at the same address.
  TlsPeer other(keyB);
  EXPECT_EQ(connectAndSend(&c, other.port(), check), -1);
  EXPECT_TRUE(c.keySeen().refused);
  EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kChanged);
  EXPECT_EQ(c.keySeen().stored, fingerprintOf(keyA));
  EXPECT_NE(c.error().find("has changed"), std::string::npos) << c.error();
  ASSERT_TRUE(other.waitServed(1));
  EXPECT_EQ(other.lastBytes(), 0);  // the handshake, and not a byte more
  EXPECT_EQ(test::readLines(home.store()).back(), "127.0.0.1 " + fingerprintOf(keyA));

  // Accepted on request: stored, and known from then on.
  check.acceptNewKey = true;
  ASSERT_EQ(connectAndSend(&c, other.port(), check), 0) << c.error();
  EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kAcceptedNew);
  check.acceptNewKey = false;
  ASSERT_EQ(connectAndSend(&c, other.port(), check), 0) << c.error();
  EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kKnown);
}

// Where a person confirms keys (the dashboard), a key never seen gets
// nothing: no request, no password, no line in the store. Once confirmed
// (stored) the module is reached; another key later is refused with both
// fingerprints in the error.
TEST(TvnpClientKeyCheck, AKeyToConfirmGetsNothingUntilAPersonStoredIt) {
  ConfigHome home;
  TlsCheck check;
  check.storePath = home.store();
  check.firstKey = FirstKey::kConfirmFirst;
  const std::string keyA = newKey(), keyB = newKey();
  TvnpConnection c;
  {
    TlsPeer module(keyA);
    EXPECT_EQ(connectAndSend(&c, module.port(), check), -1);
    EXPECT_TRUE(c.keySeen().refused);
    EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kUnconfirmed);
    EXPECT_EQ(c.keySeen().fingerprint, fingerprintOf(keyA));
    EXPECT_NE(c.error().find(fingerprintOf(keyA)), std::string::npos) << c.error();
    EXPECT_NE(c.error().find("nothing was sent"), std::string::npos) << c.error();
    ASSERT_TRUE(module.waitServed(1));
    EXPECT_EQ(module.lastBytes(), 0);
    EXPECT_FALSE(test::fileExists(home.store()));

    std::string error;
    ASSERT_EQ(KnownModules(home.store()).store("127.0.0.1", c.keySeen().fingerprint, &error), 0) << error;
    ASSERT_EQ(connectAndSend(&c, module.port(), check), 0) << c.error();
    EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kKnown);
    ASSERT_TRUE(module.waitServed(2));
    EXPECT_EQ(module.lastBytes(), 32);
  }
  TlsPeer other(keyB);
  EXPECT_EQ(connectAndSend(&c, other.port(), check), -1);
  EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kChanged);
  EXPECT_NE(c.error().find(fingerprintOf(keyA)), std::string::npos) << c.error();
  EXPECT_NE(c.error().find(fingerprintOf(keyB)), std::string::npos) << c.error();
  ASSERT_TRUE(other.waitServed(1));
  EXPECT_EQ(other.lastBytes(), 0);
}

TEST(TvnpClientKeyCheck, APinDecidesAndTheStoreIsLeftAlone) {
  ConfigHome home;
  const std::string key = newKey();
  TlsPeer module(key);
  TlsCheck check;
  check.mode = TlsCheck::Mode::kPin;
  check.storePath = home.store();
  check.pin = kA;
  TvnpConnection c;
  EXPECT_EQ(connectAndSend(&c, module.port(), check), -1);
  EXPECT_TRUE(c.keySeen().refused);
  EXPECT_NE(c.error().find("not the pinned " + kA), std::string::npos) << c.error();
  ASSERT_TRUE(module.waitServed(1));
  EXPECT_EQ(module.lastBytes(), 0);
  check.pin = fingerprintOf(key);
  ASSERT_EQ(connectAndSend(&c, module.port(), check), 0) << c.error();
  EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kPinned);
  EXPECT_FALSE(test::fileExists(home.store()));
}

TEST(TvnpClientKeyCheck, AModuleWithoutCertificateIsReachedAnonymouslyOnly) {
  ConfigHome home;
  TlsPeer module("");
  TlsCheck check;
  check.storePath = home.store();
  TvnpConnection c;
  EXPECT_EQ(connectAndSend(&c, module.port(), check), -1);
  EXPECT_TRUE(c.keySeen().noCertificateSuite) << c.error();
  EXPECT_FALSE(c.keySeen().refused);
  check.mode = TlsCheck::Mode::kAnonymous;
  ASSERT_EQ(connectAndSend(&c, module.port(), check), 0) << c.error();
  EXPECT_EQ(c.keySeen().fingerprint, "");
  EXPECT_FALSE(test::fileExists(home.store()));
}

TEST(TvnpClientKeyCheck, ShowingAKeyStoresNothingAndRefusesNothing) {
  ConfigHome home;
  KnownModules known(home.store());
  std::string error;
  ASSERT_EQ(known.store("127.0.0.1", kA, &error), 0) << error;
  const std::string key = newKey();
  TlsPeer module(key);
  TlsCheck check;
  check.mode = TlsCheck::Mode::kShow;
  check.storePath = home.store();
  TvnpConnection c;
  ASSERT_EQ(c.connect("127.0.0.1", module.port(), check, 5000), 0) << c.error();
  EXPECT_EQ(c.keySeen().fingerprint, fingerprintOf(key));
  EXPECT_EQ(c.keySeen().stored, kA);
  EXPECT_EQ(c.keySeen().verdict, KeyVerdict::kChanged);
  c.close();
  EXPECT_EQ(test::readLines(home.store()).back(), "127.0.0.1 " + kA);
}

}  // namespace
}  // namespace tavik::client
