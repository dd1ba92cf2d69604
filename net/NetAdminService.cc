/*
 * Runs the administration command server over TLS with the module key as its identity, then a
 * discovery thread that answers lookups until `lookupRun_` drops to 0. `start` refuses a second
 * start while `server_` is set. `stop` ends the server first, then clears the flag and joins the
 * thread, and leaves `server_` null so `start` can run again.
 */
#include "net/NetAdminService.h"

#include "base/Logger.h"
#include "config/ConfigStore.h"
#include "framework/SP_Server.h"
#include "net/Discovery.h"

namespace tavik {

NetAdminService::NetAdminService() = default;

NetAdminService::~NetAdminService() { stop(); }

int NetAdminService::start(PrinterPort& port, Logger& logger, ConfigStore& config) {
  if (server_ != nullptr) return -1;
  objects_ = {&port, &logger, &config};
  ServerSettings s;
  s.port = kPort;
  s.timeoutSeconds = kTimeoutSeconds;
  s.queueLimit = kQueueLimit;
  s.tls = true;
  s.tlsIdentity = config.moduleKey();
  // The factory belongs to the server from here on, also when this start fails.
  int r = startServer(new SP_NetAdminHandlerFactory(*this), s, &server_);
  if (r != 0) return r;
  // Set before the thread exists, so `runLookup` sees 1 from its first check.
  lookupRun_.store(1);
  try {
    lookup_ = std::thread(thread_lookup, this);
  } catch (...) {
    // No discovery thread: the admin port itself still serves.
    lookupRun_.store(0);
    logger.log(LogLevel::kError, "NetAdmin Lookup thread error\n");
  }
  return 0;
}

bool NetAdminService::isRunning() const { return serverRunning(server_); }

void NetAdminService::stop() {
  stopServer(&server_);
  lookupRun_.store(0);
  if (lookup_.joinable()) lookup_.join();
}

// Reads `objects_`, which `start` fills before it creates this thread.
void thread_lookup(NetAdminService* service) {
  const ServiceObjects& o = service->objects();
  runLookup(*o.port, *o.logger, o.config->service(), service->lookupRunFlag());
}

}  // namespace tavik
