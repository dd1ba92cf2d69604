// Adds every module the discovery broadcast finds (and those at the
// addresses given) as a printer of the running application, and keeps
// looking for new ones. It works as an IPP client of the application's own
// port (Get-Printers, then Create-Printer for a module no printer prints
// to): PAPPL's objects are never touched from this thread, so that a scan
// neither waits on the system's locks nor outlives the system it talks to.
// Internal to tools/printer-app.
#pragma once

#include <string>
#include <vector>

namespace tavik::printerapp {

// One module found, as PAPPL's device listing gives it.
struct FoundModule {
  std::string info;      // "PRINTER-ID (ADDRESS)"
  std::string uri;       // "tavik://ADDRESS"
  std::string deviceId;  // "MFG:Tavik;MDL:PRINTER-ID;..."
  std::string name;      // the name a person gave the module on this PC ("" none)
  std::string location;  // and where it stands ("" none)
};

// The printer name for a module: the name a person gave it, else its
// printer's identification; with the address when `taken` holds that name
// already.
std::string printerNameFor(const FoundModule& module, const std::vector<std::string>& taken);

// Notes a printer of the application (created by this thread, by a person,
// or from the saved state) so that its module is not added again, also
// after a person deleted it. Thread-safe.
// The location a person gave the module at `uri` ("" none), for the
// printer being made for it.
std::string locationFor(const std::string& uri);

void notePrinterFor(const std::string& uri);

// Starts the thread: a scan at once, then every `intervalSeconds`, each
// adding the modules found on the application at 127.0.0.1:`port`.
void startModuleAdder(int port, int intervalSeconds);

}  // namespace tavik::printerapp
