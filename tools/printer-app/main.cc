// tavik-printer-app: every card printer module on the network as an IPP
// Everywhere printer, so that Windows, macOS, phones and CUPS's driverless
// queues print cards with nothing installed. PAPPL serves IPP, IPPS, the
// web pages and DNS-SD; this program gives it the card driver, the tavik://
// device scheme and the modules it finds.
//
//   tavik-printer-app server [-o server-port=8631] [-o modules=ADDR,ADDR]
//                            [-o scan-interval=30] [-o broadcast=no]
//                            [-o spool-directory=DIR]
//                            [-o log-file=FILE|-] [-o log-level=info]
//
// and PAPPL's other sub-commands (devices, printers, add, submit, status,
// shutdown, ...). Each module the discovery broadcast finds (or at an
// address given with `modules`) with a printer attached becomes a printer
// named by its printer's identification, looked for again every
// scan-interval seconds; broadcast=no asks only the modules given (a
// machine whose network must not hear the query). The printers and their settings are kept by PAPPL
// in /var/lib/tavik-printer-app.state (root), $SNAP_COMMON or
// ~/.config/tavik-printer-app.state.
#include <pappl/pappl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/printer-app/CardDriver.h"
#include "tools/printer-app/ModuleAdder.h"
#include "tools/printer-app/ModuleDevice.h"

namespace {

using namespace tavik::printerapp;

constexpr char kVersion[] = "1.0.0";
constexpr int kDefaultPort = 8631;
constexpr int kDefaultScanSeconds = 30;

const char* option(int count, cups_option_t* options, const char* name, const char* fallback) {
  const char* value = cupsGetOption(name, count, options);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

pappl_loglevel_t logLevelOf(const std::string& name) {
  if (name == "debug") return PAPPL_LOGLEVEL_DEBUG;
  if (name == "warn") return PAPPL_LOGLEVEL_WARN;
  if (name == "error") return PAPPL_LOGLEVEL_ERROR;
  return PAPPL_LOGLEVEL_INFO;
}

pappl_system_t* makeSystem(int count, cups_option_t* options, void*) {
  const int port = std::atoi(option(count, options, "server-port", std::to_string(kDefaultPort).c_str()));
  const char* spool = option(count, options, "spool-directory", nullptr);
  const char* logFile = option(count, options, "log-file", "-");
  const pappl_loglevel_t level = logLevelOf(option(count, options, "log-level", "info"));
  int scanSeconds = std::atoi(option(count, options, "scan-interval", "30"));
  if (scanSeconds <= 0) scanSeconds = kDefaultScanSeconds;

  const std::string broadcast = option(count, options, "broadcast", "yes");
  if (broadcast != "yes" && broadcast != "no") {
    std::fprintf(stderr, "tavik-printer-app: broadcast is yes or no, not \"%s\"\n",
                 broadcast.c_str());
    return nullptr;
  }
  addModuleScheme(splitList(option(count, options, "modules", "")), broadcast == "yes");
  pappl_system_t* system = papplSystemCreate(
      PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG |
          PAPPL_SOPTIONS_WEB_SECURITY | PAPPL_SOPTIONS_WEB_TLS,
      "Tavik Card Printers", port, "_print", spool, logFile, level, nullptr, false);
  if (system == nullptr) return nullptr;
  if (!papplSystemAddListeners(system, nullptr)) {
    std::fprintf(stderr, "tavik-printer-app: cannot listen on port %d\n", port);
    papplSystemDelete(system);
    return nullptr;
  }
  int driverCount = 0;
  pappl_pr_driver_t* list = drivers(&driverCount);
  papplSystemSetPrinterDrivers(system, driverCount, list, autoAddDriver, printerCreated, initDriver,
                               nullptr);
  papplSystemAddMIMEFilter(system, "application/pdf", "image/pwg-raster", printPdf, nullptr);
  papplSystemSetFooterHTML(system, "Tavik card printer modules");
  papplSystemSetDNSSDName(system, "Tavik Card Printers");
  startModuleAdder(port, scanSeconds);
  return system;
}

}  // namespace

int main(int argc, char** argv) {
  int driverCount = 0;
  pappl_pr_driver_t* list = drivers(&driverCount);
  return papplMainloop(argc, argv, kVersion, nullptr, driverCount, list, autoAddDriver, initDriver,
                       nullptr, nullptr, makeSystem, nullptr, nullptr);
}
