// tavik-fleet's web server: libevent's evhttp on one event-loop thread, a
// table of routes, the page's static files, JSON replies, server-sent event
// streams, and replies finished later by other threads. It knows nothing of
// modules: the fleet's routes (FleetApi) and any later pages add their own
// rows with route(), and the browser sessions (WebSessions) check every
// request through the gate before its handler runs.
//
// What it takes from a client is bounded: the request line and headers
// (HttpLimits::maxHeaderBytes and maxHeaderLines), the time until the
// headers have ended however slowly they come (headerTimeout) and until the
// body has (bodyTimeout), the body and all bodies arriving at once, the
// open connections (past the cap a request gets 503), the nesting of a
// JSON body (parseJson). When the PC runs out of descriptors it stops
// accepting for a moment instead of trying again at once. With useTls() it
// speaks HTTPS only.
//
// Threads: route handlers, the gate and stream callbacks run on the loop
// thread. A handler that has to wait (a module over the network) hands its
// Reply to a worker; a Reply may be called from any thread, once. post()
// is the only other way in from another thread. Internal to tools/fleet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct event;
struct event_base;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;
struct bufferevent;
struct evbuffer;
struct evbuffer_cb_info;
struct evconnlistener;
struct ssl_ctx_st;

namespace tavik::fleet {

using Json = nlohmann::json;

// Arrays and objects nested deeper than this in a request's JSON are
// refused: the page never sends more than a few levels, and a body of
// 100,000 brackets would otherwise take the dashboard down.
constexpr int kMaxJsonDepth = 64;

// The one reader of JSON from a client. False with a reason for a text that
// is not JSON or nests deeper than kMaxJsonDepth; *out is then discarded.
bool parseJson(const std::string& text, Json* out, std::string* why);

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // `value` as compact JSON (8-bit text that is not UTF-8 is replaced).
  static HttpResponse json(int status, const Json& value);
  // {"error": message} with the status.
  static HttpResponse error(int status, const std::string& message);
};

// What a route's handler gets. Headers are read through the request, so
// the object lives only for the handler's call.
struct HttpRequest {
  std::string method;                           // "GET", "POST", ...
  std::string path;                             // decoded, without the query
  std::map<std::string, std::string> query;     // decoded
  std::map<std::string, std::string> params;    // ":name" parts of the route
  std::string body;
  std::string peer;                             // the client's address
  // Set by the gate for the handler (the browser session, as the gate's
  // owner defines it).
  std::shared_ptr<void> session;
  // Headers the gate adds to whatever the handler answers (a new session's
  // cookie).
  std::vector<std::pair<std::string, std::string>> replyHeaders;

  // A request header, or "" when absent.
  std::string header(const char* name) const;
  // A cookie's value, or "" when absent.
  std::string cookie(const std::string& name) const;
  // The body as JSON (read by parseJson once); a discarded value when it
  // is not JSON or nests too deep. A body sent as application/json that is
  // neither never reaches the handler: the server answers 400.
  const Json& jsonBody() const;

  evhttp_request* raw = nullptr;  // not owned

 private:
  friend class HttpServer;
  mutable std::optional<Json> json_;
};

struct RouteOptions {
  // Reachable before the browser has logged in (the login itself, the
  // session's state).
  bool open = false;
};

// What one client may take of the dashboard.
struct HttpLimits {
  // The request line and headers together; a longer head is refused.
  size_t maxHeaderBytes = 32 * 1024;
  // Header lines of one request; more are refused (431).
  int maxHeaderLines = 100;
  // Open connections served at once; one more gets 503 to its request,
  // and a few more past that are closed at once.
  int maxConnections = 128;
  // From the moment a connection is ready for a request (accepted, or its
  // last answer sent) until the request's headers have ended. A browser's
  // idle kept-alive connection is closed by it too, which browsers expect.
  std::chrono::milliseconds headerTimeout{20000};
  // From the end of the headers until the end of the body: a firmware
  // image of 6 MiB at 25 KB/s still arrives.
  std::chrono::milliseconds bodyTimeout{300000};
  // Bodies still arriving, all connections together: each is held whole
  // until its handler runs. The request that would pass it gets 503 (or
  // its connection is closed). Twice the largest upload, and some.
  size_t bodyBytesAtOnce = 32 * 1024 * 1024;
  // How long accepting pauses when the PC has no descriptor left.
  std::chrono::milliseconds acceptPause{500};
};

class HttpServer {
 public:
  // Finishes one request, from any thread, once.
  using Reply = std::function<void(HttpResponse)>;
  using Handler = std::function<void(HttpRequest&, Reply)>;
  // Runs before each route's handler; a response ends the request there.
  using Gate = std::function<std::optional<HttpResponse>(HttpRequest&, const RouteOptions&)>;
  using StreamId = uint64_t;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket (port 0: any free port). False with a reason.
  bool listen(const std::string& address, uint16_t port, std::string* error);
  uint16_t port() const { return port_; }
  // Before run(). Connections accepted later follow them.
  void setLimits(const HttpLimits& limits);
  // Every connection speaks TLS with this context (the server keeps a
  // reference): HTTPS only. Before run().
  void useTls(ssl_ctx_st* context);
  bool tls() const { return tls_ != nullptr; }
  // Connections open now, and the times accepting paused for want of
  // descriptors. Any thread.
  size_t openConnections() const { return open_.load(); }
  uint64_t acceptPauses() const { return acceptPauses_.load(); }
  // Bytes of request bodies still arriving, all connections together. Any
  // thread.
  size_t bodyBytesArriving() const { return bodyBytesSeen_.load(); }

