#include "base/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>


namespace tavik {
namespace {

constexpr const char* kBaseName = "/var/log/tavik.log";
constexpr int kLinesPerFile = 5000;

// printf-style formatting into a string of any length.
std::string formatText(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return {};
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, needed);
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

std::string fileName(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "%s.%d", kBaseName, index);
  return name;
}

bool printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the log never reports errors
    data += n;
    size -= size_t(n);
  }
}

}  // namespace

LogTime systemLogTime() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return LogTime{int64_t(now.tv_sec), int(now.tv_usec / 1000)};
}

Logger::Logger(LogFiles files, LogClock clock) : files_(files), clock_(clock) {
  char command[64];
  std::snprintf(command, sizeof command, "/bin/rm -f %s.*", kBaseName);
  files_.runCommand(command);  // fire and forget
}

Logger::~Logger() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

int Logger::lineCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void Logger::log(LogLevel level, const char* format, ...) {
  if (static_cast<int>(level) < threshold_ || format == nullptr) return;
  // The time is read before the lock: under contention lines may land
  // slightly out of time order, but nobody waits for the clock.
  const LogTime now = clock_();
  va_list args;
  va_start(args, format);
  std::string text = formatText(format, args);
  va_end(args);
  writeLine(now, text.c_str());
}

void Logger::writeLine(LogTime time, const char* text) {
  // The seconds go out as long long: a long is 32 bits on the module and
  // would turn the stamps negative in January 2038.
  const auto seconds = static_cast<long long>(time.seconds);
  std::lock_guard<std::mutex> lock(mutex_);
  if (console_ != 0) {
    std::printf("%08lld.%03d - %s\n", seconds, time.millis, text);
    std::fflush(stdout);
    return;
  }
  int n = lines_;
  int fd = openFileLocked(n / kLinesPerFile);
  // A line that cannot be stored is dropped and not counted, so each file
  // still holds exactly the lines the counter says, and a log directory that
  // is missing does not run the removal command on every line.
  if (fd < 0) return;
  if (n % kLinesPerFile == 0 && n > 2 * kLinesPerFile - 1) {
    // Starting a new file: the one two generations back goes, so at most the
    // full previous file and the current one exist.
    char command[64];
    std::snprintf(command, sizeof command, "/bin/rm -f %s.%d", kBaseName, n / kLinesPerFile - 2);
    files_.runCommand(command);
  }
  // The whole line in one write: appended whole, and in the file as soon as
  // the call returns, as a close would leave it.
  char stamp[48];  // room for any 64-bit second count and millisecond field
  int stampLength = std::snprintf(stamp, sizeof stamp, "%08lld.%03d - ", seconds, time.millis);
  if (stampLength < 0 || size_t(stampLength) >= sizeof stamp) return;
  size_t textLength = std::strlen(text);
  size_t length = size_t(stampLength) + textLength + 1;
  char small[1024];
  std::string large;
  char* line = small;
  if (length > sizeof small) {
    large.resize(length);
    line = large.data();
  }
  std::memcpy(line, stamp, size_t(stampLength));
  std::memcpy(line + stampLength, text, textLength);
  line[length - 1] = '\n';
  writeAll(fd, line, length);
  lines_ = n + 1;
}

int Logger::openFileLocked(int index) {
  std::string path = files_.hostPath(fileName(index));
  // The file stays open between lines; it is opened again when the line
  // counter moves to the next file, or when the file open is no longer the
  // one under its name (removed, or its directory removed).
  if (fd_.get() >= 0) {
    struct stat st {};
    if (index == fdIndex_ && path == fdPath_ && ::fstat(fd_.get(), &st) == 0 && st.st_nlink > 0)
      return fd_.get();
    fd_.reset();
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  fd_.reset(fd);
  fdIndex_ = index;
  fdPath_ = std::move(path);
  return fd;
}

void Logger::dump(LogLevel level, const char* name, const void* data, int length) {
  if (static_cast<int>(level) < threshold_ || data == nullptr || length <= 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The blank session and peer fields line a dump up under "[%08d][%15s]" lines.
  log(level, "[        ][               ] %s(%d)", name != nullptr ? name : "", length);
  for (int offset = 0; offset < length; offset += 16) {
    int count = length - offset < 16 ? length - offset : 16;
    // "%08X:" + 16 * " %02X" + " : " + 16 characters, and the terminator.
    char row[9 + 16 * 3 + 3 + 16 + 1];
    int at = std::snprintf(row, sizeof row, "%08X:", static_cast<unsigned>(offset));
    for (int i = 0; i < 16; ++i) {
      if (i < count) {
        at += std::snprintf(row + at, sizeof row - at, " %02X", bytes[offset + i]);
      } else {
        at += std::snprintf(row + at, sizeof row - at, "   ");
      }
    }
    at += std::snprintf(row + at, sizeof row - at, " : ");
    for (int i = 0; i < 16; ++i) {
      uint8_t c = i < count ? bytes[offset + i] : ' ';
      row[at++] = printable(c) ? static_cast<char>(c) : ' ';
    }
    row[at] = '\0';
    log(level, "[        ][               ] %s", row);
  }
}

}  // namespace tavik
