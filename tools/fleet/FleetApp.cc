/*
 * Builds and runs the fleet dashboard: start() checks the login and HTTPS options, opens the web
 * server, then wires browser sessions, the fleet model's events, jobs and the route groups to it
 * before polling and discovery begin. Work that must wait for a module runs on the admin worker
 * queue or as a job, with the credentials this session holds for that module. Each result or event
 * built on those threads is handed to the server's loop through server_.post(). The destructor
 * stops the module traffic first and frees the jobs and workers while the server and sessions they
 * use still exist.
 */
#include "tools/fleet/FleetApp.h"

#include "tools/fleet/CardsApi.h"

#include <arpa/inet.h>

#include "base/ResultCodes.h"

namespace tavik::fleet {
namespace {

// Expired sessions are looked for this often.
constexpr int kSessionSweepMs = 10000;
// Largest request body: a firmware image fits a TVNP request of 6 MiB.
constexpr size_t kMaxBody = 6 * 1024 * 1024 + 64 * 1024;

}  // namespace

bool isLoopback(const std::string& address) {
  in_addr a{};
  if (address == "localhost" || address == "::1" || address == "[::1]") return true;
  return inet_aton(address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::vector<RouteGroup> routeGroups() {
  // The server tries routes in the order they were added and the first match of path and method
  // wins, so fleet routes come before the card routes.
  return {addFleetRoutes, addCardsRoutes};
}

FleetApp::FleetApp(FleetOptions options) : options_(std::move(options)) {}

FleetApp::~FleetApp() {
  // Modules stop being asked first; the jobs under way finish.
  if (discoverer_) discoverer_->stop();
  if (poller_) poller_->stop();
  // With the listeners cleared, a module view or log entry no longer posts to the server; jobs_
  // and adminWork_ go before server_ and sessions_, which their tasks reach.
  fleet_.setListeners(nullptr, nullptr);
  jobs_.reset();
  adminWork_.reset();
}

std::string FleetApp::url() const {
  return std::string(server_.tls() ? "https://" : "http://") + options_.listenAddress + ":" +
         std::to_string(server_.port()) + "/";
}

bool FleetApp::start(std::string* error) {
  const bool loopback = isLoopback(options_.listenAddress);
  // A login file that cannot be read fails the start before any other check.
  if (!options_.loginFile.empty() && !logins_.load(options_.loginFile, error)) return false;
  if (!loopback && options_.loginFile.empty()) {
    *error = "listening on " + options_.listenAddress +
             " lets other computers in: give a --login-file (make one with "
             "tavik-fleet --add-login FILE NAME)";
    return false;
  }
  if (options_.requireLogin && options_.loginFile.empty()) {
    *error = "--require-login needs a --login-file (make one with tavik-fleet --add-login FILE NAME)";
    return false;
  }
  // The TLS context must be in place before listen(), since each accepted connection looks at it
  // then.
  if (!startHttps(loopback, error)) return false;
  server_.setLimits(options_.limits);
  if (!server_.listen(options_.listenAddress, options_.listenPort, error)) return false;
  WebSessions::Options so;
  // requireLogin without a login file was refused above, so in practice a login is required
  // exactly when a login file is given.
  so.loginRequired = !options_.loginFile.empty() || options_.requireLogin;
  so.secureCookie = server_.tls() || options_.behindHttpsProxy;
  so.loopbackOnly = loopback;
  // Read after listen() so that it is the bound port.
  so.port = server_.port();
  sessions_ = std::make_unique<WebSessions>(so, options_.loginFile.empty() ? nullptr : &logins_);
  // The server calls this for every matched route before its handler; a response it returns is
  // sent instead.
  server_.setGate([this](HttpRequest& r, const RouteOptions& o) { return sessions_->gate(r, o); });
  server_.setMaxBodySize(kMaxBody);
  if (!options_.webDir.empty()) server_.serveFiles(options_.webDir);
  server_.every(kSessionSweepMs, [this] { sessions_->expire(); });
  sessions_->addRoutes(server_);

  // Created before the route groups run, since their handlers may reach adminWork() and jobs().
  adminWork_ = std::make_unique<WorkQueue>(options_.adminWorkers);
  jobs_ = std::make_unique<Jobs>(options_.concurrentJobs,
                                 [this](const std::string& session, const Json& job) {
                                   // Invalid UTF-8 is replaced rather than thrown on; the text is
                                   // built here because this may run on a job thread, and sending
                                   // happens only on the loop.
                                   std::string data = job.dump(-1, ' ', false,
                                                               Json::error_handler_t::replace);
                                   server_.post([this, session, data] {
                                     // Streams are tagged with the session id, so only that
                                     // session's pages see its jobs.
                                     server_.sendToTag(session, "job", data);
                                   });
                                 });
  fleet_.setListeners(
      [this](const std::string&, const Json& view) {
        std::string data = view.dump(-1, ' ', false, Json::error_handler_t::replace);
        server_.post([this, data] { server_.broadcast("module", data); });
      },
      [this](const std::string& id, const Json& entry) {
        std::string data = Json{{"id", id}, {"entry", entry}}.dump(
            -1, ' ', false, Json::error_handler_t::replace);
        server_.post([this, data] { server_.broadcast("log", data); });
      });
  for (RouteGroup group : routeGroups()) group(*this);

  // Modules are in the fleet before the poller starts, so its first round sees them.
  for (const auto& m : options_.modules) fleet_.add(m);
  poller_ = std::make_unique<Poller>(fleet_, options_.poll);
  discoverer_ = std::make_unique<Discoverer>(fleet_, options_.discovery);
  fleet_.refreshNames();  // the names a person gave, before the first view goes out
  poller_->start();
  discoverer_->start();
  return true;
}

bool FleetApp::startHttps(bool loopback, std::string* error) {
  // Exactly one of the two given is an error.
  if (options_.tlsCert.empty() != options_.tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  const bool given = !options_.tlsCert.empty();
  if (options_.behindHttpsProxy && given) {
    *error = "--behind-https-proxy serves plain HTTP to the proxy: leave out --tls-cert and --tls-key";
    return false;
  }
  // Beyond this PC the logins and module passwords cross the network:
  // never as plain HTTP unless a proxy in front speaks HTTPS.
  if (!given && (loopback || options_.behindHttpsProxy)) return true;
  // Without a given pair, the certificate made for this address must be kept somewhere between
  // starts.
  if (!given && options_.cardsDir.empty()) {
    *error = "no folder to keep the HTTPS certificate in: give --tls-cert and --tls-key";
    return false;
  }
  const bool ok = given ? certificate_.load(options_.tlsCert, options_.tlsKey, error)
                        : certificate_.loadOrMake(options_.cardsDir, options_.listenAddress, error);
  if (!ok) return false;
  // useTls() takes its own reference to the context.
  server_.useTls(certificate_.context());
  return true;
}

void FleetApp::stopOnSignals() { server_.stopOnSignals(); }

void FleetApp::run() { server_.run(); }

void FleetApp::withAdmin(const HttpRequest& request, const std::string& module,
                         HttpServer::Reply reply, AdminOp op) {
  auto session = WebSessions::of(request);
  std::optional<Credentials> c = sessions_->credentials(session->id, module);
  if (!c) {
    reply(HttpResponse::json(403, Json{{"error", "give the module's administrator password first"},
                                       {"locked", true}}));
    return;
  }
  // Copied because the worker runs after this call returns.
  const std::string sessionId = session->id;
  const int timeout = int(options_.adminTimeout.count());
  adminWork_->run([this, sessionId, module, c = *c, reply, op, timeout] {
    client::AdminClient admin(c.user, c.password);
    // Only a module that shows the key a person confirmed gets the password.
    Json refusal;
    // A non-zero status means the module was not let in; its refusal is the answer's body.
    if (int status = fleet_.connectAdmin(admin, module, timeout, &refusal)) {
      reply(HttpResponse::json(status, refusal));
      return;
    }
    HttpResponse r = op(admin, module);
    // An authentication failure replaces whatever op answered, and the stored password goes, so
    // the page asks again.
    if (admin.reply().result() == rc::kErrAuthentication) {
      sessions_->forget(sessionId, module);
      r = HttpResponse::json(403, Json{{"error", "the module refuses the password now"},
                                       {"locked", true}});
    }
    reply(std::move(r));
  });
}

bool FleetApp::submitAdminJob(const std::string& session, const std::string& module,
                              const std::string& kind, const std::string& title,
                              std::function<void(client::AdminClient&, JobContext&)> work,
                              Json* job) {
  std::optional<Credentials> c = sessions_->credentials(session, module);
  // Without credentials no job is made and *job is left as it was.
  if (!c) return false;
  const int timeout = int(options_.adminTimeout.count());
  *job = jobs_->submit(session, module, kind, title,
                       [this, session, module, c = *c, work, timeout](JobContext& ctx) {
                         ctx.phase("connecting");
                         client::AdminClient admin(c.user, c.password);
                         Json refusal;
                         if (fleet_.connectAdmin(admin, module, timeout, &refusal) != 0) {
                           // Falls back to a fixed message when the refusal carries no "error".
                           ctx.fail(refusal.value("error", "the module does not answer"));
                           return;
                         }
                         work(admin, ctx);
                         // The job's outcome stays as the work set it; only the stored password is
                         // dropped.
                         if (admin.reply().result() == rc::kErrAuthentication)
                           sessions_->forget(session, module);
                       });
  return true;
}

}  // namespace tavik::fleet
