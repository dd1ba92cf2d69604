// Shared by the fuzz targets: a private sysroot for the life of the
// process and a clock whose waits pass a thousand times faster than they
// say, so that a 10-second motion wait costs 10 ms of fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <string>

#include "printer/PrinterPort.h"
#include "tests/support/TestClock.h"

namespace tavik::fuzz {

// Makes a temporary directory with the module's folders and sets it as
// TAVIK_ROOT; removes it when the process exits normally.
class FuzzSysroot {
 public:
  FuzzSysroot();
  ~FuzzSysroot();
  FuzzSysroot(const FuzzSysroot&) = delete;
  FuzzSysroot& operator=(const FuzzSysroot&) = delete;
  const std::string& root() const { return root_; }
  std::string path(const std::string& modulePath) const { return root_ + modulePath; }

 private:
  std::string root_;
};

bool writeWholeFile(const std::string& hostPath, const uint8_t* data, size_t size);

// Real time, with each sleep skipped and a thousandth of it really waited.
inline test::TestClock::Options fastClock() {
  return {.realTime = true, .realDivisor = 1000};
}

// Reads the fuzzer's input front to back; past the end it yields zeros.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // Up to n bytes; *got is how many there were.
  const uint8_t* take(size_t n, size_t* got);
  size_t left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace tavik::fuzz
