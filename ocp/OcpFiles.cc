/*
 * File helpers for the module's store directories. Module paths go through platform::hostPath.
 * DirectoryReader and FileWriter close their POSIX handles on destruction. The free functions
 * list, delete and write whole files, and report failure as false rather than throwing.
 */
#include "ocp/OcpFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Paths.h"

namespace tavik::ocp {
namespace {

// Owns an open directory stream.
class DirectoryReader {
 public:
  // opendir returns null on failure. Callers must check isOpen before nextFile, which calls
  // readdir on dir_ without a check.
  explicit DirectoryReader(const std::string& hostDir) : dir_(opendir(hostDir.c_str())) {}
  ~DirectoryReader() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  bool isOpen() const { return dir_ != nullptr; }
  // The next regular file's name, or false at the end.
  bool nextFile(const std::string& hostDir, std::string* name, off_t* size) {
    while (dirent* e = readdir(dir_)) {
      struct stat st;
      // hostDir is joined to the name with no separator, so it must already end with one. stat
      // follows links, and anything that is not a regular file, including . and .., is skipped.
      std::string path = hostDir + e->d_name;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      *name = e->d_name;
      *size = st.st_size;
      return true;
    }
    return false;
  }

 private:
  DIR* dir_;
};

// Owns a file descriptor.
class FileWriter {
 public:
  explicit FileWriter(const std::string& hostPath)
      : fd_(::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~FileWriter() { close(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  bool writeAll(const uint8_t* data, size_t length) {
    while (length > 0) {
      ssize_t n = ::write(fd_, data, length);
      if (n < 0 && errno == EINTR) continue;
      // After the EINTR retry, a zero-byte write also counts as failure, which keeps the loop from
      // spinning without progress.
      if (n <= 0) return false;
      data += n;
      length -= size_t(n);
    }
    return true;
  }
  bool close() {
    // Setting fd_ to -1 makes a second close, such as the destructor's after an explicit close, a
    // no-op that reports success.
    if (fd_ < 0) return true;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0;
  }

 private:
  int fd_;
};

}  // namespace

void makeStoreDirectories() {
  // mkdir results are ignored, so directories that already exist cause no error.
  for (const char* dir : {kStoreDir, kImageDir, kFontDir, kFormatDir})
    ::mkdir(platform::hostPath(dir).c_str(), 0755);
}

bool isPlainFileName(std::string_view name) {
  // Rejects empty names, names that are too long, and names with '/', '*' or "..". The test is on
  // the substring, so "a..b" is rejected as well.
  return !name.empty() && name.size() <= kMaxNameLength &&
         name.find('/') == std::string_view::npos && name.find('*') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string temporaryImagePath(int sessionNumber) {
  // The session number keeps concurrent sessions from writing to the same temporary image.
  return "/tmp/ocptmpimage." + std::to_string(sessionNumber) + ".img";
}

void appendListing(const char* dir, std::string* out) {
  std::string hostDir = platform::hostPath(dir);
  DirectoryReader reader(hostDir);
  int count = 0;
  std::string name;
  off_t size = 0;
  char line[32];
  while (reader.isOpen() && reader.nextFile(hostDir, &name, &size)) {
    // The size is right-aligned in eight columns, and larger sizes widen the line. Thirty-two
    // bytes hold any long long and the two spaces.
    std::snprintf(line, sizeof line, "%8lld  ", static_cast<long long>(size));
    out->append(line);
    out->append(name);
    out->append("\r\n");
    ++count;
  }
  // The count line is always appended. It reads "0 Files" when the directory cannot be opened.
  std::snprintf(line, sizeof line, "%d Files\r\n", count);
  out->append(line);
}

bool removeAllFiles(const char* dir) {
  std::string hostDir = platform::hostPath(dir);
  DirectoryReader reader(hostDir);
  if (!reader.isOpen()) return false;
  bool ok = true;
  std::string name;
  off_t size = 0;
  while (reader.nextFile(hostDir, &name, &size))
    if (::unlink((hostDir + name).c_str()) != 0) ok = false;
  return ok;
}

bool removeFile(const std::string& modulePath) {
  return ::unlink(platform::hostPath(modulePath).c_str()) == 0;
}

bool writeWholeFile(const std::string& modulePath, const uint8_t* data, size_t length) {
  std::string hostPath = platform::hostPath(modulePath);
  // Zero-length data deletes any existing file and reports failure.
  if (length == 0) {
    ::unlink(hostPath.c_str());
    return false;
  }
  FileWriter file(hostPath);
  if (!file.isOpen()) return false;
  // A short write, a failed write or a failed close (a full flash reports
  // late) leaves no partial file behind.
  bool ok = file.writeAll(data, length);
  ok = file.close() && ok;
  if (!ok) ::unlink(hostPath.c_str());
  return ok;
}

}  // namespace tavik::ocp
