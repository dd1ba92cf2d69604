#include "net/NetSpoolService.h"

#include "config/ConfigStore.h"

namespace tavik {
namespace {

ServerSettings settingsOf(const ServiceConfig& c) {
  ServerSettings s;
  s.port = c.spool_port;
  s.timeoutSeconds = c.spool_timeout / 1000;
  s.queueLimit = 128;
  s.tls = false;
  return s;
}

}  // namespace

NetSpoolService::NetSpoolService() : CommandService(&settingsOf) {}

NetSpoolService::~NetSpoolService() { stop(); }

SP_HandlerFactory* NetSpoolService::newFactory() { return new SP_NetSpoolHandlerFactory(*this); }

}  // namespace tavik
