// A private CUPS server for the card printer driver's tests: Debian's cupsd
// in the network namespace of the thread that starts it (a test's
// TestNetwork, where the modules under test are: cupsd reaches them as a PC
// on the same Ethernet would) and in a mount namespace of its own in which
// the host's CUPS folders are hidden. Its configuration, spool, logs and programs live in
// a temporary directory: ServerBin holds the system's filters beside the
// tree's rastertotavik, and the tree's backend tavik as the only backend;
// DataDir is the system's with the tree's PPD in its model folder.
// Clients (lpadmin, lp, lpstat, lpinfo) reach it on a local socket.
// Needs root (namespaces, cupsd).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tavik::test {

class CupsdProcess {
 public:
  CupsdProcess();
  ~CupsdProcess();  // stops cupsd, removes the namespace and the directory
  CupsdProcess(const CupsdProcess&) = delete;
  CupsdProcess& operator=(const CupsdProcess&) = delete;

  // Writes the configuration, starts cupsd and waits until it answers.
  bool start(std::string* error);

  const std::string& dir() const { return dir_; }
  // The driver's PPD in the build tree.
  static std::string ppd();

  // Runs a client command line (a shell line: lpadmin, lp, lpstat, lpinfo,
  // cancel, ...) against this server; its exit status and output (stdout
  // and stderr).
  int run(const std::string& command, std::string* output = nullptr) const;
  // `lp` with these arguments; the job id, or -1 (output in *output).
  int submit(const std::string& args, std::string* output = nullptr) const;
  // The job's state as IPP names it ("pending", "pending-held",
  // "processing", "completed", "aborted", ...); "" when the server does not
  // know it.
  std::string jobState(int job) const;
  // Waits until the job is in `state`.
  bool waitJobState(int job, const std::string& state,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // cupsd's error log (debug level).
  std::string errorLog() const;

 private:
  std::string dir_;
  pid_t cupsd_ = -1;
};

}  // namespace tavik::test
