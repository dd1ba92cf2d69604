/*
 * Guards the dashboard's HTTP side with browser sessions, an optional login, and a login file of
 * PBKDF2-SHA256 hashes. gate() runs before a route: it checks the Host, finds or creates the
 * session from the cookie, requires a matching Origin and CSRF header on writes, and requires
 * login where asked. The login route first passes beginLogin's per-peer and overall throttle. It
 * then hashes on loginChecks_ off the server loop, and checkLogin swaps the session for a new one
 * on success. Sessions, failure times and per-module credentials share mutex_, and expire() prunes
 * them.
 */
#include "tools/fleet/WebSessions.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/HexText.h"

namespace tavik::fleet {
namespace {

// Used for new hashes. Stored lines carry their own count, so a change here affects only accounts
// added later and the cost of checking unknown names.
constexpr int kIterations = 200000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// A failed login older than this stops counting toward any throttle.
constexpr auto kThrottleWindow = std::chrono::seconds(60);

// Gives 32 bytes of PBKDF2-HMAC-SHA256. Equal password, salt and count always give equal bytes,
// which is what verify() compares with the stored hash.
std::vector<uint8_t> derive(const std::string& password, const std::vector<uint8_t>& salt,
                            int iterations) {
  std::vector<uint8_t> hash(kHashBytes);
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()),
                    iterations, EVP_sha256(), int(hash.size()), hash.data());
  return hash;
}

bool sameText(const std::string& a, const std::string& b) {
  // Lengths are compared first; equal-length texts are then compared in time that does not depend
  // on where they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Credentials::~Credentials() {
  // Overwrites the password bytes before the string frees them.
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

// Returns 2 × bytes hex characters, 64 for 32 bytes, or an empty string when the random generator
// fails, which callers treat as failure.
std::string randomToken(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  if (RAND_bytes(buf.data(), int(buf.size())) != 1) return {};
  return hex::encode(buf.data(), buf.size());
}

// ---------------------------------------------------------------- login file

bool LoginAccounts::load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the login file " + path;
    return false;
  }
  // Cleared only after the file opened, so an unreadable file keeps the accounts loaded before.
  accounts_.clear();
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream parts(line);
    std::string user, kind, iterations, salt, hash;
    // Fields are user:kind:iterations:salt:hash, and the hash takes the rest of the line.
    std::getline(parts, user, ':');
    std::getline(parts, kind, ':');
    std::getline(parts, iterations, ':');
    std::getline(parts, salt, ':');
    std::getline(parts, hash);
    Account a;
    a.user = user;
    // atoi gives 0 for text that is not a number, which the check below rejects.
    a.iterations = std::atoi(iterations.c_str());
    // A malformed line is skipped silently; only a file with no valid line is an error.
    if (user.empty() || kind != "pbkdf2-sha256" || a.iterations < 1 || !hex::decode(salt, &a.salt) ||
        !hex::decode(hash, &a.hash) || a.hash.size() != kHashBytes)
      continue;
    accounts_.push_back(std::move(a));
  }
  if (accounts_.empty()) {
    *error = "the login file " + path + " holds no account (add one with --add-login)";
    return false;
  }
  return true;
}

bool LoginAccounts::verify(const std::string& user, const std::string& password) const {
  // An unknown name costs the same time as a wrong password.
  static const std::vector<uint8_t> kNoSalt(kSaltBytes, 0);
  const Account* found = nullptr;
  // The scan never stops early, so the time spent does not show where a name sits. With duplicate
  // names the last one wins.
  for (const Account& a : accounts_)
    if (sameText(a.user, user)) found = &a;
  // An unknown name still runs a full derivation with a placeholder salt and kIterations, so its
  // answer takes about as long as a wrong password.
  std::vector<uint8_t> hash =
      derive(password, found ? found->salt : kNoSalt, found ? found->iterations : kIterations);
  return found != nullptr && CRYPTO_memcmp(hash.data(), found->hash.data(), kHashBytes) == 0;
}

