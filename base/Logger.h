// The program's log: time-stamped lines to the console or to rotating files
// /var/log/tavik.log.N (5000 lines a file, two files at most). Public face of
// base/; every service holds a reference to the one instance the entry
// point builds. Never reports errors to its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace tavik {

// What a line is about; a line is written when its level is at or above the
// threshold the settings give.
enum class LogLevel : int {
  kTraffic = 0,    // traffic detail: connections, raw frames, lookups
  kSession = 1,    // session events: each command handled
  kStartStop = 2,  // the program starting and stopping
  kError = 3,      // errors
};

// How the log reaches its files on this machine: a module path mapped to
// the host, and a shell command run (for the removals). The platform layer
// gives the real pair (platform::logFiles() in platform/LogFiles.h).
struct LogFiles {
  std::string (*hostPath)(std::string_view modulePath) = nullptr;
  int (*runCommand)(const std::string& command) = nullptr;
};

// The wall-clock time of a line: seconds since the epoch, 64 bits wide so
// that the stamps go on past January 2038, and the milliseconds within.
struct LogTime {
  int64_t seconds = 0;
  int millis = 0;
};
// Reads the wall clock. The program's is systemLogTime(); tests give a fixed
// time to see the stamps of years to come.
using LogClock = LogTime (*)();
LogTime systemLogTime();

class Logger {
 public:
  // Removes the previous run's files ("/bin/rm -f /var/log/tavik.log.*").
  explicit Logger(LogFiles files, LogClock clock = &systemLogTime);
  // Waits 200 ms so that threads still finishing a line can do so.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Lines below the threshold are dropped. Set once at start-up from the
  // settings' number (any value; 0 to 3 name the levels).
  void setThreshold(int level) { threshold_ = level; }
  int threshold() const { return threshold_; }
  // Console mode ("-c"): lines go to standard output, nothing under /var/log.
  void setConsoleMode() { console_ = 1; }
  bool consoleMode() const { return console_ != 0; }

  // Writes one line: the time stamp (seconds since the epoch, 8 digits at
  // least, "." and the milliseconds in 3) + " - " + the formatted text + "\n".
  void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Hex dump of a buffer, 16 bytes a row, under a "name(length)" header line.
  void dump(LogLevel level, const char* name, const void* data, int length);

  // Lines written to files since start (the rotation counter).
  int lineCount() const;

 private:
  void writeLine(LogTime time, const char* text);
  // The open file of index `index` (the lock held); -1 when it cannot be
  // opened.
  int openFileLocked(int index);

  LogFiles files_;
  LogClock clock_;
  mutable std::mutex mutex_;  // serialises all output
  int console_ = 0;
  int threshold_ = 0;
  int lines_ = 0;  // guarded by mutex_
  UniqueFd fd_;     // the current file, kept open; guarded by mutex_
  int fdIndex_ = -1;
  std::string fdPath_;
};

}  // namespace tavik
