// What the spool, SDK and admin services share: the server set-up and
// shut-down, the connection handler that feeds a CommandEngine, and the
// service class behind the spool and SDK services. Internal to net/.
#pragma once

#include <memory>
#include <string_view>

#include "base/Service.h"
#include "config/ConfigRecords.h"
#include "framework/SP_Handler.h"
#include "net/CommandEngine.h"

class SP_Server;

namespace tavik {

class ConfigStore;
class Logger;
class PrinterPort;

// The objects a service borrows from the entry point.
struct ServiceObjects {
  PrinterPort* port = nullptr;
  Logger* logger = nullptr;
  ConfigStore* config = nullptr;
};

struct ServerSettings {
  int port = 0;
  int timeoutSeconds = 0;  // below 1: the server's default stays
  int queueLimit = 128;
  bool tls = false;
  // With tls: the module's key and certificate (PEM), offered beside the
  // anonymous suite; empty: the anonymous suite alone.
  std::string_view tlsIdentity;
};

// Creates the server on every local address with `factory` (which the
// server owns from then on, also on failure), applies the settings, runs
// it and waits up to 10 s until it listens. Returns 0 with the server, the
// run's negative result, or -1 when it did not come to listen (the server
// is then stopped and released).
int startServer(SP_HandlerFactory* factory, const ServerSettings& settings,
                std::unique_ptr<SP_Server>* out);
// Asks the loop to stop, waits until it has ended and releases the server.
// A loop that does not end within 10 s is left running and its server not
// freed: destroying it then would pull the object from under its thread.
void stopServer(std::unique_ptr<SP_Server>* server);
bool serverRunning(const std::unique_ptr<SP_Server>& server);
int serverTimeout(const std::unique_ptr<SP_Server>& server);

// One connection: installs the whole-chunk decoder, feeds every chunk to
// the engine and appends each reply to the output. `resetAfterReply` is the
// SDK and admin behaviour (many exchanges per connection); the spool port
// keeps its one reply and any later byte ends the connection.
class NetCommandHandler : public SP_Handler {
 public:
  NetCommandHandler(const ServiceObjects& objects, bool resetAfterReply);
  int start(SP_RequestContext* request, SP_HandlerOutput* output) override;
  int handle(SP_RequestContext* request, SP_HandlerOutput* output) override;
  void error(SP_HandlerOutput*) override {}
  void timeout(SP_HandlerOutput*) override {}
  void close() override {}

 private:
  void appendReply(SP_HandlerOutput* output);

  CommandEngine engine_;
  ServiceObjects objects_;
  bool resetAfterReply_;
};

// A service that runs one command server with settings from the service
// record: the spool and SDK services, each a named subclass that names its
// fields of the record and gives its handler factory. The subclass's
// destructor stops it.
class CommandService : public Service {
 public:
  // The service's fields of the service record.
  struct Fields {
    int32_t ServiceConfig::*port;
    int32_t ServiceConfig::*timeoutMs;
    int32_t ServiceConfig::*tls;  // null: plain TCP only
  };

  CommandService(const CommandService&) = delete;
  CommandService& operator=(const CommandService&) = delete;

  // Runs the server; 0, or -1 when already running or its loop did not start.
  int start(PrinterPort& port, Logger& logger, ConfigStore& config) override;
  bool isRunning() const override;
  void stop() override;

  const ServiceObjects& objects() const { return objects_; }
  // The idle time-out the running server applies, in seconds; 0 when stopped.
  int sessionTimeout() const;

 protected:
  explicit CommandService(Fields fields);
  ~CommandService() override;
  // A new factory of this service's handlers; the server owns it.
  virtual SP_HandlerFactory* newFactory() = 0;

 private:
  Fields fields_;
  ServiceObjects objects_;
  std::unique_ptr<SP_Server> server_;
};

// The factory of a service's named handler class.
template <typename Handler, typename OfService>
class CommandHandlerFactory : public SP_HandlerFactory {
 public:
  explicit CommandHandlerFactory(OfService& service) : service_(service) {}
  SP_Handler* newHandler() override { return new Handler(service_); }

 private:
  OfService& service_;  // not owned
};

}  // namespace tavik
