// tavik-fleet's web plumbing over real sockets: the route table, the
// page's files, the security headers, browser sessions with their cookie,
// CSRF token and login, event streams, replies finished by another thread,
// what one client may take of the server (JSON nesting, header size and
// time, connections, descriptors), and HTTPS beyond this PC with a real
// TLS handshake.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/TestSupport.h"
#include "base/HexText.h"
#include "tools/fleet/FleetApp.h"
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

// A connection to the server on this PC, from `from` (another address of
// the loopback network) when given.
int connectTo(uint16_t port, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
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

std::string requestText(uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::string>& headers, const std::string& body,
                        const std::string& host) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: " +
                     (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  return text + "\r\n" + body;
}

Answer parseAnswer(const std::string& all);

// One request on its own connection; the answer as the server closed it.
Answer request(uint16_t port, const std::string& method, const std::string& path,
               const std::vector<std::string>& headers = {}, const std::string& body = "",
               const std::string& host = "", const std::string& from = "") {
  int fd = connectTo(port, from);
  EXPECT_GE(fd, 0);
  const std::string text = requestText(port, method, path, headers, body, host);
  EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  std::string all;
  for (std::string piece; !(piece = readSome(fd, 5000)).empty();) all += piece;
  ::close(fd);
  return parseAnswer(all);
}

// Sends what it can of `text` (the server may close before the end) and
// reads what comes back until the server closes: status 0 when no answer.
Answer exchange(uint16_t port, const std::string& text) {
  int fd = connectTo(port);
  EXPECT_GE(fd, 0);
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += size_t(n);
  }
  std::string all;
  for (std::string piece; !(piece = readSome(fd, 5000)).empty();) all += piece;
  ::close(fd);
  return parseAnswer(all);
}