bool LoginAccounts::add(const std::string& path, const std::string& user,
                        const std::string& password, std::string* error) {
  // ':' would shift the fields and '\n' would split the line.
  if (user.empty() || user.find_first_of(":\n") != std::string::npos) {
    *error = "a login name may not be empty or hold ':'";
    return false;
  }
  if (password.empty()) {
    *error = "the password is empty";
    return false;
  }
  std::vector<std::string> keep;
  {
    // A missing file reads as empty, so the result holds just the new account.
    std::ifstream in(path);
    // Drops every line starting with "user:", so an existing account is replaced rather than
    // duplicated. Comments and other users stay in their order.
    for (std::string line; std::getline(in, line);)
      if (line.rfind(user + ":", 0) != 0) keep.push_back(line);
  }
  std::vector<uint8_t> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), int(salt.size())) != 1) {
    *error = "no random bytes for the salt";
    return false;
  }
  std::vector<uint8_t> hash = derive(password, salt, kIterations);
  // The same layout load() parses, with a fresh salt each time.
  keep.push_back(user + ":pbkdf2-sha256:" + std::to_string(kIterations) + ":" +
                 hex::encode(salt.data(), salt.size()) + ":" + hex::encode(hash.data(), hash.size()));
  // Written beside the file and renamed over it, readable by its owner only.
  const std::string temp = path + ".new";
  // Mode 0600 applies when the temp file is created here.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + temp;
    return false;
  }
  std::string text;
  for (const auto& l : keep) text += l + "\n";
  // Written in full and flushed to disk before the rename replaces the old file.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- sessions

WebSessions::WebSessions(Options options, const LoginAccounts* logins)
    : options_(options), logins_(logins) {}

WebSessions::~WebSessions() = default;

std::string WebSessions::cookieFor(const std::string& id) const {
  // HttpOnly hides the cookie from page scripts, SameSite=Strict keeps it off cross-site requests,
  // and Secure is added only when options_ asks.
  return std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict" +
         (options_.secureCookie ? "; Secure" : "");
}

std::shared_ptr<BrowserSession> WebSessions::of(const HttpRequest& request) {
  // request.session holds what gate() stored there.
  return std::static_pointer_cast<BrowserSession>(request.session);
}

bool WebSessions::hostAllowed(const std::string& host) const {
  // Only an exact name and port match passes. With port 8080, "localhost:8080" passes, while
  // "localhost" with no port or any other name is refused.
  const std::string port = ":" + std::to_string(options_.port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == name + port) return true;
  return false;
}

std::shared_ptr<BrowserSession> WebSessions::create(
    std::vector<std::pair<std::string, std::string>>* headers) {
  // The id and the CSRF token are independent random values. A failure of either stores nothing
  // and sets no cookie.
  auto s = std::make_shared<BrowserSession>();
  s->id = randomToken(32);
  s->csrf = randomToken(32);
  if (s->id.empty() || s->csrf.empty()) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[s->id] = Entry{s, std::chrono::steady_clock::now(), 0, {}};
  }
  headers->emplace_back("Set-Cookie", cookieFor(s->id));
  return s;
}

