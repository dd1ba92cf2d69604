/*
 * Keeps the account list as a text file of "name:digest" lines and performs every account
 * operation as a read, change and rewrite of the whole file. Each public operation takes the
 * store's file lock once and calls the Locked read and write inside it. readListLocked creates the
 * administrator account when the file is missing. Passwords are compared only as upper-case hex
 * MD5 digests of a zero-padded phrase. Lines that do not parse are skipped, so the next rewrite
 * leaves them out of the file.
 */
#include "config/UserAccounts.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/HexText.h"
#include "config/FlashFile.h"
#include "platform/Paths.h"

namespace tavik {

namespace {

// The list file write: 0, or -1 when the file could not be replaced.
AccountResult writtenOrRefused(int written) {
  return written == 0 ? AccountResult::kOk : AccountResult::kRefused;
}

// The file holds at most this many lines worth reading, each of at most
// this many characters (line feed included).
constexpr int kMaxLines = UserList::kMaxEntries;
// A stored name (up to 19 characters), a colon, a digest (up to 39) and a line feed need at most
// 60, so this bound only stops a malformed line from growing `line` without end.
constexpr size_t kMaxLineLength = 255;

// Owns one stdio stream.
class File {
 public:
  explicit File(FILE* f) : f_(f) {}
  ~File() {
    if (f_ != nullptr) std::fclose(f_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  FILE* get() const { return f_; }

 private:
  FILE* f_;
};

// Reads the next line, line feed included, into `line`. A line longer
// than kMaxLineLength is consumed whole and flagged in `tooLong`, so its
// tail is never taken for a line of its own. False at end of file.
bool nextLine(FILE* f, std::string* line, bool* tooLong) {
  line->clear();
  *tooLong = false;
  int c;
  while ((c = std::getc(f)) != EOF) {
    // The line feed counts toward the bound: a line of 255 characters plus its feed is flagged as
    // too long.
    if (line->size() < kMaxLineLength) {
      line->push_back(static_cast<char>(c));
    } else {
      *tooLong = true;
    }
    if (c == '\n') break;
  }
  // A 300-character line keeps its first 255 characters, consumes the other 45 and the feed, and
  // returns true with `tooLong` set; an empty read with `tooLong` false means end of file.
  return !line->empty() || *tooLong;
}

// Appends the account of one file line to `list`, or skips the line when
// it is not "name:digest" with both parts fitting their fields.
void parseLine(std::string_view line, UserList* list) {
  // A zero byte would cut the stored field short when fieldText reads it back with strnlen, so
  // such lines are dropped.
  if (line.find('\0') != std::string_view::npos) return;
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  if (line.back() == '\n') line.remove_suffix(1);
  std::string_view name = line.substr(0, colon);
  std::string_view digest = line.substr(colon + 1);
  // Each field needs room for its terminating zero: a 19-character name fits name[20], and a
  // 20-character one is skipped.
  if (name.size() >= sizeof(UserEntry::name) || digest.size() >= sizeof(UserEntry::digest)) return;
  // Accounts beyond 256 are ignored rather than failing the read.
  if (list->count >= UserList::kMaxEntries) return;
  UserEntry& e = list->entries[list->count++];
  // Zeroing first leaves both fields zero-terminated after the copies.
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.name, name.data(), name.size());
  std::memcpy(e.digest, digest.data(), digest.size());
}

std::string_view fieldText(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// Index of the first entry named `name`, or -1.
int findEntry(const UserList& list, std::string_view name) {
  // A negative or oversized count in a caller's list is clamped, so the loop stays inside
  // entries[].
  int count = list.count < 0 ? 0 : std::min(list.count, UserList::kMaxEntries);
  for (int i = 0; i < count; ++i) {
    if (fieldText(list.entries[i].name, sizeof list.entries[i].name) == name) return i;
  }
  return -1;
}

void setDigest(UserEntry* e, const std::string& digest) {
  std::memset(e->digest, 0, sizeof e->digest);
  // A 32-digit digest fits; anything longer is cut to 39 bytes so the final zero stays.
  std::memcpy(e->digest, digest.data(), std::min(digest.size(), sizeof e->digest - 1));
}

// Reads at most limit+1 bytes: with a limit of 16, a 17-character name returns true after 17
// reads.
bool longerThan(const char* text, size_t limit) { return strnlen(text, limit + 1) > limit; }

}  // namespace

std::string UserAccounts::passwordDigest(const char* password) {
  unsigned char phrase[128];
  std::memset(phrase, 0, sizeof phrase);
  // snprintf stops at 127 characters plus a zero, and the rest of the 128 bytes stay zero from the
  // memset.
  std::snprintf(reinterpret_cast<char*>(phrase), sizeof phrase,
                "%s QuIlL gAtEs KeYpHrAsE 5173926480157392648015739264801573",
                password != nullptr ? password : "");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  // The zero bytes after the phrase are part of the digest.
  if (EVP_Digest(phrase, sizeof phrase, md, &mdLength, EVP_md5(), nullptr) != 1 || mdLength != 16) {
    // An empty digest signals failure; verify, add and changePassword turn it into kRefused.
    return {};
  }
  // 16 bytes become 32 hex digits, which fit UserEntry::digest with its zero.
  return hex::encode(md, mdLength, hex::Case::kUpper);
}

int UserAccounts::readList(UserList* out) {
  if (out == nullptr) return -1;
  return store_.withFileLock([&] { return readListLocked(out); });
}

int UserAccounts::writeList(const UserList& list) {
  return store_.withFileLock([&] { return writeListLocked(list); });
}

int UserAccounts::readListLocked(UserList* out) {
  const std::string path = platform::hostPath(ConfigStore::kUserFile);
  File f(std::fopen(path.c_str(), "rb"));
  if (f.get() == nullptr) {
    // Any other open failure (permissions, I/O) is reported instead of being replaced by the
    // default list.
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    // First start or after a reset: the administrator with the factory
    // password.
    std::memset(out->entries, 0, sizeof out->entries[0]);
    out->count = 1;
    std::strcpy(out->entries[0].name, kAdminName);
    setDigest(&out->entries[0], passwordDigest(kDefaultPassword));
    return writeListLocked(*out);
  }
  out->count = 0;
  std::string line;
  bool tooLong = false;
  // The limit counts lines read, including skipped ones, so a file with 256 bad lines ahead of
  // good ones yields no accounts.
  for (int n = 0; n < kMaxLines && nextLine(f.get(), &line, &tooLong); ++n) {
    if (!tooLong) parseLine(line, out);
  }
  // ferror separates a read failure from end of file; `out` may then hold a partial list.
  return std::ferror(f.get()) ? -1 : 0;
}

int UserAccounts::writeListLocked(const UserList& list) {
  std::string text;
  int count = list.count < 0 ? 0 : std::min(list.count, UserList::kMaxEntries);
  for (int i = 0; i < count; ++i) {
    const UserEntry& e = list.entries[i];
    text.append(fieldText(e.name, sizeof e.name));
    text.push_back(':');
    text.append(fieldText(e.digest, sizeof e.digest));
    text.push_back('\n');
  }
  // The whole file is rewritten each time; only entries that parsed survive.
  return flash::replaceFile(platform::hostPath(ConfigStore::kUserFile), text.data(), text.size());
}

AccountResult UserAccounts::verify(const char* name, const char* password) {
  if (name == nullptr || password == nullptr) return AccountResult::kRefused;
  if (longerThan(name, kMaxName) || longerThan(password, kMaxPassword))
    return AccountResult::kTooLong;
  auto list = std::make_unique<UserList>();
  return store_.withFileLock([&] {
    // The read and the comparison both happen under one lock, so a concurrent password change is
    // seen either fully or not at all.
    if (readListLocked(list.get()) != 0) return AccountResult::kListUnreadable;
    int i = findEntry(*list, name);
    if (i < 0) return AccountResult::kUnknownName;
    std::string digest = passwordDigest(password);
    if (digest.empty()) return AccountResult::kRefused;
    bool same = fieldText(list->entries[i].digest, sizeof list->entries[i].digest) == digest;
    return same ? AccountResult::kOk : AccountResult::kRefused;
  });
}

AccountResult UserAccounts::add(const char* name, const char* password) {
  if (name == nullptr || password == nullptr || *name == '\0') return AccountResult::kRefused;
  if (longerThan(name, kMaxName) || longerThan(password, kMaxPassword))
    return AccountResult::kTooLong;
  // The file keeps one "name:digest" line per account: such a name could
  // not be read back as itself.
  if (std::strpbrk(name, ":\r\n") != nullptr) return AccountResult::kRefused;
  std::string digest = passwordDigest(password);
  if (digest.empty()) return AccountResult::kRefused;
  auto list = std::make_unique<UserList>();
  return store_.withFileLock([&] {
    if (readListLocked(list.get()) != 0) return AccountResult::kListUnreadable;
    if (findEntry(*list, name) >= 0) return AccountResult::kNameTaken;
    // A full list is reported as kTooLong, the same code used for an overlong name.
    if (list->count >= UserList::kMaxEntries) return AccountResult::kTooLong;
    UserEntry& e = list->entries[list->count++];
    std::memset(&e, 0, sizeof e);
    // The name was checked to be at most 16 characters, so it fits name[20] with a zero left by
    // the memset.
    std::memcpy(e.name, name, std::strlen(name));
    setDigest(&e, digest);
    return writtenOrRefused(writeListLocked(*list));
  });
}

AccountResult UserAccounts::remove(const char* name) {
  if (name == nullptr) return AccountResult::kRefused;
  if (longerThan(name, kMaxName)) return AccountResult::kTooLong;
  auto list = std::make_unique<UserList>();
  return store_.withFileLock([&] {
    if (readListLocked(list.get()) != 0) return AccountResult::kListUnreadable;
    int i = findEntry(*list, name);
    if (i < 0) return AccountResult::kUnknownName;
    // Shifts the later entries down by one; for the last entry the size is zero and nothing moves.
    std::memmove(&list->entries[i], &list->entries[i + 1],
                 sizeof(UserEntry) * static_cast<size_t>(list->count - i - 1));
    --list->count;
    return writtenOrRefused(writeListLocked(*list));
  });
}

AccountResult UserAccounts::changePassword(const char* name, const char* newPassword) {
  if (name == nullptr || newPassword == nullptr) return AccountResult::kRefused;
  if (longerThan(name, kMaxName) || longerThan(newPassword, kMaxPassword))
    return AccountResult::kTooLong;
  std::string digest = passwordDigest(newPassword);
  if (digest.empty()) return AccountResult::kRefused;
  auto list = std::make_unique<UserList>();
  return store_.withFileLock([&] {
    if (readListLocked(list.get()) != 0) return AccountResult::kListUnreadable;
    int i = findEntry(*list, name);
    if (i < 0) return AccountResult::kUnknownName;
    setDigest(&list->entries[i], digest);
    return writtenOrRefused(writeListLocked(*list));
  });
}

int UserAccounts::listNames(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  auto list = std::make_unique<UserList>();
  // readList takes the lock itself, and the buffer is filled after the lock is released.
  if (readList(list.get()) != 0) return -2;
  std::memset(buffer, 0, static_cast<size_t>(size));
  size_t used = 0;
  for (int i = 0; i < list->count; ++i) {
    std::string_view name = fieldText(list->entries[i].name, sizeof list->entries[i].name);
    // The 2 covers the line feed and the terminating zero: with size 8, "admin" needs 0+5+2=7 < 8,
    // so "admin\n" is written and the zero is left by the memset.
    if (used + name.size() + 2 >= static_cast<size_t>(size)) break;
    std::memcpy(buffer + used, name.data(), name.size());
    used += name.size();
    buffer[used++] = '\n';
  }
  return 0;
}

bool UserAccounts::isAdministrator(const char* name, const char* password) {
  // The name is compared first, so only "admin" causes the file to be read.
  return name != nullptr && std::strcmp(name, kAdminName) == 0 &&
         verify(name, password) == AccountResult::kOk;
}

}  // namespace tavik