Answer parseAnswer(const std::string& all) {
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

// A body of brackets nested far deeper than any page sends once took the
// dashboard down (its stack ran out). Any body read as JSON stops at 64
// levels: the request gets 400, the server goes on.
TEST(FleetHttp, DeepJsonIsRefusedAndTheServerGoesOn) {
  HttpServer server;
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  // What a route does with a body: reads it, and answers with what it read.
  server.route("POST", "/api/design", [](HttpRequest& req, HttpServer::Reply reply) {
    const Json& body = req.jsonBody();
    if (body.is_discarded()) return reply(HttpResponse::error(400, "the route found no JSON"));
    reply(HttpResponse::json(200, Json{{"got", body}}));
  });
  server.route("GET", "/api/alive", echo());
  Running running(server);
  const uint16_t port = server.port();
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string body;
    int status;
    const char* error;  // in the answer's "error"
  } cases[] = {
      {"100,000 levels", {json}, nested(100000), 400, "nests deeper than 64 levels"},
      {"65 levels", {json}, nested(65), 400, "nests deeper than 64 levels"},
      {"64 levels", {json}, nested(64), 200, ""},
      {"objects 100,000 deep", {json}, [] {
         std::string t;
         for (int i = 0; i < 100000; ++i) t += "{\"a\":";
         return t + "1" + std::string(100000, '}');
       }(), 400, "nests deeper than 64 levels"},
      {"not JSON", {json}, "{\"a\":", 400, "not JSON"},
      // Sent as anything else, the route's own read is bounded the same way.
      {"100,000 levels, no type", {}, nested(100000), 400, "the route found no JSON"},
      {"plain", {json}, "{\"name\":\"badge\"}", 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = request(port, "POST", "/api/design", c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_NE(a.body.find(c.error), std::string::npos) << c.what << ": " << a.body;
    }
  }
  EXPECT_EQ(request(port, "GET", "/api/alive").status, 200);
  Json parsed;
  EXPECT_FALSE(parseJson(nested(65), &parsed, &error));
  EXPECT_TRUE(parsed.is_discarded());
  EXPECT_TRUE(parseJson(nested(64), &parsed, &error));
}

// One header line of 64 KiB was read for as long as it came (44 MiB took
// the loop 12 s), and so were headers without number. A head past the
// limit is refused, with an answer or by closing; the next request is
// served.
TEST(FleetHttp, OverlongHeadsAreRefused) {
  HttpServer server;
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  server.route("GET", "/api/alive", echo());
  Running running(server);
  const uint16_t port = server.port();
  std::string manyHeaders;
  for (int i = 0; i < 200; ++i) manyHeaders += "X-Header-" + std::to_string(i) + ": v\r\n";
  const std::string start =
      "GET /api/alive HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* what;
    std::string text;
    bool refused;
  } cases[] = {
      {"a header line of 64 KiB", start + "X-Long: " + std::string(64 * 1024, 'a') + "\r\n\r\n", true},
      {"a request line of 64 KiB", "GET /api/alive?" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n", true},
      {"200 short headers", start + manyHeaders + "\r\n", true},
      {"a header line of 16 KiB", start + "X-Long: " + std::string(16 * 1024, 'a') + "\r\n\r\n", false},
      {"an ordinary request", start + "\r\n", false},
  };
  for (const Case& c : cases) {
    Answer a = exchange(port, c.text);
    if (c.refused) {
      EXPECT_TRUE(a.status == 0 || a.status == 400 || a.status == 413 || a.status == 431)
          << c.what << ": " << a.status;
    } else {
      EXPECT_EQ(a.status, 200) << c.what;
    }
  }
}

// A head sent one byte at a time kept its connection for ever: each byte
// started libevent's time-out again. The headers must end within the
// header time, however slowly they come.
TEST(FleetHttp, AHeadTrickledPastTheHeaderTimeIsClosed) {
  HttpServer server;
  HttpLimits limits;
  limits.headerTimeout = std::chrono::milliseconds(300);
  server.setLimits(limits);
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  server.route("GET", "/api/alive", echo());
  Running running(server);
  const uint16_t port = server.port();
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  const std::string head = "GET /api/alive HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Slow: " + std::string(60, 'a') + "\r\n\r\n";
  // 60 ms a byte: the head would take about 6 s, twenty header times.
  bool closed = false;
  for (char ch : head) {
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60) > 0) {
      char buf[512];
      if (::read(fd, buf, sizeof buf) <= 0) {
        closed = true;
        break;
      }
      ADD_FAILURE() << "an answer to a head that never ended in time";
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "the trickled head was read to its end";
  EXPECT_EQ(request(port, "GET", "/api/alive").status, 200);
}

// Past the cap a connection gets a clear 503; once others go, it is served.
TEST(FleetHttp, ConnectionsPastTheCapGet503) {
  HttpServer server;
  HttpLimits limits;
  limits.maxConnections = 2;
  server.setLimits(limits);
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  server.route("GET", "/api/alive", echo());
  Running running(server);
  const uint16_t port = server.port();
  int idle[2] = {connectTo(port), connectTo(port)};
  ASSERT_TRUE(test::waitFor([&] { return server.openConnections() == 2; }));
  Answer past = request(port, "GET", "/api/alive");
  EXPECT_EQ(past.status, 503);
  EXPECT_NE(past.body.find("too many connections"), std::string::npos) << past.body;
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(test::waitFor([&] { return server.openConnections() == 0; }));
  EXPECT_EQ(request(port, "GET", "/api/alive").status, 200);
}

// Every body is held whole until its handler runs: connections sending
// bodies at once could take the PC's memory, 6 MiB each. All of them
// together stay within a bound; the one that would pass it is refused, and
// once the others are through, uploads go again.
TEST(FleetHttp, BodiesArrivingAtOnceAreBounded) {
  HttpServer server;
  HttpLimits limits;
  limits.bodyBytesAtOnce = 256 * 1024;
  server.setLimits(limits);
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  server.route("POST", "/api/upload", [](HttpRequest& req, HttpServer::Reply reply) {
    reply(HttpResponse::json(200, Json{{"bytes", req.body.size()}}));
  });
  Running running(server);
  const uint16_t port = server.port();
  const std::string body(200 * 1024, 'x');
  const std::string text = requestText(port, "POST", "/api/upload", {}, body, "");
  const size_t part = text.size() - 50 * 1024;  // all but the last 50 KiB
  auto sendAll = [](int fd, const char* data, size_t size) {
    for (size_t at = 0; at < size;) {
      ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += size_t(n);
    }
  };
  int fds[2];
  for (int& fd : fds) {
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const size_t before = server.bodyBytesArriving();
    sendAll(fd, text.data(), part);
    // Until the server has read this part of the body, or refused it.
    ASSERT_TRUE(test::waitFor([&] {
      pollfd p{fd, POLLIN, 0};
      return server.bodyBytesArriving() >= before + 100 * 1024 || ::poll(&p, 1, 0) == 1;
    }, std::chrono::seconds(20)));
  }
  std::vector<int> statuses;
  for (int fd : fds) {
    sendAll(fd, text.data() + part, text.size() - part);
    std::string all;
    for (std::string piece; !(piece = readSome(fd, 5000)).empty();) all += piece;
    ::close(fd);
    statuses.push_back(parseAnswer(all).status);
  }
  // Which of the two passes the bound depends on when each was read.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << "one of the two is served";
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](int s) { return s == 0 || s == 503; }), 1)
      << "the other is refused";
  Answer again = request(port, "POST", "/api/upload", {}, body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"bytes\":204800}");
}

// With no descriptor left, accept() fails at once each time it is tried:
// the server used to try again without pause and log each failure (millions
// of lines). It waits a moment instead, and serves the waiting client once
// descriptors are free again.
std::atomic<int> acceptWarnings{0};

