// The network spool service: print streams of "CP" frames (and a single
// raw command or TVNP request) on the spool port, plain TCP. Public face of
// net/ for the entry point.
#pragma once

#include "net/NetService.h"

namespace tavik {

// Runs the server on `spool_port` (CommandService::start).
class NetSpoolService : public CommandService {
 public:
  NetSpoolService();
  ~NetSpoolService() override;  // stops

 private:
  SP_HandlerFactory* newFactory() override;
};

class SP_NetSpoolHandler : public NetCommandHandler {
 public:
  explicit SP_NetSpoolHandler(NetSpoolService& service)
      : NetCommandHandler(service.objects(), false) {}
};

class SP_NetSpoolHandlerFactory : public CommandHandlerFactory<SP_NetSpoolHandler, NetSpoolService> {
 public:
  using CommandHandlerFactory::CommandHandlerFactory;
};

}  // namespace tavik
