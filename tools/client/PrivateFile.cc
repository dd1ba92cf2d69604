/*
 * Reads and replaces small files that belong to the user alone. Folders are created with mode
 * 0700. A file is replaced by writing a ".new" sibling with mode 0600, syncing it, renaming it
 * over the old file and syncing the folder. DirectoryLock holds an exclusive flock on a folder for
 * as long as the object lives, and lockPrivateDirectory creates the folder and then takes that
 * lock. Failures come back as false or as an unheld lock, with a message built from
 * strerror(errno).
 */
#include "tools/client/PrivateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavik::client {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loops over short writes and retries when interrupted (EINTR). A write error, or a write that
// returns zero bytes, ends the loop with false.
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

}  // namespace

// Examples: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Any existing path ends the walk: the result is whether that path is a directory, and its mode is
// left as it is. Missing parents are made first, by recursion.
bool makePrivateDirectories(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!makePrivateDirectories(directoryOf(dir))) return false;
  // EEXIST means another process made the folder between the stat and the mkdir. That counts as
  // success, and no chmod is done.
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST;
  // A umask may take more away than the group's and others' bits.
  return ::chmod(dir.c_str(), 0700) == 0;
}

// A missing file is a success with empty text. On failure *error is written, so error must not be
// null.
bool readPrivateFile(const std::string& path, std::string* text, bool* missing, std::string* error) {
  text->clear();
  if (missing != nullptr) *missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      if (missing != nullptr) *missing = true;
      return true;
    }
    *error = systemError("cannot read " + path);
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = systemError("cannot read " + path);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, size_t(n));
  }
  return true;
}

bool replacePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  const std::string dir = directoryOf(path);
  if (!makePrivateDirectories(dir)) {
    *error = systemError("cannot make " + dir);
    return false;
  }
  const std::string temp = path + ".new";
  // 0600 whatever the umask, and also when an older file was wider.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The && chain stops at the first failing step, so writing, syncing and renaming only follow the
  // steps that succeeded before them.
  bool ok = fd.valid() && ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), text) &&
            ::fsync(fd.get()) == 0;
  // The result of close counts as well, because a delayed write error can be reported there.
  if (fd.valid() && fd.close() != 0) ok = false;
  // The rename is the only step that touches path, so on any failure the old file is intact and
  // the temporary file is removed.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = systemError("cannot write " + path);
    ::unlink(temp.c_str());
    return false;
  }
  // Syncing the folder is best effort: failing to open or sync it does not change the result.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  return true;
}

DirectoryLock::DirectoryLock(const std::string& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // flock blocks until the lock is free and is retried when interrupted (EINTR). Any other error
  // drops the descriptor, so held() returns false.
  while (fd_.valid() && ::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      fd_.reset();
      break;
    }
  }
}

DirectoryLock lockPrivateDirectory(const std::string& dir, std::string* error) {
  if (!makePrivateDirectories(dir)) {
    *error = "cannot make " + dir + ": " + std::strerror(errno);
    // open("") fails, so this returns an unheld lock while the make error is already in *error.
    return DirectoryLock("");
  }
  DirectoryLock lock(dir);
  // The lock is returned whether or not it is held, so callers must check held().
  if (!lock.held()) *error = "cannot lock " + dir + ": " + std::strerror(errno);
  return lock;
}

}  // namespace tavik::client
