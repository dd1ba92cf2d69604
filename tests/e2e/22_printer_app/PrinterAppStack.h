// tavik-printer-app as a PC runs it, for its end-to-end tests: in the
// network namespace of the thread that starts it (a TestNetwork, where the
// modules are) and a mount namespace of its own whose /run is empty and
// whose TLS key folder (/etc/cups/ssl, PAPPL's for root) is the stack's
// own, kept across restart(), with a D-Bus system bus and an avahi-daemon that are this stack's own
// processes, never the machine's services. Clients (ippfind, ipptool)
// reach that bus through DBUS_SYSTEM_BUS_ADDRESS (env()). Needs root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavik::test {

class PrinterAppStack {
 public:
  PrinterAppStack();
  ~PrinterAppStack();  // stops the app, avahi and the bus; removes the directory
  PrinterAppStack(const PrinterAppStack&) = delete;
  PrinterAppStack& operator=(const PrinterAppStack&) = delete;

  // Starts the bus, avahi-daemon and the app on `port`, told of the
  // modules at `modules` beside its broadcast, and waits until the app
  // answers IPP. False with a reason.
  bool start(int port, const std::vector<std::string>& modules, std::string* error);

  // Stops the app and its daemons (the directory stays); start() or
  // restart() runs them again.
  void stop();
  // Stops the app and starts it again on the same directory: its saved
  // printers, spool and TLS keys as it left them. False with a reason.
  bool restart(std::string* error);

  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  // "DBUS_SYSTEM_BUS_ADDRESS=... " for a shell line of a client.
  std::string env() const;
  // Runs a shell line with env(); its exit status and output (both streams).
  int run(const std::string& command, std::string* output = nullptr) const;
  // The app's own log (the file it rotated to and the current one).
  std::string appLog() const;
  // The app's log and the daemons' output.
  std::string log() const;

 private:
  bool launch(std::string* error);

  std::string dir_;
  std::vector<std::string> modules_;
  int port_ = 0;
  pid_t group_ = -1;  // the stack's process group (the app's id)
};

}  // namespace tavik::test
