// The network command (SDK) service: any number of TVNP exchanges and raw
// command frames per connection on `sdk_port`, plain TCP or TLS with
// `sdk_ssl`. Public face of net/ for the entry point.
#pragma once

#include "net/NetService.h"

namespace tavik {

// Runs the server on `sdk_port` (CommandService::start).
class NetSDKService : public CommandService {
 public:
  NetSDKService();
  ~NetSDKService() override;  // stops

 private:
  SP_HandlerFactory* newFactory() override;
};

class SP_NetSDKHandler : public NetCommandHandler {
 public:
  explicit SP_NetSDKHandler(NetSDKService& service)
      : NetCommandHandler(service.objects(), true) {}
};

class SP_NetSDKHandlerFactory : public CommandHandlerFactory<SP_NetSDKHandler, NetSDKService> {
 public:
  using CommandHandlerFactory::CommandHandlerFactory;
};

}  // namespace tavik
