#include "tools/client/KnownModules.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/UniqueFd.h"

namespace tavik::client {
namespace {

constexpr size_t kFingerprintChars = 7 + 43;  // "SHA256:" + unpadded base64 of 32 bytes

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p; every directory it makes is the user's alone.
bool makeDirectories(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!makeDirectories(directoryOf(dir))) return false;
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST;
  // A umask may take more away than the group's and others' bits.
  return ::chmod(dir.c_str(), 0700) == 0;
}

// The address a line is about; "" for comments, blanks and lines without
// a second word.
std::string addressOf(const std::string& line, std::string* fingerprint) {
  std::istringstream words(line);
  std::string address, key;
  if (!(words >> address >> key) || address[0] == '#') return "";
  *fingerprint = key;
  return address;
}

// The whole file as lines; a missing file has none. false on a read error.
bool readLines(const std::string& path, std::vector<std::string>* lines, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return true;
    *error = systemError("cannot read " + path);
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = systemError("cannot read " + path);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines->push_back(line);
  return true;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Holds an exclusive lock on a directory for as long as it lives.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_.valid() && ::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        break;
      }
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // the lock goes with the descriptor
};

}  // namespace

KnownModules::KnownModules(std::string path) : path_(path.empty() ? defaultPath() : std::move(path)) {}

std::string KnownModules::defaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/tavik/known_modules";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* user = ::getpwuid(::getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/tavik/known_modules";
}

int KnownModules::find(const std::string& address, std::string* fingerprint,
                       std::string* error) const {
  fingerprint->clear();
  if (path_.empty()) {
    *error = "no home directory for the known modules";
    return -1;
  }
  std::vector<std::string> lines;
  if (!readLines(path_, &lines, error)) return -1;
  for (const std::string& line : lines) {
    std::string key;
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
  if (!makeDirectories(dir)) {
    *error = systemError("cannot make " + dir);
    return -1;
  }
  DirectoryLock lock(dir);
  if (!lock.held()) {
    *error = systemError("cannot lock " + dir);
    return -1;
  }
  std::vector<std::string> lines;
  if (!readLines(path_, &lines, error)) return -1;
  std::string text = lines.empty() ? "# Modules met by the tavik tools: ADDRESS SHA256:key-fingerprint\n" : "";
  bool replaced = false;
  for (const std::string& line : lines) {
    std::string key;
    if (addressOf(line, &key) == address) {
      if (replaced) continue;  // one line per address
      text += address + " " + fingerprint + "\n";
      replaced = true;
    } else {
      text += line + "\n";
    }
  }
  if (!replaced) text += address + " " + fingerprint + "\n";

  const std::string temp = path_ + ".new";
  // 0600 whatever the umask, and also when an older file was wider.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  bool ok = fd.valid() && ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), text) &&
            ::fsync(fd.get()) == 0;
  if (fd.valid() && fd.close() != 0) ok = false;
  if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
    *error = systemError("cannot write " + path_);
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}

namespace {
std::atomic<FirstKey> firstKeyDefault{FirstKey::kStoreAndShow};
}  // namespace

FirstKey defaultFirstKey() { return firstKeyDefault.load(); }

void setDefaultFirstKey(FirstKey first) { firstKeyDefault.store(first); }

KeyVerdict judgeKey(const std::string& presented, const std::string& stored, const std::string& pin,
                    bool acceptNewKey, FirstKey first) {
  if (!pin.empty()) return presented == pin ? KeyVerdict::kPinned : KeyVerdict::kNotPinned;
  if (stored.empty())
    return first == FirstKey::kConfirmFirst ? KeyVerdict::kUnconfirmed : KeyVerdict::kFirstUse;
  if (presented == stored) return KeyVerdict::kKnown;
  return acceptNewKey ? KeyVerdict::kAcceptedNew : KeyVerdict::kChanged;
}

bool keyAccepted(KeyVerdict verdict) {
  return verdict != KeyVerdict::kChanged && verdict != KeyVerdict::kNotPinned &&
         verdict != KeyVerdict::kUnconfirmed;
}

bool validFingerprint(const std::string& text) {
  if (text.size() != kFingerprintChars || text.compare(0, 7, "SHA256:") != 0) return false;
  for (size_t i = 7; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace tavik::client
