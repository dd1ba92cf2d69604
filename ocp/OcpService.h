// The OCP text service: an SP_Server on the OCP port whose connections each
// run an OcpSession. Public face of ocp/ for the entry point (start, watch,
// stop like every service) and for tests.
#pragma once

#include <memory>

#include "base/Service.h"
#include "framework/SP_Handler.h"
#include "net/NetService.h"
#include "ocp/OcpSession.h"

class SP_Server;

namespace tavik {

class OcpService : public Service {
 public:
  OcpService();
  ~OcpService() override;  // stops
  OcpService(const OcpService&) = delete;
  OcpService& operator=(const OcpService&) = delete;

  // Runs the server on OcpConfig.port (TLS with OcpConfig.ssl, idle
  // time-out OcpConfig.timeout): 0, the server's negative run result, or
  // -1 when it did not come to listen within 10 s or is already running.
  int start(PrinterPort& port, Logger& logger, ConfigStore& config) override;
  bool isRunning() const override;
  // Stops the server; its open sessions end (and release the printer).
  void stop() override;

  const ServiceObjects& objects() const { return objects_; }
  int sessionTimeout() const { return serverTimeout(server_); }
  // The port listened on (OcpConfig.port, or the one picked for port 0);
  // 0 when stopped.
  int listenPort() const;

 private:
  ServiceObjects objects_;
  std::unique_ptr<SP_Server> server_;
};

// One connection: greets at start, hands each received chunk to the
// session, and ends the connection when the session says so. The session
// ends with the handler.
class SP_NetOCPHandler : public SP_Handler {
 public:
  explicit SP_NetOCPHandler(const ServiceObjects& objects) : objects_(objects) {}
  int start(SP_RequestContext* request, SP_HandlerOutput* output) override;
  int handle(SP_RequestContext* request, SP_HandlerOutput* output) override;
  void error(SP_HandlerOutput*) override {}
  void timeout(SP_HandlerOutput*) override {}
  void close() override {}

 private:
  ServiceObjects objects_;
  OcpSession session_;
};

class SP_NetOCPHandlerFactory : public SP_HandlerFactory {
 public:
  explicit SP_NetOCPHandlerFactory(OcpService& service) : service_(service) {}
  SP_Handler* newHandler() override { return new SP_NetOCPHandler(service_.objects()); }

 private:
  OcpService& service_;  // not owned
};

}  // namespace tavik
