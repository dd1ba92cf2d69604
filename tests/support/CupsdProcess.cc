#include "tests/support/CupsdProcess.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Root-owned and not writable by others, as cupsd demands of the programs
// it runs and of their folders.
bool installProgram(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(to.c_str(), 0755) != 0) {
    *error = "cannot install " + from + " as " + to;
    return false;
  }
  return true;
}

}  // namespace

CupsdProcess::CupsdProcess() = default;

CupsdProcess::~CupsdProcess() {
  if (cupsd_ > 0) {
    ::kill(cupsd_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(cupsd_, nullptr, WNOHANG) == cupsd_) {
        cupsd_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (cupsd_ > 0) {
      ::kill(cupsd_, SIGKILL);
      ::waitpid(cupsd_, nullptr, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string CupsdProcess::ppd() { return buildDir() + "/tools/cups/tavik-card.ppd"; }

bool CupsdProcess::start(std::string* error) {
  char dir[] = "/tmp/tavik-cups-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  dir_ = dir;
  // cupsd's user reads its programs and the spool through these folders.
  ::chmod(dir, 0755);
  for (const char* sub : {"etc", "spool", "cache", "state", "log", "tmp", "lib", "lib/backend",
                          "lib/filter", "data"})
    fs::create_directories(dir_ + "/" + sub);
  ::chmod((dir_ + "/tmp").c_str(), 01777);

  // The system's filters (PDF and images to raster) and CUPS's helper
  // programs; the driver's filter and backend from the build tree.
  for (const auto& entry : fs::directory_iterator("/usr/lib/cups/filter"))
    fs::create_symlink(entry.path(), dir_ + "/lib/filter/" + entry.path().filename().string());
  for (const char* sub : {"daemon", "cgi-bin", "monitor", "notifier", "driver"})
    if (fs::exists(std::string("/usr/lib/cups/") + sub))
      fs::create_symlink(std::string("/usr/lib/cups/") + sub, dir_ + "/lib/" + sub);
  if (!installProgram(buildDir() + "/tools/cups/rastertotavik", dir_ + "/lib/filter/rastertotavik",
                      error) ||
      !installProgram(buildDir() + "/tools/cups/tavik", dir_ + "/lib/backend/tavik", error))
    return false;
  // CUPS's own IPP backend, for driverless queues (ipp://, -m everywhere).
  if (fs::exists("/usr/lib/cups/backend/ipp"))
    fs::create_symlink("/usr/lib/cups/backend/ipp", dir_ + "/lib/backend/ipp");
  // CUPS's data (MIME types and conversions, ...) with the driver's PPD in
  // its model folder, where the package installs it: lpadmin -m
  // tavik/tavik-card.ppd finds it as on a PC with the package.
  for (const auto& entry : fs::directory_iterator("/usr/share/cups"))
    if (entry.path().filename() != "model")
      fs::create_symlink(entry.path(), dir_ + "/data/" + entry.path().filename().string());
  fs::create_directories(dir_ + "/data/model/tavik");
  std::error_code ec;
  fs::copy_file(ppd(), dir_ + "/data/model/tavik/tavik-card.ppd", ec);
  if (ec) {
    *error = "cannot copy " + ppd();
    return false;
  }

  writeText(dir_ + "/etc/cups-files.conf",
            "ServerRoot " + dir_ + "/etc\n"
            "RequestRoot " + dir_ + "/spool\n"
            "CacheDir " + dir_ + "/cache\n"
            "StateDir " + dir_ + "/state\n"
            "TempDir " + dir_ + "/tmp\n"
            "ServerBin " + dir_ + "/lib\n"
            "DataDir " + dir_ + "/data\n"
            "AccessLog " + dir_ + "/log/access_log\n"
            "ErrorLog " + dir_ + "/log/error_log\n"
            "PageLog " + dir_ + "/log/page_log\n"
            "SystemGroup root\n"
            "FileDevice No\n");
  // A job handed back by the backend is tried again after 2 s (30 s by
  // default), so that the tests see the retry.
  writeText(dir_ + "/etc/cupsd.conf",
            "LogLevel debug\n"
            "Listen " + dir_ + "/state/cups.sock\n"
            "Printcap " + dir_ + "/state/printcap\n"
            "Browsing No\n"
            "WebInterface No\n"
            "ErrorPolicy retry-job\n"
            // The whole log, never rotated: a test reads what a job said
            // from its first line (debug logging passes 1 MB in a job).
            "MaxLogSize 0\n"
            "JobRetryInterval 2\n"
            "JobRetryLimit 20\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");

  // In its own mount namespace the host's CUPS folders are empty, so that
  // nothing of the machine's own CUPS is read or written.
  // cupsd stays in this thread's network namespace: the test's network.
  const std::string script =
      "for d in /etc/cups /var/spool/cups /var/cache/cups /var/log/cups /run/cups; do "
      "[ -d $d ] && mount -t tmpfs tavik-cups-test $d; done; "
      "exec cupsd -f -c " + dir_ + "/etc/cupsd.conf -s " + dir_ + "/etc/cups-files.conf";
  const std::string out = dir_ + "/log/cupsd.out";
  cupsd_ = startWithOwnMounts(script, out, false);
  if (cupsd_ < 0) {
    *error = "fork failed";
    return false;
  }
  // lpstat -r exits 0 either way: its words say whether cupsd answered.
  if (!waitFor([&] {
        std::string said;
        return run("lpstat -r", &said) == 0 && said.find("scheduler is running") != std::string::npos;
      }, std::chrono::seconds(20))) {
    *error = "cupsd does not answer; its output:\n" + readFile(out) + "\nerror log:\n" +
             errorLog();
    return false;
  }
  return true;
}

int CupsdProcess::run(const std::string& command, std::string* output) const {
  const std::string line =
      "export CUPS_SERVER=" + dir_ + "/state/cups.sock; { " + command + "; } 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int CupsdProcess::submit(const std::string& args, std::string* output) const {
  std::string out;
  if (run("lp " + args, &out) != 0) {
    if (output != nullptr) *output = out;
    return -1;
  }
  if (output != nullptr) *output = out;
  // "request id is Card-3 (1 file(s))"
  const size_t at = out.find("request id is ");
  if (at == std::string::npos) return -1;
  const size_t dash = out.find('-', at);
  const size_t end = out.find(' ', at + 14);
  if (dash == std::string::npos || dash > end) return -1;
  return std::atoi(out.c_str() + dash + 1);
}

std::string CupsdProcess::jobState(int job) const {
  http_t* http = httpConnect2((dir_ + "/state/cups.sock").c_str(), 0, nullptr, AF_LOCAL,
                              HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return "";
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  std::string state;
  for (int i = 0; i < count; ++i)
    if (jobs[i].id == job) state = ippEnumString("job-state", int(jobs[i].state));
  cupsFreeJobs(count, jobs);
  httpClose(http);
  return state;
}

bool CupsdProcess::waitJobState(int job, const std::string& state,
                                std::chrono::milliseconds limit) const {
  return waitFor([&] { return jobState(job) == state; }, limit);
}

std::string CupsdProcess::errorLog() const { return readFile(dir_ + "/log/error_log"); }

}  // namespace tavik::test
