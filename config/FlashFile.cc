/*
 * Implements the two file operations over plain POSIX calls. replaceFile writes a sibling ".new"
 * file through writeAll, forces it to the medium, renames it over the target, and then syncs the
 * directory that directoryOf derives from the path. readHead reads from the start until the buffer
 * is full or the file ends. Both retry any read or write interrupted by a signal (EINTR).
 */
#include "config/FlashFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/UniqueFd.h"

namespace tavik::flash {

namespace {

// Loops because write may accept fewer bytes than asked. A write of zero bytes counts as failure,
// so the loop cannot spin forever.
bool writeAll(int fd, const unsigned char* p, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Example: "/flash/a" gives "/flash", "/a" gives "/", and a bare "a" gives "." (the working
// directory, where the relative rename happens).
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable. File systems that cannot sync a
// directory say EINVAL; the rename is then as durable as they make it.
bool syncDirectory(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return false;
  // ENOTSUP is accepted as well, as another way a file system says it cannot sync a directory.
  if (::fsync(d.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return false;
  return true;
}

}  // namespace

int replaceFile(const std::string& hostPath, const void* data, size_t size, bool ownerOnly) {
  const std::string temp = hostPath + ".new";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ownerOnly ? 0600 : 0666));
  if (!fd.valid()) return -1;
  // O_CREAT's mode does not apply to a temporary file that already exists.
  bool ok = (!ownerOnly || ::fchmod(fd.get(), 0600) == 0) &&
            writeAll(fd.get(), static_cast<const unsigned char*>(data), size) &&
            ::fsync(fd.get()) == 0;
  // The result of close is checked as part of success; a failure here still removes the temporary
  // file below.
  if (fd.close() != 0) ok = false;
  if (!ok || ::rename(temp.c_str(), hostPath.c_str()) != 0) {
    ::unlink(temp.c_str());
    return -1;
  }
  // Reached only after the rename succeeded, so from here the directory sync alone decides the
  // return value.
  return syncDirectory(directoryOf(hostPath)) ? 0 : -1;
}

OpenResult readHead(const std::string& hostPath, void* data, size_t size, size_t* got) {
  *got = 0;
  UniqueFd fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // ENOTDIR means a component of the path is a file rather than a directory; both cases are
    // reported as missing rather than as a failure.
    return (errno == ENOENT || errno == ENOTDIR) ? OpenResult::kMissing : OpenResult::kFailed;
  }
  auto* p = static_cast<unsigned char*>(data);
  while (*got < size) {
    ssize_t n = ::read(fd.get(), p + *got, size - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpenResult::kFailed;
    }
    // When the file ends before `size` bytes, the result is still kOpened, and a short file shows
    // only in *got being less than `size`.
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return OpenResult::kOpened;
}

}  // namespace tavik::flash
