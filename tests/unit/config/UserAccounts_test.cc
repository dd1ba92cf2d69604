// User accounts: the password digest, the file and its damaged lines, and
// the results of every list operation including the order of errors.
#include "config/UserAccounts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using test::ScopedSysroot;

// Digests worked out with the openssl command line over the 128-byte
// phrase buffer (text, then zeros up to 128 bytes).
const char kPelun[] = "75AD40FED999FC840B53BB736717FB59";
// kEmpty is what passwordDigest gives for the empty password, as KnownPasswords checks. It is also
// stored for accounts in later tests.
const char kSecret1[] = "09B42D9F2DD8935789A2EFE55F61B184";
const char kEmpty[] = "4BA835218B9F1374D7604F81A50FBF85";

// These are the boundary lengths. A 16-character name and a 32-character password are accepted,
// while one character more in either gives kTooLong before the list is read.
const std::string kName16(16, 'n');
const std::string kName17(17, 'n');
const std::string kPass32(32, 'p');
const std::string kPass33(33, 'p');

// The digest as the openssl tool computes it from a file holding the
// 128-byte buffer.
std::string opensslDigest(const std::string& password, const std::string& dir) {
  // The password is followed by a fixed phrase, then resized to 128 bytes, which pads with zeros
  // or cuts a longer phrase. This mirrors the buffer passwordDigest hashes.
  std::string phrase = password + " QuIlL gAtEs KeYpHrAsE 5173926480157392648015739264801573";
  phrase.resize(128, '\0');
  const std::string file = dir + "/phrase.bin";
  // Failures come back as text, so they show up in the EXPECT_EQ message and can never equal a hex
  // digest.
  if (!test::writeFile(file, phrase)) return "write failed";
  std::string out;
  // With -r, "openssl md5" prints the hex digest, a space, then the file name. The text before the
  // first space is kept and uppercased to match passwordDigest's form.
  FILE* p = ::popen(("openssl md5 -r " + file).c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[128] = {};
  if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
  ::pclose(p);
  out = out.substr(0, out.find(' '));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The members are built in declaration order, so root_ exists before store_ and accounts_ are
// constructed and outlives them when the test ends.
class UserAccountsTest : public ::testing::Test {
 protected:
  std::string userFile() const { return root_.path("/flash/tavik_user"); }
  void writeUsers(const std::string& text) { ASSERT_TRUE(test::writeFile(userFile(), text)); }
  std::string users() const { return test::readFile(userFile()); }
  // Makes the user file unreadable: a directory in its place.
  void breakUserFile() { ASSERT_TRUE(std::filesystem::create_directory(userFile())); }
  // readList is expected to return 0 on every call. The list is returned anyway, so a failing test
  // still reports the count it got.
  std::unique_ptr<UserList> list() {
    auto l = std::make_unique<UserList>();
    EXPECT_EQ(accounts_.readList(l.get()), 0);
    return l;
  }

  ScopedSysroot root_;
  ConfigStore store_;
  UserAccounts accounts_{store_};
};

TEST(PasswordDigest, KnownPasswords) {
  EXPECT_EQ(UserAccounts::passwordDigest("pelun"), kPelun);
  EXPECT_EQ(UserAccounts::passwordDigest("Secret#1"), kSecret1);
  EXPECT_EQ(UserAccounts::passwordDigest(""), kEmpty);
}

TEST(PasswordDigest, AgreesWithTheOpensslTool) {
  ScopedSysroot root;
  // The cases cover a plain password, one with a space and a colon (characters the file format
  // also uses), and the longest allowed password.
  for (const std::string& pw : {std::string("pelun"), std::string("a b:c"), kPass32}) {
    SCOPED_TRACE(pw);
    EXPECT_EQ(UserAccounts::passwordDigest(pw.c_str()), opensslDigest(pw, root.root()));
  }
}

// Without a user file, the first verify creates one holding only the administrator line with the
// factory password's digest.
TEST_F(UserAccountsTest, MissingFileGivesTheFactoryAdministrator) {
  EXPECT_EQ(accounts_.verify("admin", "pelun"), AccountResult::kOk);
  EXPECT_EQ(users(), std::string("admin:") + kPelun + "\n");
}

TEST_F(UserAccountsTest, VerifyResults) {
  writeUsers(std::string("admin:") + kPelun + "\nbob:" + kSecret1 + "\n" + kName16 + ":" + kEmpty +
             "\n");
  struct Case {
    const char* name;
    const char* password;
    AccountResult result;
  } const cases[] = {
      {"admin", "pelun", AccountResult::kOk},
      {"bob", "Secret#1", AccountResult::kOk},
      {kName16.c_str(), "", AccountResult::kOk},
      {"admin", "PELUN", AccountResult::kRefused},  // passwords are case sensitive
      {"admin", "Pelun", AccountResult::kRefused},
      {"Admin", "pelun", AccountResult::kUnknownName},  // so are names
      {"bob", "pelun", AccountResult::kRefused},
      {"carol", "pelun", AccountResult::kUnknownName},
      {nullptr, "pelun", AccountResult::kRefused},
      {"admin", nullptr, AccountResult::kRefused},
      {kName17.c_str(), "pelun", AccountResult::kTooLong},
      {"admin", kPass33.c_str(), AccountResult::kTooLong},
      {"admin", kPass32.c_str(), AccountResult::kRefused},
      // The first error wins: missing, then length, then name, then password.
      {kName17.c_str(), nullptr, AccountResult::kRefused},
      {"carol", kPass33.c_str(), AccountResult::kTooLong},
      {"carol", "wrong", AccountResult::kUnknownName},
  };
  for (const Case& c : cases) {
    // A null name or password is printed as "(null)" because a std::string cannot be built from a
    // null pointer.
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "/" + (c.password ? c.password : "(null)"));
    EXPECT_EQ(accounts_.verify(c.name, c.password), c.result);
  }
}

// Null arguments and over-long lengths are judged without touching the file. Only checks that pass
// them reach the unreadable list.
TEST_F(UserAccountsTest, UnreadableListComesAfterLengthChecks) {
  breakUserFile();
  EXPECT_EQ(accounts_.verify(nullptr, "pelun"), AccountResult::kRefused);
  EXPECT_EQ(accounts_.verify(kName17.c_str(), "pelun"), AccountResult::kTooLong);
  EXPECT_EQ(accounts_.verify("admin", "pelun"), AccountResult::kListUnreadable);
  EXPECT_EQ(accounts_.add("bob", kPass33.c_str()), AccountResult::kTooLong);
  EXPECT_EQ(accounts_.add("bob", "x"), AccountResult::kListUnreadable);
  EXPECT_EQ(accounts_.remove(kName17.c_str()), AccountResult::kTooLong);
  EXPECT_EQ(accounts_.remove("admin"), AccountResult::kListUnreadable);
  EXPECT_EQ(accounts_.changePassword("admin", kPass33.c_str()), AccountResult::kTooLong);
  EXPECT_EQ(accounts_.changePassword("admin", "x"), AccountResult::kListUnreadable);
  char buf[64];
  // listNames reports an unreadable list as -2, apart from the -1 it gives for a bad buffer.
  EXPECT_EQ(accounts_.listNames(buf, sizeof buf), -2);
}

TEST_F(UserAccountsTest, MissingFileThatCannotBeCreatedIsUnreadable) {
  // /flash becomes a regular file, so the missing user file cannot be created under it. verify
  // then reports the list as unreadable instead of granting the factory administrator.
  std::filesystem::remove_all(root_.path("/flash"));
  ASSERT_TRUE(test::writeFile(root_.path("/flash"), "x"));
  EXPECT_EQ(accounts_.verify("admin", "pelun"), AccountResult::kListUnreadable);
}

// The cases run in order against the same file, so "bob" is taken once the first case has added
// it. Names with ':', '\n' or '\r' are refused because they would break the one-line-per-account
// format.
TEST_F(UserAccountsTest, AddResults) {
  writeUsers(std::string("admin:") + kPelun + "\n");
  struct Case {
    const char* name;
    const char* password;
    AccountResult result;
  } const cases[] = {
      {"bob", "Secret#1", AccountResult::kOk},
      {kName16.c_str(), kPass32.c_str(), AccountResult::kOk},
      {"bob", "other", AccountResult::kNameTaken},
      {"admin", "x", AccountResult::kNameTaken},
      {nullptr, "x", AccountResult::kRefused},
      {"carol", nullptr, AccountResult::kRefused},
      {"", "x", AccountResult::kRefused},
      {kName17.c_str(), "x", AccountResult::kTooLong},
      {"carol", kPass33.c_str(), AccountResult::kTooLong},
      {"ca:rol", "x", AccountResult::kRefused},  // would read back as "ca" with a wrong digest
      {"carol\n", "x", AccountResult::kRefused},
      {"car\rol", "x", AccountResult::kRefused},
      {kName17.c_str(), nullptr, AccountResult::kRefused},
      {"bob", kPass33.c_str(), AccountResult::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "/" + (c.password ? c.password : "(null)"));
    EXPECT_EQ(accounts_.add(c.name, c.password), c.result);
  }
  // Only the two successful adds reach the file, appended after admin in the order they were made.
  EXPECT_EQ(users(), std::string("admin:") + kPelun + "\nbob:" + kSecret1 + "\n" + kName16 + ":" +
                         UserAccounts::passwordDigest(kPass32.c_str()) + "\n");
  EXPECT_EQ(accounts_.verify("bob", "Secret#1"), AccountResult::kOk);
}

TEST_F(UserAccountsTest, TwoHundredFiftySeventhAccountIsRefused) {
  std::string text;
  for (int i = 0; i < 256; ++i) text += "user" + std::to_string(i) + ":" + kPelun + "\n";
  writeUsers(text);
  EXPECT_EQ(list()->count, 256);
  // The list holds at most 256 accounts. A 257th new name is kTooLong, and the file stays byte for
  // byte the same.
  EXPECT_EQ(accounts_.add("one-more", "x"), AccountResult::kTooLong);
  EXPECT_EQ(users(), text);
  // An existing name is found first.
  EXPECT_EQ(accounts_.add("user7", "x"), AccountResult::kNameTaken);
  EXPECT_EQ(accounts_.remove("user0"), AccountResult::kOk);
  // Removing one account frees a slot, so the same add now succeeds and the count is back at 256.
  EXPECT_EQ(accounts_.add("one-more", "x"), AccountResult::kOk);
  EXPECT_EQ(list()->count, 256);
}

TEST_F(UserAccountsTest, RemoveKeepsTheOrderOfTheRest) {
  writeUsers(std::string("admin:") + kPelun + "\na:" + kEmpty + "\nb:" + kSecret1 + "\nc:" + kEmpty +
             "\n");
  EXPECT_EQ(accounts_.remove(nullptr), AccountResult::kRefused);
  EXPECT_EQ(accounts_.remove(kName17.c_str()), AccountResult::kTooLong);
  // Names are compared case-sensitively, so "A" does not remove "a".
  EXPECT_EQ(accounts_.remove("A"), AccountResult::kUnknownName);
  EXPECT_EQ(accounts_.remove("a"), AccountResult::kOk);
  EXPECT_EQ(users(), std::string("admin:") + kPelun + "\nb:" + kSecret1 + "\nc:" + kEmpty + "\n");
  EXPECT_EQ(accounts_.remove("a"), AccountResult::kUnknownName);
  // Removing the administrator is allowed.
  EXPECT_EQ(accounts_.remove("admin"), AccountResult::kOk);
  // The file still exists after the administrator is removed, so no factory administrator is put
  // back.
  EXPECT_EQ(accounts_.verify("admin", "pelun"), AccountResult::kUnknownName);
}

TEST_F(UserAccountsTest, ChangePasswordResults) {
  writeUsers(std::string("admin:") + kPelun + "\nbob:" + kSecret1 + "\n");
  EXPECT_EQ(accounts_.changePassword(nullptr, "x"), AccountResult::kRefused);
  EXPECT_EQ(accounts_.changePassword("bob", nullptr), AccountResult::kRefused);
  EXPECT_EQ(accounts_.changePassword(kName17.c_str(), "x"), AccountResult::kTooLong);
  EXPECT_EQ(accounts_.changePassword("bob", kPass33.c_str()), AccountResult::kTooLong);
  EXPECT_EQ(accounts_.changePassword("carol", "x"), AccountResult::kUnknownName);
  // A successful change rewrites only bob's digest. The earlier refused calls left the file alone,
  // as the final comparison shows.
  EXPECT_EQ(accounts_.changePassword("bob", "pelun"), AccountResult::kOk);
  EXPECT_EQ(accounts_.verify("bob", "Secret#1"), AccountResult::kRefused);
  EXPECT_EQ(accounts_.verify("bob", "pelun"), AccountResult::kOk);
  EXPECT_EQ(users(), std::string("admin:") + kPelun + "\nbob:" + kPelun + "\n");
}

TEST_F(UserAccountsTest, DamagedLinesAreSkipped) {
  // The line is 200 + 1 + 60 + 9 = 270 characters, with "tail:ABC" lying past character 255. The
  // whole line is dropped, and its tail is not read as an account of its own.
  const std::string longLine = std::string(200, 'x') + ":" + std::string(60, 'y') + "tail:ABC\n";
  writeUsers(std::string(":") + kPelun + "\n"      // no name
             + "nocolon\n"                         // no colon
             + "\n"                                // empty
             + "bob:" + kSecret1 + "\n"            // good
             + longLine                            // over 255 characters: no entry, no tail entry
             + std::string(20, 'l') + ":" + kEmpty + "\n"  // name does not fit
             + std::string(19, 'm') + ":" + kEmpty + "\n"  // name just fits
             + "dig40:" + std::string(40, 'D') + "\n"      // digest does not fit
             + "dig39:" + std::string(39, 'D') + "\n"      // digest just fits
             + "empty:\n"                                  // empty digest
             + "last:a:b");                                // last line without line feed
  auto l = list();
  // Five lines survive. A stored name may be up to 19 characters and a digest up to 39, and the
  // split is at the first colon, so "last:a:b" keeps "a:b" as its digest.
  ASSERT_EQ(l->count, 5);
  EXPECT_STREQ(l->entries[0].name, "bob");
  EXPECT_STREQ(l->entries[0].digest, kSecret1);
  EXPECT_EQ(std::string(l->entries[1].name), std::string(19, 'm'));
  EXPECT_STREQ(l->entries[2].name, "dig39");
  EXPECT_EQ(std::string(l->entries[2].digest), std::string(39, 'D'));
  EXPECT_STREQ(l->entries[3].name, "empty");
  EXPECT_STREQ(l->entries[3].digest, "");
  EXPECT_STREQ(l->entries[4].name, "last");
  EXPECT_STREQ(l->entries[4].digest, "a:b");
  // An empty stored digest never matches.
  EXPECT_EQ(accounts_.verify("empty", ""), AccountResult::kRefused);
}

TEST_F(UserAccountsTest, OverLongLineCountsAsOneLine) {
  // 600 characters: one damaged line, not three pieces.
  std::string text = std::string(300, 'x') + ":" + std::string(299, 'y') + "\n";
  // The long line plus 254 damaged lines make 255 lines, so "in" is the 256th line and still
  // inside the examined part.
  for (int i = 0; i < 254; ++i) text += "damaged line\n";
  text += std::string("in:") + kPelun + "\n";  // line 256
  writeUsers(text);
  auto l = list();
  ASSERT_EQ(l->count, 1);
  EXPECT_STREQ(l->entries[0].name, "in");
}

TEST_F(UserAccountsTest, OnlyTheFirst256LinesAreExamined) {
  std::string text;
  for (int i = 0; i < 255; ++i) text += "damaged line\n";
  text += std::string("in:") + kPelun + "\n";
  text += std::string("out:") + kPelun + "\n";
  writeUsers(text);
  auto l = list();
  ASSERT_EQ(l->count, 1);
  EXPECT_STREQ(l->entries[0].name, "in");
  EXPECT_EQ(accounts_.verify("out", "pelun"), AccountResult::kUnknownName);
}

TEST_F(UserAccountsTest, ReadListRewritesNothing) {
  const std::string text = std::string("nocolon\nadmin:") + kPelun + "\n";
  writeUsers(text);
  list();
  // Reading the list leaves the damaged "nocolon" line in the file.
  EXPECT_EQ(users(), text);
}

TEST_F(UserAccountsTest, ListNames) {
  writeUsers(std::string("admin:") + kPelun + "\neightchr:" + kEmpty + "\n");
  struct Case {
    int size;
    const char* text;
  } const cases[] = {
      {10, "admin\n"},  // 6 + 8 + 2 is not below 10
      {16, "admin\n"},
      {17, "admin\neightchr\n"},
      {7, ""},          // 0 + 5 + 2 is not below 7
      {8, "admin\n"},
      {1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The buffer has four guard bytes past the given size, set to '#', to catch any write beyond
    // it.
    std::string buf(static_cast<size_t>(c.size) + 4, '#');
    EXPECT_EQ(accounts_.listNames(buf.data(), c.size), 0);
    EXPECT_STREQ(buf.c_str(), c.text);
    // Nothing written past the given size.
    EXPECT_EQ(buf.substr(static_cast<size_t>(c.size)), "####");
  }
  char buf[8];
  // A null buffer or a size of 0 or less gives -1 without touching the list.
  EXPECT_EQ(accounts_.listNames(nullptr, 8), -1);
  EXPECT_EQ(accounts_.listNames(buf, 0), -1);
  EXPECT_EQ(accounts_.listNames(buf, -5), -1);
}

TEST_F(UserAccountsTest, FailedWriteKeepsEveryAccount) {
  const std::string text = std::string("admin:") + kPelun + "\nbob:" + kSecret1 + "\n";
  writeUsers(text);
  // A directory in the place of the ".new" file stops the new list from being written. The add
  // fails as kRefused and the original file is kept.
  ASSERT_TRUE(std::filesystem::create_directory(userFile() + ".new"));
  EXPECT_EQ(accounts_.add("carol", "x"), AccountResult::kRefused);
  EXPECT_EQ(users(), text);
  std::filesystem::remove(userFile() + ".new");

  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ is ignored, so crossing the file-size limit makes write() fail instead of killing the
  // test process.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lower = saved;
  // The first line is "admin:" + 32 hex digits + "\n" = 39 bytes, so a 40-byte limit cuts the
  // rewrite inside bob's line.
  lower.rlim_cur = 40;  // the write stops in the second line
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  // The limit and the handler are restored before any assertion, so a failed check cannot leave
  // the process limited.
  AccountResult result = accounts_.changePassword("admin", "new");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(result, AccountResult::kRefused);
  EXPECT_EQ(users(), text);
  // After the failed rewrite, neither a half-written ".new" file nor a changed list remains.
  EXPECT_FALSE(test::fileExists(userFile() + ".new"));
}

// Two PC tools changing accounts at the same moment: every change lands.
TEST_F(UserAccountsTest, ConcurrentChangesAreNotLost) {
  // Four threads each add 8 accounts and rewrite the administrator line between the adds. Any lost
  // update would show up as a failure or as fewer than 33 entries.
  writeUsers(std::string("admin:") + kPelun + "\n");
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "u" + std::to_string(t) + "_" + std::to_string(i);
        if (accounts_.add(name.c_str(), name.c_str()) != AccountResult::kOk) ++failures;
        if (accounts_.changePassword("admin", "pelun") != AccountResult::kOk) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(list()->count, 1 + kThreads * kEach);
  // Each account's password equals its name, so the last account of the last thread can be checked
  // directly.
  EXPECT_EQ(accounts_.verify("u3_7", "u3_7"), AccountResult::kOk);
}

TEST_F(UserAccountsTest, Administrator) {
  writeUsers(std::string("admin:") + kPelun + "\nbob:" + kSecret1 + "\n");
  // Only the account named "admin" with its right password counts. Bob's correct password does not
  // make him the administrator.
  EXPECT_TRUE(accounts_.isAdministrator("admin", "pelun"));
  EXPECT_FALSE(accounts_.isAdministrator("Admin", "pelun"));
  EXPECT_FALSE(accounts_.isAdministrator("admin", "Secret#1"));
  EXPECT_FALSE(accounts_.isAdministrator("bob", "Secret#1"));
  EXPECT_FALSE(accounts_.isAdministrator(nullptr, "pelun"));
}

}  // namespace
}  // namespace tavik
