/*
 * Names the spool fields of the service record, with no TLS field, and makes handlers that keep
 * one reply.
 */
#include "net/NetSpoolService.h"

namespace tavik {

NetSpoolService::NetSpoolService()
    : CommandService({&ServiceConfig::spool_port, &ServiceConfig::spool_timeout, nullptr}) {}

NetSpoolService::~NetSpoolService() { stop(); }

SP_HandlerFactory* NetSpoolService::newFactory() { return new SP_NetSpoolHandlerFactory(*this); }

}  // namespace tavik
