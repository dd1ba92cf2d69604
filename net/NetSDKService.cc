/*
 * Names the SDK fields of the service record and makes handlers that reset the engine after each
 * reply.
 */
#include "net/NetSDKService.h"

namespace tavik {

NetSDKService::NetSDKService()
    : CommandService(
          {&ServiceConfig::sdk_port, &ServiceConfig::sdk_timeout, &ServiceConfig::sdk_ssl}) {}

NetSDKService::~NetSDKService() { stop(); }

SP_HandlerFactory* NetSDKService::newFactory() { return new SP_NetSDKHandlerFactory(*this); }

}  // namespace tavik