TEST(FleetHttp, OutOfDescriptorsAcceptingPausesAndComesBack) {
  HttpServer server;
  HttpLimits limits;
  limits.acceptPause = std::chrono::milliseconds(100);
  server.setLimits(limits);
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  server.route("GET", "/api/alive", echo());
  Running running(server);
  const uint16_t port = server.port();
  acceptWarnings = 0;
  event_set_log_callback([](int, const char* msg) {
    if (std::strstr(msg, "accept") != nullptr) ++acceptWarnings;
  });

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  size_t used = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    ++used;
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, rlim_t(used + 64));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  // The last descriptor is the client's: the server has none to accept it.
  int client = connectTo(port);
  ASSERT_GE(client, 0);
  const std::string text = requestText(port, "GET", "/api/alive", {}, "", "");
  ASSERT_EQ(::send(client, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  // The server meanwhile has no descriptor for it.
  EXPECT_TRUE(test::waitFor([&] { return server.acceptPauses() >= 1; }, std::chrono::seconds(3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t pauses = server.acceptPauses();
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);

  std::string all;
  for (std::string piece; !(piece = readSome(client, 5000)).empty();) all += piece;
  ::close(client);
  event_set_log_callback(nullptr);
  EXPECT_EQ(parseAnswer(all).status, 200) << "the waiting client was not served";
  // About one pause per 100 ms, each without a word from libevent; a
  // server that spins fails thousands of times and logs each.
  EXPECT_LT(acceptWarnings.load(), 10);
  EXPECT_LT(pauses, 40u);
}

// A login's hash is worked out off the loop: other requests are answered
// while a slow one is checked. Failures are bounded per address and for all
// addresses together.
TEST(FleetHttp, LoginsAreCheckedOffTheLoopAndThrottledForAll) {
  test::ScopedSysroot dir;
  const std::string file = dir.path("/logins");
  std::string error;
  ASSERT_TRUE(LoginAccounts::add(file, "alice", "open-sesame", &error)) << error;
  // "slow" hashes with more rounds than a written account: its check takes
  // a good part of a second, far longer than the look below, and stays
  // well inside the client's wait on a loaded machine. "quick" with one:
  // the guesses below cost nothing.
  auto account = [&](const std::string& user, const std::string& password, int rounds) {
    std::vector<uint8_t> salt(16, 7), hash(32);
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), rounds,
                      EVP_sha256(), int(hash.size()), hash.data());
    std::ofstream out(file, std::ios::app);
    out << user << ":pbkdf2-sha256:" << rounds << ":" << hex::encode(salt.data(), salt.size()) << ":"
        << hex::encode(hash.data(), hash.size()) << "\n";
  };
  account("slow", "slow-password", 600000);
  account("quick", "quick-password", 1);
  WebSessions::Options o;
  o.loginRequired = true;
  o.loopbackOnly = false;
  SessionServer s(o, true);
  ASSERT_TRUE(s.logins.load(file, &error)) << error;
  s.start();
  const uint16_t port = s.port();
  auto hello = [&](const std::string& from) {
    Answer a = request(port, "GET", "/api/session", {}, "", "", from);
    return std::make_pair("Cookie: " + cookieOf(a),
                          "X-CSRF-Token: " + Json::parse(a.body)["csrf"].get<std::string>());
  };
  auto login = [&](const std::string& from, const std::string& user, const std::string& password) {
    auto [cookie, token] = hello(from);
    return request(port, "POST", "/api/login", {cookie, token, "Content-Type: application/json"},
                   Json{{"user", user}, {"password", password}}.dump(), "", from);
  };

  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    EXPECT_EQ(login("127.0.0.9", "slow", "slow-password").status, 200);
    slowDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(request(port, "GET", "/api/session").status, 200);
  EXPECT_FALSE(slowDone.load()) << "the loop waited for the login's hash";
  slow.join();

  // Four failures from each of five addresses: none of them is at its own
  // bound, but together they are at the dashboard's.
  for (int host = 2; host <= 6; ++host)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(login("127.0.0." + std::to_string(host), "quick", "guess").status, 401);
  Answer refused = login("127.0.0.7", "quick", "quick-password");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("wait a minute"), std::string::npos) << refused.body;
}

// The dashboard as started from the command line: HTTPS beyond this PC
// (a certificate made at the first start and kept for the next), plain HTTP
// there only behind a proxy (with an HTTPS-only cookie), and a login on
// this PC's own address when asked for.
struct App {
  std::unique_ptr<FleetApp> app;
  std::thread loop;
  bool start(FleetOptions o, std::string* error) {
    o.listenPort = 0;
    o.discovery.interval = std::chrono::milliseconds(0);
    app = std::make_unique<FleetApp>(o);
    if (!app->start(error)) return false;
    loop = std::thread([this] { app->run(); });
    return true;
  }
  ~App() {
    if (loop.joinable()) {
      app->server().stop();
      loop.join();
    }
  }
};

