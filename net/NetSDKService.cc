#include "net/NetSDKService.h"

#include "config/ConfigStore.h"

namespace tavik {
namespace {

ServerSettings settingsOf(const ServiceConfig& c) {
  ServerSettings s;
  s.port = c.sdk_port;
  s.timeoutSeconds = c.sdk_timeout / 1000;
  s.queueLimit = 128;
  s.tls = c.sdk_ssl != 0;
  return s;
}

}  // namespace

NetSDKService::NetSDKService() : CommandService(&settingsOf) {}

NetSDKService::~NetSDKService() { stop(); }

SP_HandlerFactory* NetSDKService::newFactory() { return new SP_NetSDKHandlerFactory(*this); }

}  // namespace tavik
