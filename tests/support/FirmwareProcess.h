// Runs the whole firmware for an end-to-end test: a fresh sysroot made by
// tavik-sysroot, the virtual printer and GPIO simulators, and TavikServer
// inside a private network namespace whose eth0 is one end of a veth pair.
// The test talks to the module over real sockets from the outer end, as a
// PC on the same Ethernet would. Needs root (network namespaces).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "config/ConfigRecords.h"
#include "sim/printer/Transcript.h"

namespace tavik::test {

class PcscdProcess;
class TestNetwork;

struct FirmwareOptions {
  // Written to /flash/tavik_service before the start; the defaults otherwise.
  std::optional<ServiceConfig> service;
  // Written to /flash/tavik_ocp before the start. By default the OCP shell
  // is off, so that these tests watch only the services they are about.
  std::optional<OcpConfig> ocp = [] {
    OcpConfig c = defaultOcpConfig();
    c.enabled = 0;
    return c;
  }();
  // Accounts file content ("name:digest" lines), written when not empty.
  std::string userFile;
  // A 1.2 s card feed takes 120 ms. A card from the hopper holds its page
  // ("spool data present") for at least 360 ms, well past the module's
  // first look for it 200 ms after sending (TVCID_PRINT's spool-data wait),
  // as any real printer does; a printer ten times quicker would have
  // printed the card before the module looks and the print would time out.
  // The sanitizer builds' slower module gets at least 0.3.
  double printerTimeScale = 0.1;
  bool startPrinter = true;
  // False: start() makes the sysroot, the simulators and the namespace but
  // leaves TavikServer to the test (inNamespace), e.g. to the boot script.
  bool startServer = true;
  // The gadget simulator (the module's USB device port with a PC on it).
  // Off by default: the bridge then finds no gadget and stays out of the way.
  bool startGadget = false;
  // Starts the module's PC/SC daemon with the encoders' virtual readers
  // (tests/support/PcscdProcess); cards are put in through pcscd().
  bool startPcscd = false;
  // The module's eth0 joins this network (its bridge, one of its addresses
  // and an Ethernet address of its own) instead of a /30 of its own with
  // the test on the other end. Not owned; it must outlive the firmware.
  TestNetwork* network = nullptr;
};

// Options with these settings written before the start.
inline FirmwareOptions withService(const ServiceConfig& service) {
  FirmwareOptions o;
  o.service = service;
  return o;
}

class FirmwareProcess {
 public:
  explicit FirmwareProcess(FirmwareOptions options = {});
  ~FirmwareProcess();  // stops everything, removes the namespace and the sysroot
  FirmwareProcess(const FirmwareProcess&) = delete;
  FirmwareProcess& operator=(const FirmwareProcess&) = delete;

  // Makes the sysroot, starts the simulators, the namespace and TavikServer,
  // and waits until every enabled TCP port accepts. False with a reason.
  bool start(std::string* error);
  // SIGTERM to TavikServer and a wait for its exit (SIGKILL after 15 s).
  // Returns its exit status, or -1 when it had to be killed or never ran.
  int stopServer();
  bool serverAlive();
  // Stops TavikServer and starts it again on the same sysroot, as a restart
  // of the module would, and waits for the ports its stored settings name.
  bool restartServer(std::string* error);
  // TavikServer's process id (-1 when not running).
  pid_t serverPid() const { return server_; }

  const std::string& root() const { return root_; }
  std::string path(const std::string& modulePath) const { return root_ + modulePath; }
  // The module's eth0 address, the outer end's address (on a TestNetwork:
  // the PC's), the subnet broadcast.
  const std::string& address() const { return innerAddress_; }
  const std::string& hostAddress() const { return outerAddress_; }
  const std::string& broadcast() const { return broadcast_; }
  const std::string& macAddress() const { return mac_; }

  // One line to the virtual printer's control socket; its answer.
  std::string printer(const std::string& line) const;
  // Cards the virtual printer has printed, from its own state (-1 unknown).
  int cardsPrinted() const;
  // One line to the gadget simulator's PC side (sim/gadget.ctl); its answer.
  std::string gadget(const std::string& line) const;
  // One line to the flash simulator's control socket; its answer.
  std::string flash(const std::string& line) const;
  // TavikServer's console output so far.
  std::string log() const;
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The printer's exchange transcript so far.
  std::string transcript() const;
  // The printer's exchanges so far, read back from its transcript.
  std::vector<sim::TranscriptEntry> exchanges() const;
  // The frames of the printer's command writes so far, in order.
  std::vector<std::vector<uint8_t>> commandWrites() const;
  // Runs a shell command inside the module's namespace with TAVIK_ROOT set;
  // its output goes to `outputFile` (host path). Returns its exit status.
  int inNamespace(const std::string& command, const std::string& outputFile) const;
  // True while the module accepts TCP connections on this port.
  bool portOpen(int port) const;
  // Runs tavikctl against the module; returns its exit status and output.
  int tavikctl(const std::string& args, std::string* output) const;
  // The PC user's configuration directory that tavikctl() uses (its known
  // modules: pcConfigHome() + "/tavik/known_modules"), inside the sysroot.
  std::string pcConfigHome() const { return root_ + "/pc-config"; }
  // The PC/SC daemon (null unless started with startPcscd).
  PcscdProcess* pcscd() const { return pcscd_.get(); }

  static ServiceConfig defaultService();

 private:
  bool makeNamespace(std::string* error);
  void removeNamespace();
  pid_t spawn(const std::vector<std::string>& argv, const std::string& outputFile);
  void stopChild(pid_t* pid, int* status);
  bool startServer(const ServiceConfig& service, std::string* error);

  FirmwareOptions options_;
  std::string root_;
  std::string netns_;
  std::string outerIf_;
  std::string innerAddress_;
  std::string outerAddress_;
  std::string broadcast_;
  std::string mac_;
  bool namespaceMade_ = false;
  pid_t server_ = -1;
  pid_t printer_ = -1;
  pid_t gpio_ = -1;
  pid_t gadget_ = -1;
  pid_t mtd_ = -1;  // the flash simulator, when the build has it
  int serverStatus_ = -1;
  UniqueFd slotLock_;  // held while this firmware owns its slot (names, addresses)
  std::unique_ptr<PcscdProcess> pcscd_;
};

// A small valid print image: one "CP" frame with a K panel of width x height
// whose samples form a simple pattern. The virtual printer prints it.
std::vector<uint8_t> makeTestPrintImage(uint16_t width = 64, uint16_t height = 32);

}  // namespace tavik::test
