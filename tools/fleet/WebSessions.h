// Browser sessions of tavik-fleet: the session cookie (HttpOnly,
// SameSite=Strict), the CSRF token every state-changing request carries,
// the dashboard login when tavik-fleet listens beyond this PC, and the
// module passwords a person gave in this session. Those are kept in memory
// only, never written anywhere, and wiped when the person locks the module
// again, logs out, or the session ends: no page of it open and no request
// for `idle` (a closed browser forgets the cookie itself).
//
// The gate() runs before every route (HttpServer::setGate). Thread-safe:
// the loop thread checks requests while workers read module passwords.
// A login's password hash is worked out on a thread of its own, one at a
// time, never on the loop; failed logins wait per address and, past a
// bound for all addresses together, for everyone.
// Internal to tools/fleet.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/fleet/HttpServer.h"
#include "tools/fleet/WorkQueue.h"

namespace tavik::fleet {

// A user name and password for one module; the password is wiped when the
// object goes.
struct Credentials {
  std::string user, password;
  Credentials() = default;
  Credentials(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
  ~Credentials();
};

// The dashboard's own accounts (--login-file): "name:pbkdf2-sha256:
// ITERATIONS:SALT:HASH" lines, hex salt and hash.
class LoginAccounts {
 public:
  // False with a reason when the file cannot be read or holds no account.
  bool load(const std::string& path, std::string* error);
  bool empty() const { return accounts_.empty(); }
  bool verify(const std::string& user, const std::string& password) const;
  // Adds or replaces an account in the file (created with mode 0600).
  static bool add(const std::string& path, const std::string& user, const std::string& password,
                  std::string* error);

 private:
  struct Account {
    std::string user;
    int iterations;
    std::vector<uint8_t> salt, hash;
  };
  std::vector<Account> accounts_;
};

struct BrowserSession {
  std::string id;    // the cookie's value
  std::string csrf;  // the token state-changing requests carry
  bool loggedIn = false;
  std::string user;  // the dashboard account, when logged in
};

class WebSessions {
 public:
  struct Options {
    // A login first (when tavik-fleet listens beyond this PC, or when a
    // login file is given).
    bool loginRequired = false;
    // Listening on a loopback address only: a request must name the host
    // as this PC does (127.0.0.1, localhost, [::1]), so a web site that
    // renames itself to 127.0.0.1 cannot reach the dashboard.
    bool loopbackOnly = true;
    uint16_t port = 0;
    std::chrono::seconds idle{120};
    // The cookie goes over HTTPS only (the dashboard serves HTTPS, or a
    // proxy in front of it does).
    bool secureCookie = false;
  };

  // Failed logins that make one address wait, and all addresses together,
  // within kThrottleWindow; logins whose password is being checked at once.
  static constexpr size_t kLoginAttempts = 5;
  static constexpr size_t kAllLoginAttempts = 20;
  static constexpr size_t kLoginChecksAtOnce = 4;

  static constexpr const char* kCookie = "tavik_fleet";
  static constexpr const char* kCsrfHeader = "X-CSRF-Token";

  WebSessions(Options options, const LoginAccounts* logins);
  ~WebSessions();

  // For HttpServer::setGate.
  std::optional<HttpResponse> gate(HttpRequest& request, const RouteOptions& route);
  // /api/session, /api/login, /api/logout.
  void addRoutes(HttpServer& server);

  // The session the gate found for a request (null before the gate).
  static std::shared_ptr<BrowserSession> of(const HttpRequest& request);

  // A page of the session opened or closed its event stream.
  void pageOpened(const std::string& id);
  void pageClosed(const std::string& id);
  // Ends the sessions that have been idle too long with no page open.
  void expire();
  size_t count() const;

  // Module passwords of one session.
  std::optional<Credentials> credentials(const std::string& session,
                                         const std::string& module) const;
  void remember(const std::string& session, const std::string& module, Credentials c);
  void forget(const std::string& session, const std::string& module);
  std::vector<std::string> unlockedModules(const std::string& session) const;

 private:
  struct Entry {
    std::shared_ptr<BrowserSession> session;
    std::chrono::steady_clock::time_point lastSeen;
    int pages = 0;
    std::map<std::string, Credentials> modules;
  };
  bool hostAllowed(const std::string& host) const;
  std::shared_ptr<BrowserSession> create(std::vector<std::pair<std::string, std::string>>* headers);
  void end(const std::string& id);
  std::string cookieFor(const std::string& id) const;
  // Counts a login attempt before its check; "" when it may go on, else why
  // it must wait.
  std::string beginLogin(const std::string& peer);
  // A success takes its attempt back.
  void endLogin(const std::string& peer, bool succeeded);
  void checkLogin(const Credentials& given, const std::shared_ptr<BrowserSession>& old,
                  const std::string& peer, const HttpServer::Reply& reply);

  Options options_;
  const LoginAccounts* logins_;  // not owned; null without a login file
  mutable std::mutex mutex_;
  std::map<std::string, Entry> sessions_;  // guarded by mutex_
  // Failed (or still checked) logins per client address and of all of
  // them, for the throttle; guarded by mutex_.
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> failures_;
  std::vector<std::chrono::steady_clock::time_point> allFailures_;
  size_t checking_ = 0;  // guarded by mutex_
  // Last, so it stops (finishing what is queued) before the rest goes.
  WorkQueue loginChecks_{1};
};

// Random bytes as hex; false when the system cannot give any.
std::string randomToken(size_t bytes);

}  // namespace tavik::fleet
