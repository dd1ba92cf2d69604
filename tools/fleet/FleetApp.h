// tavik-fleet as one object: the web server with its browser sessions, the
// fleet model, discovery, the status poller, the workers that talk to
// modules for an administrator, and the jobs a person watches. main()
// builds it, adds the route groups (routeGroups() below) and runs it.
//
// Adding to the dashboard: a group of routes is a function that takes the
// app and calls app.server().route(...) for each row (addFleetRoutes in
// FleetApi.cc is one); list it in routeGroups(). Its page is an ES module
// under web/ listed in web/pages.js. Handlers that must wait for a module
// hand their Reply to a worker (adminWork(), or a queue of their own);
// withAdmin() does that for a module's admin port with the password the
// person gave in this session. Events for the page go out through
// server().broadcast() or sendToTag(session id, ...).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/client/AdminClient.h"
#include "tools/fleet/Discoverer.h"
#include "tools/fleet/Fleet.h"
#include "tools/fleet/HttpServer.h"
#include "tools/fleet/Jobs.h"
#include "tools/fleet/Poller.h"
#include "tools/fleet/ServerCertificate.h"
#include "tools/fleet/WebSessions.h"
#include "tools/fleet/WorkQueue.h"

namespace tavik::fleet {

struct FleetOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 11180;
  std::vector<std::string> modules;  // --module, as addresses
  std::string loginFile;             // --login-file
  // A login on this PC's own address too (--require-login; needs
  // loginFile).
  bool requireLogin = false;
  // HTTPS: beyond this PC always, with this certificate and key
  // (--tls-cert, --tls-key) or, without them, with the pair kept in
  // cardsDir (made at the first start). Plain HTTP beyond this PC only
  // behind a proxy that speaks HTTPS to the browsers
  // (--behind-https-proxy); the session cookie is then HTTPS-only too.
  std::string tlsCert, tlsKey;
  bool behindHttpsProxy = false;
  // What one client may take of the web server.
  HttpLimits limits;
  std::string webDir;                // the page's files
  DiscovererOptions discovery;
  PollerOptions poll;
  // Admin requests (settings, accounts, ...) to modules at once.
  int adminWorkers = 4;
  // Jobs (upgrade, reboot, reset) at once, across the selected modules.
  int concurrentJobs = 2;
  std::chrono::milliseconds adminTimeout{10000};
  // The module answers an upgrade after erasing, a 10 s settle, writing
  // and reading back.
  std::chrono::milliseconds upgradeTimeout{180000};
  // Card production: designs, fonts and images, lists, and the runs of
  // cards kept on disk (--cards DIR).
  std::string cardsDir;
  // The folder under which a page may name photo folders (--photos-root;
  // empty: "photos" in cardsDir).
  std::string photosRoot;
  // The example designs the Cards page offers to open (read only; empty:
  // none).
  std::string examplesDir;
};

class FleetApp {
 public:
  using AdminOp = std::function<HttpResponse(client::AdminClient& admin, const std::string& module)>;

  explicit FleetApp(FleetOptions options);
  ~FleetApp();
  FleetApp(const FleetApp&) = delete;
  FleetApp& operator=(const FleetApp&) = delete;

  // Listens and starts discovery and polling. False with a reason.
  bool start(std::string* error);
  // From now on SIGINT and SIGTERM end run() (or stop it before it
  // starts). Called before the program says it is up, so that a signal sent
  // as soon as the first line is read is never lost.
  void stopOnSignals();
  // Serves until stop() or, after stopOnSignals(), a signal.
  void run();

  const FleetOptions& options() const { return options_; }
  HttpServer& server() { return server_; }
  WebSessions& sessions() { return *sessions_; }
  Fleet& fleet() { return fleet_; }
  Poller& poller() { return *poller_; }
  Discoverer& discoverer() { return *discoverer_; }
  Jobs& jobs() { return *jobs_; }
  WorkQueue& adminWork() { return *adminWork_; }
  // The address a person opens.
  std::string url() const;
  // What the dashboard serves HTTPS with (no context when it serves plain
  // HTTP).
  const ServerCertificate& certificate() const { return certificate_; }

  // Runs `op` on an admin worker against the module's admin port, as the
  // person who unlocked the module in this session, and answers with what
  // it returns. Without a password for the module: 403 {"locked": true}.
  // A password the module now refuses is forgotten (the page asks again).
  void withAdmin(const HttpRequest& request, const std::string& module, HttpServer::Reply reply,
                 AdminOp op);
  // The same for a job: false (and the reason) when the session has no
  // password for the module.
  bool submitAdminJob(const std::string& session, const std::string& module,
                      const std::string& kind, const std::string& title,
                      std::function<void(client::AdminClient&, JobContext&)> work, Json* job);

 private:
  bool startHttps(bool loopback, std::string* error);

  FleetOptions options_;
  LoginAccounts logins_;
  ServerCertificate certificate_;
  HttpServer server_;
  std::unique_ptr<WebSessions> sessions_;
  Fleet fleet_;
  std::unique_ptr<Poller> poller_;
  std::unique_ptr<Discoverer> discoverer_;
  std::unique_ptr<WorkQueue> adminWork_;
  std::unique_ptr<Jobs> jobs_;
};

// A group of routes (and the page's pages that use them).
using RouteGroup = void (*)(FleetApp& app);
// The fleet's own: the modules, their events, administration, jobs.
void addFleetRoutes(FleetApp& app);
// Card production (tools/fleet/CardsApi.h): addCardsRoutes.
// Every group tavik-fleet serves, in order.
std::vector<RouteGroup> routeGroups();

// Whether an address is this PC's own (127.0.0.0/8, ::1, localhost).
bool isLoopback(const std::string& address);

}  // namespace tavik::fleet
