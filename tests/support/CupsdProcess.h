// A private CUPS server for the card printer driver's tests: Debian's cupsd
// in a network namespace of its own (made here; modules join it through
// FirmwareOptions::peerNamespace, so that cupsd reaches them as a PC on the
// same Ethernet would) and a mount namespace in which the host's CUPS
// folders are hidden. Its configuration, spool, logs and programs live in
// a temporary directory: ServerBin holds the system's filters beside the
// tree's rastertotavik, and the tree's backend tavik as the only backend;
// DataDir is the system's with the tree's PPD in its model folder.
// Clients (lpadmin, lp, lpstat, lpinfo) reach it on a local socket.
// Needs root (namespaces, cupsd).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace tavik::test {

// A network namespace of its own for the PC side of a test (lo up, nothing
// else until modules join it): what the PC programs send, broadcasts
// included, stays inside. Removed by the destructor.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool make(std::string* error);
  const std::string& name() const { return name_; }
  // "ip netns exec NAME " to put before a command line.
  std::string exec() const { return "ip netns exec " + name_ + " "; }
  // Runs `body` on a thread inside the namespace, so that the sockets it
  // makes live there; false when the namespace cannot be entered.
  bool run(const std::function<void()>& body) const;

 private:
  std::string name_;
  bool made_ = false;
};

class CupsdProcess {
 public:
  CupsdProcess();
  ~CupsdProcess();  // stops cupsd, removes the namespace and the directory
  CupsdProcess(const CupsdProcess&) = delete;
  CupsdProcess& operator=(const CupsdProcess&) = delete;

  // Writes the configuration, starts cupsd and waits until it answers.
  bool start(std::string* error);

  // The network namespace cupsd and its backends run in.
  const std::string& netns() const { return net_.name(); }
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
  NetNamespace net_;
  std::string dir_;
  pid_t cupsd_ = -1;
};

}  // namespace tavik::test