// A request over TLS: the answer and the certificate's SHA-256 as
// "AB:CD:...", both empty when no TLS session came about.
std::pair<Answer, std::string> overTls(uint16_t port, const std::string& text) {
  std::pair<Answer, std::string> out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = connectTo(port);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (cert != nullptr && X509_digest(cert, EVP_sha256(), digest, &size) == 1) {
      std::string hexText = hex::encode(digest, size);
      for (size_t i = 0; i < hexText.size(); i += 2)
        out.second += (i ? ":" : "") + std::string(1, char(std::toupper(hexText[i]))) +
                      char(std::toupper(hexText[i + 1]));
    }
    X509_free(cert);
    SSL_write(ssl, text.data(), int(text.size()));
    std::string all;
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    out.first = parseAnswer(all);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

TEST(FleetHttp, HttpsBeyondThisPcWithACertificateKeptForTheNextStart) {
  namespace fs = std::filesystem;
  test::ScopedSysroot dir;
  const std::string logins = dir.path("/logins");
  std::string error;
  ASSERT_TRUE(LoginAccounts::add(logins, "alice", "open-sesame", &error)) << error;
  FleetOptions o;
  o.listenAddress = "0.0.0.0";
  o.loginFile = logins;
  o.cardsDir = dir.path("/data");
  std::string first;
  for (int start = 0; start < 2; ++start) {
    App a;
    ASSERT_TRUE(a.start(o, &error)) << error;
    const uint16_t port = a.app->server().port();
    EXPECT_EQ(a.app->url().rfind("https://", 0), 0u) << a.app->url();
    EXPECT_EQ(a.app->certificate().made(), start == 0);
    auto [answer, fingerprint] =
        overTls(port, requestText(port, "GET", "/api/session", {}, "", ""));
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.header("set-cookie").find("; Secure"), std::string::npos);
    EXPECT_EQ(Json::parse(answer.body)["loginRequired"], true);
    EXPECT_EQ(fingerprint, a.app->certificate().fingerprint());
    EXPECT_EQ(fingerprint.size(), 32u * 3 - 1);
    if (start == 0) {
      first = fingerprint;
    } else {
      EXPECT_EQ(fingerprint, first) << "a new certificate at the second start";
    }
    // Plain HTTP gets nothing there.
    EXPECT_EQ(request(port, "GET", "/api/session").status, 0);
  }
  EXPECT_EQ(fs::status(o.cardsDir + "/https-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FleetHttp, PlainHttpAndLoginsAsTheOptionsSay) {
  test::ScopedSysroot dir;
  const std::string logins = dir.path("/logins");
  std::string error;
  ASSERT_TRUE(LoginAccounts::add(logins, "alice", "open-sesame", &error)) << error;
  struct Case {
    const char* what;
    std::string address;
    bool requireLogin, behindProxy;
    std::string loginFile;
    bool starts;
    bool secureCookie, loginRequired;
  } cases[] = {
      {"this PC", "127.0.0.1", false, false, "", true, false, false},
      {"this PC, login asked for", "127.0.0.1", true, false, logins, true, false, true},
      {"login asked for without accounts", "127.0.0.1", true, false, "", false, false, false},
      {"beyond this PC behind an HTTPS proxy", "0.0.0.0", false, true, logins, true, true, true},
  };
  for (const Case& c : cases) {
    FleetOptions o;
    o.listenAddress = c.address;
    o.requireLogin = c.requireLogin;
    o.behindHttpsProxy = c.behindProxy;
    o.loginFile = c.loginFile;
    o.cardsDir = dir.path("/data");
    App a;
    error.clear();
    ASSERT_EQ(a.start(o, &error), c.starts) << c.what << ": " << error;
    if (!c.starts) {
      EXPECT_NE(error.find("--login-file"), std::string::npos) << c.what << ": " << error;
      continue;
    }
    const uint16_t port = a.app->server().port();
    EXPECT_EQ(a.app->url().rfind("http://", 0), 0u) << c.what;
    Answer hello = request(port, "GET", "/api/session");
    ASSERT_EQ(hello.status, 200) << c.what;
    EXPECT_EQ(hello.header("set-cookie").find("; Secure") != std::string::npos, c.secureCookie) << c.what;
    EXPECT_EQ(Json::parse(hello.body)["loginRequired"], c.loginRequired) << c.what;
    const std::string cookie = "Cookie: " + cookieOf(hello);
    EXPECT_EQ(request(port, "GET", "/api/modules", {cookie}).status, c.loginRequired ? 401 : 200)
        << c.what;
  }
}

}  // namespace
}  // namespace tavik::fleet
