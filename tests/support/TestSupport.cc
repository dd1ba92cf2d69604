#include "tests/support/TestSupport.h"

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
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  // Fields after the command name: state is field 3, utime 14, stime 15.
  std::vector<std::string> fields;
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
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string buildDir() {
  const char* d = std::getenv("TAVIK_BUILD_DIR");
  return d != nullptr && *d != '\0' ? d : TAVIK_DEFAULT_BUILD_DIR;
}

std::string sourceDir() {
  const char* d = std::getenv("TAVIK_SOURCE_DIR");
  return d != nullptr && *d != '\0' ? d : TAVIK_DEFAULT_SOURCE_DIR;
}

}  // namespace tavik::test
