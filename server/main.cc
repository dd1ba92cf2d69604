// TavikServer: the module's main program. Builds the process-wide objects
// (log, settings store, printer port, services), hands them to the
// supervisor and returns its exit status. Objects are destroyed in reverse
// order: services, printer port, settings store, and the log last.
#include <malloc.h>

#include <utility>
#include <vector>

#include "base/Logger.h"
#include "config/ConfigStore.h"
#include "net/NetAdminService.h"
#include "net/NetSDKService.h"
#include "net/NetSpoolService.h"
#include "ocp/OcpService.h"
#include "platform/LogFiles.h"
#include "printer/PrinterPort.h"
#include "server/Supervisor.h"
#include "usb/USBDevice.h"

int main(int argc, char** argv) {
  // Give large blocks back to the system as soon as they are freed. A
  // request or print frame of up to 6 MiB is held per connection while it
  // arrives; with glibc's sliding mmap threshold, the first such block freed
  // raises the threshold to its size, and later ones come from the heaps of
  // the worker threads' arenas, which keep them after the connection ends.
  // A fixed threshold makes every block of 128 KiB or more its own mapping
  // (unmapped on free, grown by mremap without copying) and also fixes the
  // heap trim threshold. Chosen over a per-connection buffer kept for reuse:
  // connections come and go on up to 32 worker threads per service, so a
  // kept buffer would hold memory for idle connections.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  tavik::Logger logger(tavik::platform::logFiles());  // removes the previous run's log files
  tavik::ConfigStore config;

  // ---- PRINTER PORT AND SERVICES ----------------------------------------
  // The printer port and the service objects are constructed here, in this
  // order: PrinterPort (opens the printer), USB bridge, spool, SDK, admin,
  // OCP. Locals are destroyed in reverse order, so the services go before
  // the port they borrow.
  tavik::PrinterPort printer;
  tavik::USBDevice usb;  // runs when usb_spool is set
  tavik::NetSpoolService spool;
  tavik::NetSDKService sdk;
  tavik::NetAdminService admin;
  tavik::OcpService ocp;
  using tavik::ServiceSwitch;
  // The services in start order, one row each. Stop steps: OCP, admin,
  // SDK, spool, then the USB bridge. The USB bridge is not watched: the
  // module stays useful on the network without it.
  std::vector<tavik::ServiceRow> services = {
      // name         object   started by                watched  stop step
      {"USB bridge",  &usb,    ServiceSwitch::kUsbSpool, false,   5},
      {"spool",       &spool,  ServiceSwitch::kNetSpool, true,    4},
      {"SDK",         &sdk,    ServiceSwitch::kNetSdk,   true,    3},
      {"OCP",         &ocp,    ServiceSwitch::kOcp,      true,    1},
      {"admin",       &admin,  ServiceSwitch::kAlways,   true,    2},
  };
  tavik::Supervisor supervisor(logger, config, &printer, std::move(services));
  supervisor.setPrinterClose([&printer] { printer.close(); });
  supervisor.setLoadsModuleKey(true);  // the TLS ports' certificate
  // ---- END OF PRINTER PORT AND SERVICES ---------------------------------

  return supervisor.run(argc, argv);
}