// Returns the response to send in place of the route, or nullopt to let the route run with
// request.session set.
std::optional<HttpResponse> WebSessions::gate(HttpRequest& request, const RouteOptions& route) {
  if (options_.loopbackOnly && !hostAllowed(request.header("Host")))
    return HttpResponse::error(403, "this dashboard answers on 127.0.0.1 and localhost only");
  const bool reads = request.method == "GET" || request.method == "HEAD";
  std::shared_ptr<BrowserSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Finding the session also marks it as seen now, which delays its expiry.
    auto it = sessions_.find(request.cookie(kCookie));
    if (it != sessions_.end()) {
      it->second.lastSeen = std::chrono::steady_clock::now();
      session = it->second.session;
    }
  }
  if (!session) {
    // A page that starts asks for its session first; any other request
    // without one is turned away.
    if (!(route.open && reads)) return HttpResponse::json(401, Json{{"error", "no session"}, {"session", false}});
    session = create(&request.replyHeaders);
    if (!session) return HttpResponse::error(500, "no random bytes for a session");
  }
  if (!reads) {
    // A browser names the page a request comes from; it must be this one
    // (over HTTP, or HTTPS when a proxy in front of the dashboard adds it).
    const std::string origin = request.header("Origin");
    const std::string host = request.header("Host");
    if (!origin.empty() && origin != "http://" + host && origin != "https://" + host)
      return HttpResponse::error(403, "request from another site");
    // The token the page got from /api/session must come back in kCsrfHeader on every write.
    if (!sameText(request.header(kCsrfHeader), session->csrf))
      return HttpResponse::error(403, "missing or wrong CSRF token");
  }
  // Checked after the session and CSRF checks, so an unauthenticated write is refused for its
  // token before its login.
  if (options_.loginRequired && !route.open && !session->loggedIn)
    return HttpResponse::json(401, Json{{"error", "log in first"}, {"login", true}});
  request.session = session;
  return std::nullopt;
}

Json describeSession(const BrowserSession& s, bool loginRequired) {
  // When no login is required everyone counts as logged in.
  return Json{{"loginRequired", loginRequired},
              {"loggedIn", s.loggedIn || !loginRequired},
              {"user", s.user},
              {"csrf", s.csrf}};
}

void WebSessions::addRoutes(HttpServer& server) {
  RouteOptions open;
  open.open = true;
  // All three routes are open, so they work before a login.
  server.route("GET", "/api/session",
               [this](HttpRequest& req, HttpServer::Reply reply) {
                 reply(HttpResponse::json(200, describeSession(*of(req), options_.loginRequired)));
               },
               open);
  server.route("POST", "/api/login",
               [this](HttpRequest& req, HttpServer::Reply reply) {
                 Json body = req.jsonBody();
                 if (!body.is_object() || !body["user"].is_string() || !body["password"].is_string())
                   return reply(HttpResponse::error(400, "user and password expected"));
                 // The throttle runs before any hashing, so refused attempts cost no CPU.
                 const std::string refused = beginLogin(req.peer);
                 if (!refused.empty()) return reply(HttpResponse::error(429, refused));
                 // The hash takes a good part of a second on purpose: it
                 // is worked out off the loop, which goes on serving.
                 auto given = std::make_shared<Credentials>(body["user"].get<std::string>(),
                                                            body["password"].get<std::string>());
                 std::string& password = body["password"].get_ref<std::string&>();
                 // Credentials holds its own copy of the password, so the parsed body's copy is
                 // wiped now.
                 OPENSSL_cleanse(password.data(), password.size());
                 std::shared_ptr<BrowserSession> old = of(req);
                 const std::string peer = req.peer;
                 // A false return means the check never runs. endLogin then releases the slot, and
                 // the attempt stays counted as failed.
                 if (!loginChecks_.run([this, given, old, peer, reply] { checkLogin(*given, old, peer, reply); })) {
                   endLogin(peer, false);
                   reply(HttpResponse::error(503, "the dashboard is stopping"));
                 }
               },
               open);
  server.route("POST", "/api/logout",
               [this](HttpRequest& req, HttpServer::Reply reply) {
                 end(of(req)->id);
                 HttpResponse r = HttpResponse::json(200, Json{{"loggedIn", false}});
                 // An empty cookie with Max-Age=0 makes the browser drop it.
                 r.headers.emplace_back("Set-Cookie", cookieFor("") + "; Max-Age=0");
                 reply(std::move(r));
               },
               open);
}

