// Module names on the PC: kept by the module's Ethernet address and key,
// so that a module keeps its name at another address and a module with
// another key under the same Ethernet address does not inherit it; the
// file private, rewritten whole, and a damaged file refused with its line
// and never written over; labels checked as a person types them; and the
// identity read from real TLS peers standing in for admin ports.
#include "tools/client/ModuleNames.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <thread>

#include "config/ModuleKey.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TlsPeer.h"
#include "tools/client/KnownModules.h"

namespace tavik::client {
namespace {

const std::string kA = "SHA256:3EGKIcUqWBV2Zv5LsHwW+KJ39wGKEX31PgZTEiboHck";
const std::string kB = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const ModuleIdentity kFront{"00:1B:2C:3D:4E:5F", kA};

class NamesHome {
 public:
  NamesHome() {
    char pattern[] = "/tmp/tavik-names-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~NamesHome() { std::filesystem::remove_all(dir_); }
  std::string file() const { return dir_ + "/tavik/module_names"; }
  std::string dir() const { return dir_; }

 private:
  std::string dir_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ModuleNames, ANameIsKeptByEthernetAddressAndKeyInAPrivateFile) {
  NamesHome home;
  ModuleNames names(home.file());
  std::string error;
  NameFound found;
  ASSERT_EQ(names.find(kFront, &found, &error), 0) << error;  // no file yet
  EXPECT_EQ(found.state, NameState::kUnnamed);

  ASSERT_EQ(names.set(kFront, {"  Front desk ", "Hall, left of the door"}, &error), 0) << error;
  ASSERT_EQ(names.set({"00:1b:2c:3d:4e:60", kB}, {"Back office", ""}, &error), 0) << error;
  EXPECT_EQ(std::filesystem::status(home.file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(home.dir() + "/tavik").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(test::fileExists(home.file() + ".new"));

  // Another program (the dashboard, tavikctl) reads what this one stored;
  // the Ethernet address in either case is the same module.
  ModuleNames other(home.file());
  ASSERT_EQ(other.find({"00:1b:2c:3d:4e:5f", kA}, &found, &error), 0) << error;
  EXPECT_EQ(found.state, NameState::kNamed);
  EXPECT_EQ(found.label.name, "Front desk");
  EXPECT_EQ(found.label.location, "Hall, left of the door");
  ASSERT_EQ(other.find({"00:1B:2C:3D:4E:60", kB}, &found, &error), 0);
  EXPECT_EQ(found.label.name, "Back office");

  // Renamed: one line per module; an empty label forgets it.
  ASSERT_EQ(names.set(kFront, {"Front desk 2", "Hall"}, &error), 0) << error;
  std::vector<NamedModule> all;
  ASSERT_EQ(names.list(&all, &error), 0) << error;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].label.name, "Front desk 2");
  ASSERT_EQ(names.set({"00:1B:2C:3D:4E:60", kB}, {"", ""}, &error), 0) << error;
  ASSERT_EQ(names.list(&all, &error), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].identity.mac, "00:1B:2C:3D:4E:5F");
}

// The same Ethernet address with another key: the old name is not given to
// it, only shown as the name of the key it had; naming it again takes the
// new key.
TEST(ModuleNames, AnotherKeyUnderTheSameEthernetAddressDoesNotInheritTheName) {
  NamesHome home;
  ModuleNames names(home.file());
  std::string error;
  ASSERT_EQ(names.set(kFront, {"Front desk", "Hall"}, &error), 0) << error;
  NameFound found;
  ASSERT_EQ(names.find({kFront.mac, kB}, &found, &error), 0) << error;
  EXPECT_EQ(found.state, NameState::kKeyChanged);
  EXPECT_EQ(found.storedKey, kA);
  EXPECT_EQ(found.label.name, "Front desk");
  // The same key under another Ethernet address is not that module either.
  ASSERT_EQ(names.find({"00:1B:2C:3D:4E:61", kA}, &found, &error), 0);
  EXPECT_EQ(found.state, NameState::kUnnamed);

  ASSERT_EQ(names.set({kFront.mac, kB}, {"Front desk", "Hall"}, &error), 0) << error;
  ASSERT_EQ(names.find({kFront.mac, kB}, &found, &error), 0);
  EXPECT_EQ(found.state, NameState::kNamed);
  ASSERT_EQ(names.find(kFront, &found, &error), 0);
  EXPECT_EQ(found.state, NameState::kKeyChanged);
}

// A file someone edited into a shape this code cannot read: reading says
// where, and a new name is refused rather than written over the file.
TEST(ModuleNames, ADamagedFileIsRefusedWithItsLineAndNotWrittenOver) {
  struct Case {
    const char* why;
    std::string text;
    int line;
  } cases[] = {
      {"three fields", "# names\n00:1B:2C:3D:4E:5F\t" + kA + "\tFront desk\n", 2},
      {"not an Ethernet address", "00-1B-2C-3D-4E-5F\t" + kA + "\tFront\t\n", 1},
      {"not a key", "00:1B:2C:3D:4E:5F\tSHA256:short\tFront\t\n", 1},
      {"an empty name", "00:1B:2C:3D:4E:5F\t" + kA + "\t\tHall\n", 1},
      {"a control character", "\n00:1B:2C:3D:4E:5F\t" + kA + "\tFr\x1bont\t\n", 2},
      {"cut UTF-8", "00:1B:2C:3D:4E:5F\t" + kA + "\tFront \xC3\tHall\n", 1},
  };
  for (const Case& c : cases) {
    NamesHome home;
    std::filesystem::create_directories(home.dir() + "/tavik");
    { std::ofstream(home.file(), std::ios::binary) << c.text; }
    ModuleNames names(home.file());
    std::string error;
    NameFound found;
    EXPECT_EQ(names.find(kFront, &found, &error), -1) << c.why;
    EXPECT_NE(error.find("damaged at line " + std::to_string(c.line)), std::string::npos)
        << c.why << ": " << error;
    error.clear();
    EXPECT_EQ(names.set({"00:1B:2C:3D:4E:70", kB}, {"Back office", ""}, &error), -1) << c.why;
    EXPECT_NE(error.find("damaged"), std::string::npos) << c.why << ": " << error;
    EXPECT_EQ(readAll(home.file()), c.text) << c.why;
  }
}

// Two tools naming modules at once (the dashboard and tavikctl) both keep
// their names; a new file a crash left half written beside the file is
// neither read nor in the way.
TEST(ModuleNames, ToolsNamingAtOnceBothKeepTheirNames) {
  NamesHome home;
  std::filesystem::create_directories(home.dir() + "/tavik");
  { std::ofstream(home.file() + ".new") << "00:1B:2C:3D:4E:5F\tSHA256:cut"; }
  std::vector<std::thread> tools;
  for (int t = 0; t < 8; ++t) {
    tools.emplace_back([&home, t] {
      ModuleNames names(home.file());
      std::string error;
      for (int i = 0; i < 5; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "00:1B:2C:3D:%02X:%02X", t, i);
        EXPECT_EQ(names.set({mac, kA}, {"Module " + std::to_string(t * 5 + i), ""}, &error), 0) << error;
      }
    });
  }
  for (auto& t : tools) t.join();
  std::vector<NamedModule> all;
  std::string error;
  ASSERT_EQ(ModuleNames(home.file()).list(&all, &error), 0) << error;
  EXPECT_EQ(all.size(), 40u);
  EXPECT_FALSE(test::fileExists(home.file() + ".new"));
}

TEST(ModuleNames, TheFileLivesBesideTheKnownModules) {
  const char* saved = getenv("XDG_CONFIG_HOME");
  const std::string savedText = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(ModuleNames::defaultPath(), "/cfg/tavik/module_names");
  EXPECT_EQ(ModuleNames("").path(), "/cfg/tavik/module_names");
  if (saved) setenv("XDG_CONFIG_HOME", savedText.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

TEST(ModuleNames, LabelsAreCheckedAsAPersonTypesThem) {
  struct Case {
    const char* why;
    ModuleLabel label;
    const char* field;  // "" when accepted
  } cases[] = {
      {"a name and a location", {"Front desk", "Hall, left"}, ""},
      {"UTF-8 letters", {"Réception Ø", "Büro 2 — Tür"}, ""},
      {"64 characters", {std::string(64, 'n'), ""}, ""},
      {"64 two-byte characters", {[] { std::string s; for (int i = 0; i < 64; ++i) s += "é"; return s; }(), ""}, ""},
      {"no name", {"   ", "Hall"}, "name"},
      {"65 characters", {std::string(65, 'n'), ""}, "name"},
      {"a line break", {"Front\ndesk", ""}, "name"},
      {"a tab", {"Front\tdesk", ""}, "name"},
      {"a C1 control", {"Front\xC2\x85", ""}, "name"},
      {"an overlong form", {"Front\xC0\xAF", ""}, "name"},
      {"a long location", {"Front", std::string(129, 'l')}, "location"},
      {"an escape in the location", {"Front", "Hall\x1b[2J"}, "location"},
  };
  for (const Case& c : cases) {
    ModuleLabel label = c.label;
    std::string error, field;
    const int rc = checkModuleLabel(&label, &error, &field);
    EXPECT_EQ(rc, c.field[0] == '\0' ? 0 : -1) << c.why << ": " << error;
    EXPECT_EQ(field, c.field) << c.why;
  }
  // Nor does set() store what the check refuses.
  NamesHome home;
  std::string error;
  EXPECT_EQ(ModuleNames(home.file()).set(kFront, {"Front\ndesk", ""}, &error), -1);
  EXPECT_FALSE(test::fileExists(home.file()));
  EXPECT_EQ(ModuleNames(home.file()).set({"", kA}, {"Front", ""}, &error), -1);
}

TEST(ModuleNames, TheEthernetAddressComesFromTheCertificateSubject) {
  EXPECT_EQ(macOfSubject("CN=00:1b:2c:3d:4e:5f"), "00:1B:2C:3D:4E:5F");
  EXPECT_EQ(macOfSubject("O=Tavik/CN=00:1B:2C:3D:4E:5F"), "00:1B:2C:3D:4E:5F");
  EXPECT_EQ(macOfSubject("CN=00:1B:2C:3D:4E:5F0"), "");
  EXPECT_EQ(macOfSubject("CN=printer"), "");
  EXPECT_EQ(macOfSubject("XCN=00:1B:2C:3D:4E:5F"), "");
  EXPECT_EQ(macOfSubject(""), "");
}

// One module reached at two addresses, and after a move to another
// address: the same identity, so the same name. A module with its own key
// under the same Ethernet address is not given it.
TEST(ModuleNames, AModuleThatMovesAddressKeepsItsName) {
  std::string why;
  const std::string key = makeModuleKey("00:1B:2C:3D:4E:5F", &why);
  const std::string other = makeModuleKey("00:1B:2C:3D:4E:5F", &why);
  test::TlsPeer before(key, {"127.0.0.1"});
  ASSERT_NE(before.port(), 0);
  test::TlsPeer after(key, {"127.0.0.2"}, before.port());
  test::TlsPeer impostor(other, {"127.0.0.3"}, before.port());
  ASSERT_NE(after.port(), 0);
  ASSERT_NE(impostor.port(), 0);

  NamesHome home;
  ModuleNames names(home.file());
  ModuleIdentity at1, at2, at3;
  std::string error;
  ASSERT_EQ(identifyModule("127.0.0.1", 3000, &at1, &error, before.port()), 0) << error;
  EXPECT_EQ(at1.mac, "00:1B:2C:3D:4E:5F");
  ASSERT_EQ(names.set(at1, {"Front desk", "Hall"}, &error), 0) << error;
  ASSERT_TRUE(before.waitServed(1));
  EXPECT_EQ(before.lastBytes(), 0);  // only looked at: nothing was sent

  ASSERT_EQ(identifyModule("127.0.0.2", 3000, &at2, &error, before.port()), 0) << error;
  NameFound found;
  ASSERT_EQ(names.find(at2, &found, &error), 0) << error;
  EXPECT_EQ(found.state, NameState::kNamed);
  EXPECT_EQ(found.label.name, "Front desk");

  ASSERT_EQ(identifyModule("127.0.0.3", 3000, &at3, &error, before.port()), 0) << error;
  ASSERT_EQ(names.find(at3, &found, &error), 0) << error;
  EXPECT_EQ(found.state, NameState::kKeyChanged);

  // A module that does not answer has no identity.
  const uint16_t port = before.port();
  ModuleIdentity none;
  EXPECT_EQ(identifyModule("127.0.0.4", 1000, &none, &error, port), -1);
  EXPECT_FALSE(none.known());
}

// Both private stores start a change the same way: where their folder
// cannot be made (a file stands in its place) each says which folder and
// why, and nothing is written.
TEST(PrivateStores, AFolderThatCannotBeMadeIsNamedInTheError) {
  NamesHome home;
  const std::string blocked = home.dir() + "/blocked";
  std::ofstream(blocked) << "a file where the folder should be\n";
  const std::string dir = blocked + "/tavik";
  std::string error;
  EXPECT_EQ(KnownModules(dir + "/known_modules").store("10.0.0.2", kA, &error), -1);
  EXPECT_EQ(error, "cannot make " + dir + ": Not a directory");
  error.clear();
  EXPECT_EQ(ModuleNames(dir + "/module_names").set(kFront, {"Front desk", ""}, &error), -1);
  EXPECT_EQ(error, "cannot make " + dir + ": Not a directory");
  EXPECT_EQ(readAll(blocked), "a file where the folder should be\n");
}

}  // namespace
}  // namespace tavik::client
