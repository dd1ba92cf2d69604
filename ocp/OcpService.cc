/*
 * Runs the OCP service on an SP_Server. start copies the printer port, logger and config into
 * objects_, derives the server settings from the stored OCP config, and hands a handler factory to
 * startServer. Each connection's handler greets through its OcpSession at start, then feeds every
 * decoded chunk to it and appends the session's text to the reply.
 */
#include "ocp/OcpService.h"

#include "config/ConfigStore.h"
#include "framework/SP_Buffer.h"
#include "framework/SP_HandlerOutput.h"
#include "framework/SP_MsgDecoder.h"
#include "framework/SP_OutMessage.h"
#include "framework/SP_RequestContext.h"
#include "framework/SP_Server.h"

namespace tavik {
namespace {

constexpr int kQueueLimit = 128;

void appendText(SP_HandlerOutput* output, const std::string& text) {
  if (!text.empty()) output->replyMessage()->content()->append(text.data(), int(text.size()));
}

}  // namespace

OcpService::OcpService() = default;

OcpService::~OcpService() { stop(); }

int OcpService::start(PrinterPort& port, Logger& logger, ConfigStore& config) {
  // A second start while a server exists returns -1.
  if (server_ != nullptr) return -1;
  objects_ = {&port, &logger, &config};
  const OcpConfig& c = config.ocp();
  ServerSettings s;
  s.port = c.port;
  // Whole seconds from the configured timeout, truncated: 1500 becomes 1, and anything below 1000
  // becomes 0.
  s.timeoutSeconds = c.timeout / 1000;
  s.queueLimit = kQueueLimit;
  s.tls = c.ssl != 0;
  s.tlsIdentity = config.moduleKey();
  return startServer(new SP_NetOCPHandlerFactory(*this), s, &server_);
}

bool OcpService::isRunning() const { return serverRunning(server_); }

int OcpService::listenPort() const { return server_ != nullptr ? server_->listenPort() : 0; }

void OcpService::stop() { stopServer(&server_); }

int SP_NetOCPHandler::start(SP_RequestContext* request, SP_HandlerOutput* output) {
  request->setDecoder(new SP_DefaultMsgDecoder());
  // The objects are the handler's copy of the service's objects_. If any is unset, start returns
  // -1 without a greeting.
  if (objects_.port == nullptr || objects_.logger == nullptr || objects_.config == nullptr)
    return -1;
  appendText(output, session_.connect(*objects_.port, *objects_.logger, *objects_.config,
                                      request->clientAddress()));
  return 0;
}

int SP_NetOCPHandler::handle(SP_RequestContext* request, SP_HandlerOutput* output) {
  auto* decoder = static_cast<SP_DefaultMsgDecoder*>(request->decoder());
  SP_Buffer* message = decoder->getMsg();
  const std::string* text =
      session_.receive(reinterpret_cast<const uint8_t*>(message->bytes()), size_t(message->size()));
  // Null means an empty chunk or a session that is no longer connected; either one ends the
  // connection.
  if (text == nullptr) return -1;
  appendText(output, *text);
  // After exit or quit the connection ends once this text is out.
  return session_.state() == OcpSession::kClosing ? -1 : 0;
}

}  // namespace tavik
