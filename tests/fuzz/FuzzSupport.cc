/*
 * Sets up the fuzz targets' private sysroot under the temp directory, exports it as TAVIK_ROOT and
 * deletes it on destruction; also writes whole host files and takes bounded slices of fuzz input.
 */
#include "tests/fuzz/FuzzSupport.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tavik::fuzz {

FuzzSysroot::FuzzSysroot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-fuzz-XXXXXX").string();
  // mkdtemp fills in the X's inside tmpl's own buffer, so the name is read back through made.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = made;
  ::setenv("TAVIK_ROOT", root_.c_str(), 1);
  for (const char* dir : {"/flash", "/dev", "/tmp", "/var/log", "/etc/network", "/sim", "/sbin",
                          "/proc/bus/usb"}) {
    std::filesystem::create_directories(root_ + dir);
  }
}

FuzzSysroot::~FuzzSysroot() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; failures are ignored.
  std::filesystem::remove_all(root_, ec);
}

bool writeWholeFile(const std::string& hostPath, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(hostPath.c_str(), "wb");
  if (f == nullptr) return false;
  // Zero bytes skips fwrite, still leaving an empty file.
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

const uint8_t* InputReader::take(size_t n, size_t* got) {
  // Clamps to what remains: asking 10 with 4 left returns 4, and later calls return 0.
  const size_t k = n < left() ? n : left();
  const uint8_t* p = data_ + at_;
  at_ += k;
  *got = k;
  return p;
}

}  // namespace tavik::fuzz
