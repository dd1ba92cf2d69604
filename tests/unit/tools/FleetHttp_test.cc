// tavik-fleet's web plumbing over real sockets: the route table, the
// page's files, the security headers, browser sessions with their cookie,
// CSRF token and login, event streams, and replies finished by another
// thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tools/fleet/HttpServer.h"
#include "tools/fleet/WebSessions.h"

namespace tavik::fleet {
namespace {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readSome(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return {};
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// One request on its own connection; the answer as the server closed it.
Answer request(uint16_t port, const std::string& method, const std::string& path,
               const std::vector<std::string>& headers = {}, const std::string& body = "",
               const std::string& host = "") {
  int fd = connectTo(port);
  EXPECT_GE(fd, 0);
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: " +
                     (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  text += "\r\n" + body;
  EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  std::string all;
  for (std::string piece; !(piece = readSome(fd, 5000)).empty();) all += piece;
  ::close(fd);
  Answer a;
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = all.substr(end + 4);
  std::istringstream head(all.substr(0, end));
  std::string line;
  std::getline(head, line);
  a.status = std::atoi(line.c_str() + line.find(' ') + 1);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

// The server on a thread of its own for one test.
struct Running {
  HttpServer& server;
  std::thread loop;
  explicit Running(HttpServer& s) : server(s), loop([&s] { s.run(); }) {}
  ~Running() {
    server.stop();
    loop.join();
  }
};

HttpServer::Handler echo() {
  return [](HttpRequest& req, HttpServer::Reply reply) {
    reply(HttpResponse::json(200, Json{{"params", req.params}, {"query", req.query}, {"body", req.body}}));
  };
}

TEST(FleetHttp, RoutesFilesAndSecurityHeaders) {
  namespace fs = std::filesystem;
  test::ScopedSysroot dir;
  fs::create_directories(dir.path("/web/sub"));
  test::writeFile(dir.path("/web/index.html"), "<!doctype html><title>x</title>");
  test::writeFile(dir.path("/web/sub/x.js"), "export const x = 1;");
  test::writeFile(dir.path("/web/.hidden"), "no");
  test::writeFile(dir.path("/secret"), "no");
  HttpServer server;
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  server.route("GET", "/api/things/:id", echo());
  server.route("POST", "/api/things/:id/rename", echo());
  server.serveFiles(dir.path("/web"));
  Running running(server);
  const uint16_t port = server.port();

  Answer a = request(port, "GET", "/api/things/a%20b?x=1&y=two");
  EXPECT_EQ(a.status, 200);
  Json j = Json::parse(a.body);
  EXPECT_EQ(j["params"]["id"], "a b");
  EXPECT_EQ(j["query"]["y"], "two");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_EQ(request(port, "POST", "/api/things/7/rename", {}, "new").status, 200);
  EXPECT_EQ(request(port, "POST", "/api/things/7").status, 405);
  Answer missing = request(port, "GET", "/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["error"], "not found");

  Answer index = request(port, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<!doctype html><title>x</title>");
  EXPECT_EQ(request(port, "GET", "/sub/x.js").header("content-type"), "text/javascript; charset=utf-8");
  // Nothing outside the page's folder, and no hidden file in it.
  for (const char* path : {"/../secret", "/sub/../../secret", "/%2e%2e/secret", "/.hidden",
                           "/sub/%2e%2e%2f..%2fsecret"}) {
    Answer out = request(port, "GET", path);
    EXPECT_TRUE(out.status == 400 || out.status == 404) << path << " " << out.status;
    EXPECT_NE(out.body, "no") << path;
  }
  // Every answer: the page's own scripts only, no framing, no sniffing.
  for (const Answer& any : {a, missing, index}) {
    EXPECT_NE(any.header("content-security-policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(any.header("content-security-policy").find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(any.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(any.header("x-frame-options"), "DENY");
  }
}

// A server with browser sessions and one route of each kind.
struct SessionServer {
  HttpServer server;
  std::unique_ptr<WebSessions> sessions;
  std::unique_ptr<Running> running;
  LoginAccounts logins;
  explicit SessionServer(WebSessions::Options o, bool withLogins = false) {
    std::string error;
    EXPECT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
    o.port = server.port();
    sessions = std::make_unique<WebSessions>(o, withLogins ? &logins : nullptr);
    server.setGate([this](HttpRequest& r, const RouteOptions& ro) { return sessions->gate(r, ro); });
    sessions->addRoutes(server);
    server.route("GET", "/api/read", echo());
    server.route("POST", "/api/change", [this](HttpRequest& req, HttpServer::Reply reply) {
      sessions->remember(WebSessions::of(req)->id, "10.0.0.2", Credentials("admin", "pelun"));
      reply(HttpResponse::json(200, Json{{"session", WebSessions::of(req)->id}}));
    });
  }
  void start() { running = std::make_unique<Running>(server); }
  uint16_t port() const { return server.port(); }
};

std::string cookieOf(const Answer& a) {
  std::string c = a.header("set-cookie");
  return c.substr(0, c.find(';'));
}

TEST(FleetHttp, StateChangesNeedTheSessionCookieAndItsCsrfToken) {
  SessionServer s({});
  s.start();
  const uint16_t port = s.port();
  Answer hello = request(port, "GET", "/api/session");
  ASSERT_EQ(hello.status, 200);
  const std::string setCookie = hello.header("set-cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = "Cookie: " + cookieOf(hello);
  const std::string csrf = Json::parse(hello.body)["csrf"];
  ASSERT_EQ(csrf.size(), 64u);
  EXPECT_EQ(Json::parse(hello.body)["loginRequired"], false);

  struct Case {
    const char* what;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"no session", {}, 401},
      {"no token", {cookie}, 403},
      {"wrong token", {cookie, "X-CSRF-Token: " + std::string(64, '0')}, 403},
      {"another site", {cookie, "X-CSRF-Token: " + csrf, "Origin: http://evil.example"}, 403},
      {"token", {cookie, "X-CSRF-Token: " + csrf}, 200},
      {"token, same origin", {cookie, "X-CSRF-Token: " + csrf,
                              "Origin: http://127.0.0.1:" + std::to_string(port)}, 200},
  };
  for (const Case& c : cases)
    EXPECT_EQ(request(port, "POST", "/api/change", c.headers).status, c.status) << c.what;
  EXPECT_EQ(request(port, "GET", "/api/read", {cookie}).status, 200);
  // A page under another name reaching this PC's dashboard (a renamed
  // host) is turned away.
  EXPECT_EQ(request(port, "GET", "/api/session", {}, "", "evil.example:" + std::to_string(port)).status, 403);
  EXPECT_EQ(request(port, "GET", "/api/session", {}, "", "localhost:" + std::to_string(port)).status, 200);
}

TEST(FleetHttp, ALoginComesFirstAndGetsAFreshSession) {
  test::ScopedSysroot dir;
  const std::string file = dir.path("/logins");
  std::string error;
  ASSERT_TRUE(LoginAccounts::add(file, "alice", "open-sesame", &error)) << error;
  ASSERT_TRUE(LoginAccounts::add(file, "bob", "b", &error)) << error;
  ASSERT_TRUE(LoginAccounts::add(file, "alice", "changed", &error)) << error;  // replaces
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(test::readFile(file).find("changed"), std::string::npos);  // only its hash
  WebSessions::Options o;
  o.loginRequired = true;
  o.loopbackOnly = false;
  SessionServer s(o, true);
  ASSERT_TRUE(s.logins.load(file, &error)) << error;
  EXPECT_FALSE(s.logins.verify("alice", "open-sesame"));
  s.start();
  const uint16_t port = s.port();
  Answer hello = request(port, "GET", "/api/session");
  EXPECT_EQ(Json::parse(hello.body)["loggedIn"], false);
  const std::string cookie = "Cookie: " + cookieOf(hello);
  const std::string token = "X-CSRF-Token: " + Json::parse(hello.body)["csrf"].get<std::string>();
  Answer before = request(port, "GET", "/api/read", {cookie});
  EXPECT_EQ(before.status, 401);
  EXPECT_EQ(Json::parse(before.body)["login"], true);

  auto login = [&](const std::string& password, const std::string& from = "") {
    return request(port, "POST", "/api/login", {cookie, token},
                   Json{{"user", "alice"}, {"password", password}}.dump(), from);
  };
  EXPECT_EQ(login("open-sesame").status, 401);
  Answer in = login("changed");
  ASSERT_EQ(in.status, 200);
  const std::string fresh = "Cookie: " + cookieOf(in);
  EXPECT_NE(fresh, cookie);
  EXPECT_EQ(request(port, "GET", "/api/read", {fresh}).status, 200);
  // The identifier from before the login is worth nothing after it.
  EXPECT_EQ(request(port, "GET", "/api/read", {cookie}).status, 401);

  // Guessing is slowed down: after five failures from one address, a wait.
  Answer again = request(port, "GET", "/api/session");
  const std::string c2 = "Cookie: " + cookieOf(again);
  const std::string t2 = "X-CSRF-Token: " + Json::parse(again.body)["csrf"].get<std::string>();
  int last = 0;
  for (int i = 0; i < 6; ++i)
    last = request(port, "POST", "/api/login", {c2, t2}, Json{{"user", "bob"}, {"password", "x"}}.dump()).status;
  EXPECT_EQ(last, 429);
  EXPECT_EQ(request(port, "POST", "/api/login", {c2, t2}, Json{{"user", "bob"}, {"password", "b"}}.dump()).status, 429);
}

TEST(FleetHttp, ModulePasswordsGoWithTheSession) {
  WebSessions::Options o;
  o.idle = std::chrono::seconds(0);
  SessionServer s(o);
  s.start();
  const uint16_t port = s.port();
  auto open = [&] {
    Answer hello = request(port, "GET", "/api/session");
    std::string cookie = "Cookie: " + cookieOf(hello);
    std::string token = "X-CSRF-Token: " + Json::parse(hello.body)["csrf"].get<std::string>();
    std::string id = Json::parse(request(port, "POST", "/api/change", {cookie, token}).body)["session"];
    return std::make_tuple(id, cookie, token);
  };
  auto [id, cookie, token] = open();
  ASSERT_TRUE(s.sessions->credentials(id, "10.0.0.2").has_value());
  EXPECT_EQ(s.sessions->credentials(id, "10.0.0.2")->password, "pelun");
  // While a page of the session is open it stays; once none is and it has
  // been idle, it ends and its passwords with it.
  s.sessions->pageOpened(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.sessions->expire();
  EXPECT_TRUE(s.sessions->credentials(id, "10.0.0.2").has_value());
  s.sessions->pageClosed(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  s.sessions->expire();
  EXPECT_FALSE(s.sessions->credentials(id, "10.0.0.2").has_value());
  EXPECT_EQ(request(port, "GET", "/api/read", {cookie}).status, 401);
  // Logging out ends it at once.
  auto [id2, cookie2, token2] = open();
  EXPECT_EQ(request(port, "POST", "/api/logout", {cookie2, token2}).status, 200);
  EXPECT_FALSE(s.sessions->credentials(id2, "10.0.0.2").has_value());
}

TEST(FleetHttp, EventStreamsCarryEventsUntilTheBrowserLeaves) {
  HttpServer server;
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  server.route("GET", "/api/events", [&server](HttpRequest& req, HttpServer::Reply) {
    HttpServer::StreamId id = server.openStream(req, "page");
    server.send(id, "hello", "{\"n\":1}");
  });
  // A reply finished by another thread a little later.
  std::vector<std::thread> workers;
  server.route("GET", "/api/slow", [&workers](HttpRequest&, HttpServer::Reply reply) {
    workers.emplace_back([reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply(HttpResponse::json(200, Json{{"late", true}}));
      reply(HttpResponse::json(500, Json()));  // a second call is ignored
    });
  });
  std::atomic<size_t> streams{99};
  Running running(server);
  const uint16_t port = server.port();
  int fd = connectTo(port);
  std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), ssize_t(get.size()));
  std::string seen;
  ASSERT_TRUE(test::waitFor([&] {
    seen += readSome(fd, 50);
    return seen.find("event: hello\ndata: {\"n\":1}\n\n") != std::string::npos;
  })) << seen;
  EXPECT_NE(seen.find("text/event-stream"), std::string::npos);
  server.post([&] { server.broadcast("module", "{\"id\":\"10.0.0.2\"}"); });
  ASSERT_TRUE(test::waitFor([&] {
    seen += readSome(fd, 50);
    return seen.find("event: module\ndata: {\"id\":\"10.0.0.2\"}\n\n") != std::string::npos;
  })) << seen;

  Answer slow = request(port, "GET", "/api/slow");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "{\"late\":true}");
  for (auto& w : workers) w.join();

  ::close(fd);
  EXPECT_TRUE(test::waitFor([&] {
    server.post([&] { streams = server.streamCount("page"); });
    return streams.load() == 0;
  })) << "the server did not notice the browser leaving";
}

// A browser that stops reading (a frozen tab): what waits for it stays
// bounded, and its stream is dropped; the page's EventSource reconnects and
// gets the whole state again.
TEST(FleetHttp, AStreamWhoseBrowserStopsReadingIsDropped) {
  HttpServer server;
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  std::atomic<bool> closed{false};
  server.route("GET", "/api/events", [&server, &closed](HttpRequest& req, HttpServer::Reply) {
    server.openStream(req, "page", [&closed] { closed = true; });
  });
  Running running(server);
  // The loop has run everything posted before this returns.
  auto settle = [&server] {
    std::atomic<bool> done{false};
    server.post([&done] { done = true; });
    return test::waitFor([&done] { return done.load(); });
  };
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), ssize_t(get.size()));
  std::atomic<size_t> streams{0};
  ASSERT_TRUE(test::waitFor([&] {
    server.post([&] { streams = server.streamCount("page"); });
    return streams.load() == 1;
  }));

  // 64 MiB of events while the browser reads nothing.
  const std::string data(64 * 1024, 'x');
  constexpr size_t kEvents = 1024;
  for (size_t i = 0; i < kEvents; ++i) {
    server.post([&server, &data] { server.broadcast("module", data); });
    if (i % 64 == 63) {
      ASSERT_TRUE(settle());
    }
  }
  EXPECT_TRUE(test::waitFor([&] { return closed.load(); }))
      << "the stream was kept for a browser that reads nothing";
  server.post([&] { streams = server.streamCount("page"); });
  ASSERT_TRUE(settle());
  EXPECT_EQ(streams.load(), 0u);

  // What reaches the browser now is what the sockets held, then the end.
  size_t received = 0;
  bool ended = false;
  char buf[65536];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 5000) > 0;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    received += size_t(n);
  }
  ::close(fd);
  EXPECT_TRUE(ended);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, kEvents * data.size() / 4);
}

}  // namespace
}  // namespace tavik::fleet