  // A row of the route table. Patterns are exact paths whose segments may
  // be ":name" (one segment, decoded into params). The first matching row
  // wins; a path that matches a row with another method answers 405.
  void route(const std::string& method, const std::string& pattern, Handler handler,
             RouteOptions options = {});
  // Files under `dir` for GET requests no route takes ("/" is index.html).
  void serveFiles(const std::string& dir) { filesDir_ = dir; }
  void setGate(Gate gate) { gate_ = std::move(gate); }
  // Bodies larger than this are refused before any handler sees them.
  void setMaxBodySize(size_t bytes);

  // Server-sent events. openStream answers the request with an event
  // stream that stays open; `tag` names who it belongs to (a browser
  // session), so events can go to one owner's streams. onClose runs on the
  // loop thread when the browser goes away. Loop thread only.
  StreamId openStream(HttpRequest& request, const std::string& tag,
                      std::function<void()> onClose = nullptr);
  // One event to one stream, to every stream with a tag, or to all. A
  // stream whose browser has left more than kMaxStreamBacklog bytes unread
  // gets nothing more and is dropped soon after (onClose runs): the page
  // reconnects by itself and starts again from the whole state.
  static constexpr size_t kMaxStreamBacklog = 1 << 20;
  void send(StreamId stream, const std::string& event, const std::string& data);
  void sendToTag(const std::string& tag, const std::string& event, const std::string& data);
  void broadcast(const std::string& event, const std::string& data);
  size_t streamCount(const std::string& tag) const;

  // Runs `task` on the loop thread. Thread-safe; dropped once stopped.
  void post(std::function<void()> task);
  // Every `period` ms on the loop thread until stopped.
  void every(int periodMs, std::function<void()> task);

  // Runs the event loop on the calling thread until stop().
  void run();
  // Ends run() soon: closes the event streams and leaves the loop.
  // Thread-safe.
  void stop();
  // SIGINT and SIGTERM stop the loop (call before run()).
  void stopOnSignals();

 private:
  struct Route;
  struct Stream;
  struct Timer;
  struct Connection;
  static void onRequest(evhttp_request* req, void* self);
  static bufferevent* onNewConnection(event_base* base, void* self);
  static void onAttach(int, short, void* self);
  static void onConnectionClosed(evhttp_connection*, void* connection);
  static void onInput(evbuffer*, const evbuffer_cb_info* info, void* connection);
  static void onDeadline(int, short, void* connection);
  static void onAcceptError(evconnlistener* listener, void* self);
  static void onAcceptAgain(int, short, void* self);
  void attach(Connection& c);
  void arm(Connection& c, std::chrono::milliseconds after);
  void close(Connection& c);
  void refuse(Connection& c, int status);
  void countBody(Connection& c, size_t bytes);
  void uncountBody(Connection& c);
  void release(Connection& c);
  void requestEnded(bufferevent* bev, Connection* c);
  Connection* connectionOf(evhttp_request* req);
  void streamGone(StreamId id);
  static void onWake(int, short, void* self);
  static void onTimer(int, short, void* timer);
  static void onSignal(int, short, void* self);
  void dispatch(evhttp_request* req);
  void finish(evhttp_request* req, HttpResponse response, bool api);
  bool serveFile(evhttp_request* req, const std::string& path);
  void writeEvent(Stream& stream, const std::string& event, const std::string& data);
  void queue(Stream& stream, const std::string& text);
  void closeStream(StreamId id);
  void dropStream(StreamId id);
  void runPosted();

  event_base* base_ = nullptr;
  evhttp* http_ = nullptr;
  event* wake_ = nullptr;
  uint16_t port_ = 0;
  HttpLimits limits_;
  ssl_ctx_st* tls_ = nullptr;
  evconnlistener* listener_ = nullptr;  // owned by http_
  event* acceptAgain_ = nullptr;
  event* attach_ = nullptr;
  // Every connection by its bufferevent; loop thread only.
  std::map<bufferevent*, std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> attaching_;  // accepted, not yet looked at
  std::vector<std::unique_ptr<Connection>> closed_;  // freed at the next turn
  size_t bodyBytes_ = 0;  // of bodies still arriving; loop thread only
  std::atomic<size_t> bodyBytesSeen_{0};  // bodyBytes_ for other threads
  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> acceptPauses_{0};
  bool pausedAccepting_ = false;  // loop thread only
  std::vector<Route> routes_;
  std::string filesDir_;
  Gate gate_;
  std::map<StreamId, std::unique_ptr<Stream>> streams_;  // loop thread only
  StreamId nextStream_ = 1;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;  // guarded by postedMutex_
  std::atomic<bool> stopping_{false};
  // Shared with every Reply, so a reply finished after the server is gone
  // does nothing.
  std::shared_ptr<std::atomic<bool>> alive_;
};

// The content type of a file by its name's ending.
const char* contentTypeFor(const std::string& path);
// Splits "/a/b/c" into its decoded segments; false for a path that steps
// out ("..") or holds a zero byte.
bool splitPath(const std::string& path, std::vector<std::string>* segments);

}  // namespace tavik::fleet
