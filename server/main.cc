// TavikServer: the module's main program. Builds the process-wide objects
// (log, settings store, printer port, services), hands them to the
// supervisor and returns its exit status. Objects are destroyed in reverse
// order: services, printer port, settings store, and the log last.
#include <utility>
#include <vector>

#include "config/ConfigStore.h"
#ifdef TAVIK_HAVE_NET_SERVICES
#include "net/NetAdminService.h"
#include "net/NetSDKService.h"
#include "net/NetSpoolService.h"
#include "printer/PrinterPort.h"
#endif
#include "server/Logger.h"
#include "server/Supervisor.h"

int main(int argc, char** argv) {
  tavik::Logger logger;  // removes the previous run's log files
  tavik::ConfigStore config;

  // ---- PRINTER PORT AND SERVICES ----------------------------------------
  // The printer port and the service objects are constructed here, in this
  // order: PrinterPort (opens the printer), USB bridge, spool, SDK, admin,
  // OCP. Locals are destroyed in reverse order, so the services go before
  // the port they borrow.
#ifdef TAVIK_HAVE_NET_SERVICES
  tavik::PrinterPort printer;
  tavik::NetSpoolService spool;
  tavik::NetSDKService sdk;
  tavik::NetAdminService admin;
  using tavik::ServiceSwitch;
  // The services in start order; a service joins with its row (an empty
  // object is one this build does not have yet). Stop steps: OCP, admin,
  // SDK, spool, then the USB bridge. The USB bridge is not watched: the
  // module stays useful on the network without it.
  std::vector<tavik::ServiceRow> services = {
      // name         object   started by                watched  stop step
      {"USB bridge",  nullptr, ServiceSwitch::kUsbSpool, false,   5},
      {"spool",       &spool,  ServiceSwitch::kNetSpool, true,    4},
      {"SDK",         &sdk,    ServiceSwitch::kNetSdk,   true,    3},
      {"OCP",         nullptr, ServiceSwitch::kOcp,      true,    1},
      {"admin",       &admin,  ServiceSwitch::kAlways,   true,    2},
  };
  tavik::Supervisor supervisor(logger, config, &printer, std::move(services));
  supervisor.setPrinterClose([&printer] { printer.close(); });
#else
  // Built without the printer link and the network services: no service
  // exists, nothing is watched, and the program stops right after its
  // banner.
  tavik::Supervisor supervisor(logger, config, nullptr, {});
#endif
  // ---- END OF PRINTER PORT AND SERVICES ---------------------------------

  return supervisor.run(argc, argv);
}
