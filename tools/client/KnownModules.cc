/*
 * Keeps the per-user store of module key fingerprints as a line file and decides whether a
 * presented key may be used. find() and store() reread the file at each call. store() validates
 * its input, takes the directory lock, rereads the lines under it and writes the whole text back
 * through replacePrivateFile, so concurrent writers keep each other's lines. judgeKey() and
 * keyAccepted() are pure and take the fingerprint that find() returned as input, with the
 * process-wide first-key default held in an atomic.
 */
#include "tools/client/KnownModules.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tools/client/PrivateFile.h"

namespace tavik::client {
namespace {

// Worked: 32 bytes are 256 bits, and 256/6 rounds up to 43 base64 characters without '=' padding,
// so a fingerprint is exactly 50 characters.
constexpr size_t kFingerprintChars = 7 + 43;  // "SHA256:" + unpadded base64 of 32 bytes

// The address a line is about; "" for comments, blanks and lines without
// a second word.
std::string addressOf(const std::string& line, std::string* fingerprint) {
  std::istringstream words(line);
  std::string address, key;
  // Only the first two words count, so text after the fingerprint is ignored; address is non-empty
  // once extraction succeeds, so address[0] is in range.
  if (!(words >> address >> key) || address[0] == '#') return "";
  *fingerprint = key;
  return address;
}

// The whole file as lines; a missing file has none. false on a read error.
bool readLines(const std::string& path, std::vector<std::string>* lines, std::string* error) {
  std::string text;
  if (!readPrivateFile(path, &text, nullptr, error)) return false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines->push_back(line);
  return true;
}

}  // namespace

KnownModules::KnownModules(std::string path) : path_(path.empty() ? defaultPath() : std::move(path)) {}

std::string KnownModules::defaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is not used, just like an unset one, so this branch only ever
  // returns an absolute path.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/tavik/known_modules";
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like a missing one and falls through to the password database.
  if (home == nullptr || home[0] == '\0') {
    const passwd* user = ::getpwuid(::getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/tavik/known_modules";
}

int KnownModules::find(const std::string& address, std::string* fingerprint,
                       std::string* error) const {
  // Cleared first, so that a failed read and an address with no line both leave an empty
  // fingerprint.
  fingerprint->clear();
  if (path_.empty()) {
    *error = "no home directory for the known modules";
    return -1;
  }
  std::vector<std::string> lines;
  if (!readLines(path_, &lines, error)) return -1;
  for (const std::string& line : lines) {
    std::string key;
    // The first line for the address wins; later duplicates, which store() would drop, are not
    // consulted.
    if (addressOf(line, &key) == address) {
      *fingerprint = key;
      break;
    }
  }
  return 0;
}

int KnownModules::store(const std::string& address, const std::string& fingerprint,
                        std::string* error) const {
  if (path_.empty()) {
    *error = "no home directory for the known modules";
    return -1;
  }
  // Blanks or a leading '#' would make the line read back as another address or as a comment, so
  // such addresses are refused before anything is locked.
  for (char c : address) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      *error = "an address with blanks cannot be stored";
      return -1;
    }
  }
  if (address.empty() || address[0] == '#') {
    *error = "this address cannot be stored";
    return -1;
  }
  if (!validFingerprint(fingerprint)) {
    *error = "not a key fingerprint (SHA256: and 43 characters)";
    return -1;
  }
  const std::string dir = directoryOf(path_);
  // The lock is held until return, across both the read and the write, so a line stored by another
  // tool between them cannot be lost.
  DirectoryLock lock = lockPrivateDirectory(dir, error);
  if (!lock.held()) return -1;
  std::vector<std::string> lines;
  if (!readLines(path_, &lines, error)) return -1;
  // The header comment is written only when the file had no lines; an existing file keeps whatever
  // heading it has.
  std::string text = lines.empty() ? "# Modules met by the tavik tools: ADDRESS SHA256:key-fingerprint\n" : "";
  bool replaced = false;
  for (const std::string& line : lines) {
    std::string key;
    if (addressOf(line, &key) == address) {
      // The new fingerprint takes the place of the first matching line and later matches are
      // dropped; comments and lines addressOf cannot read pass through unchanged.
      if (replaced) continue;  // one line per address
      text += address + " " + fingerprint + "\n";
      replaced = true;
    } else {
      text += line + "\n";
    }
  }
  if (!replaced) text += address + " " + fingerprint + "\n";

  if (!replacePrivateFile(path_, text, error)) return -1;
  return 0;
}

namespace {
// Starts as kStoreAndShow until setDefaultFirstKey changes it; atomic, so threads reading it need
// no lock.
std::atomic<FirstKey> firstKeyDefault{FirstKey::kStoreAndShow};
}  // namespace

FirstKey defaultFirstKey() { return firstKeyDefault.load(); }

void setDefaultFirstKey(FirstKey first) { firstKeyDefault.store(first); }

KeyVerdict judgeKey(const std::string& presented, const std::string& stored, const std::string& pin,
                    bool acceptNewKey, FirstKey first) {
  // A non-empty pin decides alone: stored and acceptNewKey are not looked at. Example: stored
  // empty with a matching pin gives kPinned, not kFirstUse.
  if (!pin.empty()) return presented == pin ? KeyVerdict::kPinned : KeyVerdict::kNotPinned;
  if (stored.empty())
    return first == FirstKey::kConfirmFirst ? KeyVerdict::kUnconfirmed : KeyVerdict::kFirstUse;
  if (presented == stored) return KeyVerdict::kKnown;
  return acceptNewKey ? KeyVerdict::kAcceptedNew : KeyVerdict::kChanged;
}

bool keyAccepted(KeyVerdict verdict) {
  // Accepts kKnown, kFirstUse, kAcceptedNew and kPinned.
  return verdict != KeyVerdict::kChanged && verdict != KeyVerdict::kNotPinned &&
         verdict != KeyVerdict::kUnconfirmed;
}

bool validFingerprint(const std::string& text) {
  if (text.size() != kFingerprintChars || text.compare(0, 7, "SHA256:") != 0) return false;
  for (size_t i = 7; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Only the base64 alphabet without '=' is allowed; a padded form would be 51 characters and
    // already fails the length test.
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace tavik::client
