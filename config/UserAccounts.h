// The module's user accounts in /flash/tavik_user: one "name:digest" line
// per account, the digest being MD5 over the password in a fixed 128-byte
// phrase. Public face of config/: the command service, the OCP login and
// the administrator operations check passwords here.
//
// Every operation takes the ConfigStore's file lock once, for its read of
// the file and, when it changes the list, the write back, so two changes
// at the same moment (two PC tools adding users) both land.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigStore.h"

namespace tavik {

// What an account operation says. The numbers are the ones the module has
// always returned; a name in the comment of each operation tells its cases.
enum class AccountResult : int {
  kOk = 0,
  kRefused = -1,  // missing or invalid argument, wrong password, or the write failed
  kTooLong = -2,  // name over 16 or password over 32 characters, or no room for another account
  kListUnreadable = -3,  // the account list cannot be read
  kUnknownName = -4,     // no account of that name
  kNameTaken = -4,       // adding: an account of that name exists
};

struct UserEntry {
  char name[20];    // zero-terminated; operations accept at most 16 characters
  char digest[40];  // 32 upper-case hex digits, zero-terminated
};

struct UserList {
  static constexpr int kMaxEntries = 256;
  int32_t count = 0;
  UserEntry entries[kMaxEntries];
};

class UserAccounts {
 public:
  static constexpr size_t kMaxName = 16;
  static constexpr size_t kMaxPassword = 32;
  static constexpr const char* kAdminName = "admin";
  static constexpr const char* kDefaultPassword = "pelun";

  // Borrows the store for its file lock; does not own it.
  explicit UserAccounts(ConfigStore& store) : store_(store) {}
  UserAccounts(const UserAccounts&) = delete;
  UserAccounts& operator=(const UserAccounts&) = delete;

  // The 32 upper-case hex digits of a password's digest.
  static std::string passwordDigest(const char* password);

  // Fills `out` from the file: 0. A missing file is replaced by the single
  // account "admin"/"pelun", written out, and the write's result returned.
  // -1 when the file exists but cannot be read. At most 256 lines are
  // examined; lines without a name before a colon, over 255 characters,
  // or whose name or digest does not fit the entry are skipped.
  int readList(UserList* out);
  // Writes the whole list: 0, or -1 when the file cannot be replaced.
  int writeList(const UserList& list);

  // kOk on a match; kRefused for a missing argument or a wrong password;
  // kTooLong, kListUnreadable, kUnknownName.
  AccountResult verify(const char* name, const char* password);
  // kOk; kRefused for a missing or empty name, a missing password, a name
  // with ':' or a line break, or a failed write; kTooLong also when the list
  // already holds 256 accounts; kListUnreadable; kNameTaken.
  AccountResult add(const char* name, const char* password);
  // kOk; kRefused for a missing name or a failed write; kTooLong,
  // kListUnreadable, kUnknownName.
  AccountResult remove(const char* name);
  // As for verify, and kRefused for a failed write.
  AccountResult changePassword(const char* name, const char* newPassword);
  // Writes each name and a line feed into `buffer`, in file order, while
  // they fit with room for the terminating zero. 0; -1 for a missing buffer
  // or a size below 1; -2 when the list cannot be read.
  int listNames(char* buffer, int size);

  // True when `name` is exactly "admin" and its password verifies.
  bool isAdministrator(const char* name, const char* password);

 private:
  // The file operations proper; they run inside ConfigStore::withFileLock.
  int readListLocked(UserList* out);
  int writeListLocked(const UserList& list);

  ConfigStore& store_;
};

}  // namespace tavik