void WebSessions::checkLogin(const Credentials& given, const std::shared_ptr<BrowserSession>& old,
                             const std::string& peer, const HttpServer::Reply& reply) {
  // With no login file every attempt fails.
  const bool ok = logins_ != nullptr && logins_->verify(given.user, given.password);
  // Releases the check slot before replying. A failure keeps the count beginLogin added.
  endLogin(peer, ok);
  if (!ok) return reply(HttpResponse::error(401, "wrong user name or password"));
  // A new session for the logged-in person: an identifier known before the
  // login is worth nothing after it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<BrowserSession> fresh = create(&headers);
  if (!fresh) return reply(HttpResponse::error(500, "no random bytes for a session"));
  fresh->loggedIn = true;
  fresh->user = given.user;
  // Ending the old session also drops any module credentials it held.
  end(old->id);
  HttpResponse r = HttpResponse::json(200, describeSession(*fresh, options_.loginRequired));
  // Carries the Set-Cookie header for the new session id.
  r.headers = headers;
  reply(std::move(r));
}

std::string WebSessions::beginLogin(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // True for a time older than the throttle window.
  auto old = [&](auto t) { return now - t > kThrottleWindow; };
  auto& times = failures_[peer];
  std::erase_if(times, old);
  std::erase_if(allFailures_, old);
  // Guessing from one address waits first; guessing from many addresses
  // at once (a network of them, IPv6) waits all together.
  if (times.size() >= kLoginAttempts) return "too many failed logins; wait a minute";
  if (allFailures_.size() >= kAllLoginAttempts)
    return "too many failed logins on this dashboard; wait a minute";
  if (checking_ >= kLoginChecksAtOnce) return "too many logins at once; try again in a moment";
  // Counted as failed until it succeeds: logins sent together cannot all
  // pass the throttle before the first fails.
  times.push_back(now);
  allFailures_.push_back(now);
  ++checking_;
  return "";
}

void WebSessions::endLogin(const std::string& peer, bool succeeded) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Always releases the slot beginLogin took.
  --checking_;
  if (!succeeded) return;
  auto& times = failures_[peer];
  // A success removes one entry, the newest, from each list, undoing the count beginLogin added.
  if (!times.empty()) times.pop_back();
  if (!allFailures_.empty()) allFailures_.pop_back();
}

void WebSessions::end(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(id);  // the module passwords are wiped with the entry
}

void WebSessions::pageOpened(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  // Counts the open pages of a session; expire() keeps a session while any page is open.
  if (it != sessions_.end()) ++it->second.pages;
}

void WebSessions::pageClosed(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  --it->second.pages;
  // Idle time then runs from the close of the last page.
  it->second.lastSeen = std::chrono::steady_clock::now();
}

void WebSessions::expire() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(sessions_, [&](const auto& kv) {
    // A session goes only when no page is open and it has been unseen longer than options_.idle.
    return kv.second.pages <= 0 && now - kv.second.lastSeen > options_.idle;
  });
  for (auto it = failures_.begin(); it != failures_.end();) {
    std::erase_if(it->second, [&](auto t) { return now - t > kThrottleWindow; });
    // A peer whose failures have all aged out is dropped from the map.
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  std::erase_if(allFailures_, [&](auto t) { return now - t > kThrottleWindow; });
}

size_t WebSessions::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

std::optional<Credentials> WebSessions::credentials(const std::string& session,
                                                    const std::string& module) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  auto m = it->second.modules.find(module);
  if (m == it->second.modules.end()) return std::nullopt;
  // Returns a copy, which also wipes its password when destroyed.
  return m->second;
}

void WebSessions::remember(const std::string& session, const std::string& module, Credentials c) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(session);
  // Does nothing when the session has already ended.
  if (it != sessions_.end()) it->second.modules[module] = std::move(c);
}

void WebSessions::forget(const std::string& session, const std::string& module) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(session);
  if (it != sessions_.end()) it->second.modules.erase(module);
}

// Returns only module names; no password leaves this object.
std::vector<std::string> WebSessions::unlockedModules(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  auto it = sessions_.find(session);
  if (it != sessions_.end())
    for (const auto& [m, c] : it->second.modules) {
      (void)c;
      out.push_back(m);
    }
  return out;
}

}  // namespace tavik::fleet
