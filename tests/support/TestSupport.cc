/*
 * Sets up what the tests share. ScopedSysroot makes a temporary directory, points TAVIK_ROOT at
 * it, creates the module's usual folders, and on destruction restores the variable and removes the
 * tree. Next come whole-file helpers, a polling wait and a /proc reader for CPU time. The last
 * part resolves command lines: build and firmware trees come from environment variables with
 * compiled-in defaults, and an emulator command, when one applies, is split at blanks and placed
 * before the program path. installFirmwareProgram and shellLine turn such a command into a link or
 * a launcher script.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tavik::test {

ScopedSysroot::ScopedSysroot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-root-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  // When mkdtemp fails, root_ stays empty; TAVIK_ROOT is then set to "" and the destructor removes
  // nothing.
  root_ = made != nullptr ? made : "";
  const char* prev = std::getenv("TAVIK_ROOT");
  if (prev != nullptr) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  ::setenv("TAVIK_ROOT", root_.c_str(), 1);
  for (const char* dir : {"/flash", "/dev", "/tmp", "/var/log", "/etc/network", "/sim", "/sbin",
                          "/proc/bus/usb"}) {
    std::filesystem::create_directories(root_ + dir);
  }
}

ScopedSysroot::~ScopedSysroot() {
  if (hadPrevious_) {
    ::setenv("TAVIK_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("TAVIK_ROOT");
  }
  std::error_code ec;
  if (!root_.empty()) {
    // Make read-only test directories removable again.
    for (auto& entry : std::filesystem::recursive_directory_iterator(root_, ec)) {
      if (entry.is_directory(ec)) ::chmod(entry.path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ec);
  }
}

std::string readFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool writeFile(const std::string& hostPath, const std::string& content) {
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

bool fileExists(const std::string& hostPath) { return ::access(hostPath.c_str(), F_OK) == 0; }

double processCpuMs(int pid, bool systemOnly) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
  // marks its end.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  // Fields after the command name: state is field 3, utime 14, stime 15.
  std::vector<std::string> fields;
  // Skipping ") " makes fields[0] the state (field 3), so fields[11] is utime (14) and fields[12]
  // stime (15); 13 fields are enough.
  size_t pos = at + 2;
  while (pos < stat.size() && fields.size() < 13) {
    size_t end = stat.find(' ', pos);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 13) return -1;
  double ticks = double((systemOnly ? 0 : std::atoll(fields[11].c_str())) +
                        std::atoll(fields[12].c_str()));
  // Ticks become milliseconds: 250 ticks at 100 ticks per second give 2500 ms.
  return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

std::vector<std::string> readLines(const std::string& hostPath) {
  std::ifstream in(hostPath);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string buildDir() {
  const char* d = std::getenv("TAVIK_BUILD_DIR");
  // An empty variable counts as unset.
  return d != nullptr && *d != '\0' ? d : TAVIK_DEFAULT_BUILD_DIR;
}

std::string sourceDir() {
  const char* d = std::getenv("TAVIK_SOURCE_DIR");
  return d != nullptr && *d != '\0' ? d : TAVIK_DEFAULT_SOURCE_DIR;
}

namespace {

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::vector<std::string> withEmulator(const std::string& emulator, const std::string& program) {
  std::vector<std::string> words = splitWords(emulator);
  words.push_back(program);
  return words;
}

// The emulator of a cross build (its CMAKE_CROSSCOMPILING_EMULATOR); empty
// for a native one.
std::string buildEmulator() {
#ifdef TAVIK_BUILD_EMULATOR
  return TAVIK_BUILD_EMULATOR;
#else
  return "";
#endif
}

std::string firmwareEmulator() {
  // With neither variable set, the build's own emulator is used. Once either is set, only
  // TAVIK_FIRMWARE_EMULATOR counts, so a firmware tree named without an emulator runs natively.
  return environment("TAVIK_FIRMWARE_DIR").empty() && environment("TAVIK_FIRMWARE_EMULATOR").empty()
             ? buildEmulator()
             : environment("TAVIK_FIRMWARE_EMULATOR");
}

}  // namespace

std::vector<std::string> programCommand(const std::string& relative) {
  return withEmulator(buildEmulator(), buildDir() + "/" + relative);
}

std::string firmwareDir() {
  std::string dir = environment("TAVIK_FIRMWARE_DIR");
  return dir.empty() ? buildDir() : dir;
}

std::vector<std::string> firmwareCommand(const std::string& relative) {
  return withEmulator(firmwareEmulator(), firmwareDir() + "/" + relative);
}

bool firmwareEmulated() { return !splitWords(firmwareEmulator()).empty(); }

bool installFirmwareProgram(const std::string& relative, const std::string& path) {
  std::vector<std::string> command = firmwareCommand(relative);
  // A single word means no emulator, and a link is enough. Otherwise exec in the script makes the
  // emulator take the shell's process id.
  if (command.size() == 1) return ::symlink(command[0].c_str(), path.c_str()) == 0;
  if (!writeFile(path, "#!/bin/sh\nexec " + shellLine(command) + " \"$@\"\n")) return false;
  return ::chmod(path.c_str(), 0755) == 0;
}

pid_t startWithOwnMounts(const std::string& script, const std::string& outFile, bool ownGroup) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ownGroup) ::setpgid(0, 0);
    // The dup2 copies do not carry close-on-exec, so output and errors survive the exec; when the
    // open fails, the inherited ones stay.
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
             script.c_str(), static_cast<char*>(nullptr));
    // Reached only when unshare could not be started; _Exit runs no exit handlers in the forked
    // copy.
    std::_Exit(127);
  }
  // Set from both sides, so that the group exists before either goes on.
  if (pid > 0 && ownGroup) ::setpgid(pid, pid);
  return pid;
}

std::string shellLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += '\'';
    // Each quote ends the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

}  // namespace tavik::test
