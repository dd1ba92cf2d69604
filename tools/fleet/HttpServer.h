// tavik-fleet's web server: libevent's evhttp on one event-loop thread, a
// table of routes, the page's static files, JSON replies, server-sent event
// streams, and replies finished later by other threads. It knows nothing of
// modules: the fleet's routes (FleetApi) and any later pages add their own
// rows with route(), and the browser sessions (WebSessions) check every
// request through the gate before its handler runs.
//
// Threads: route handlers, the gate and stream callbacks run on the loop
// thread. A handler that has to wait (a module over the network) hands its
// Reply to a worker; a Reply may be called from any thread, once. post()
// is the only other way in from another thread. Internal to tools/fleet.
#pragma once

#include <atomic>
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

namespace tavik::fleet {

using Json = nlohmann::json;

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
  // The body as JSON; a discarded value when it is not JSON.
  Json jsonBody() const;

  evhttp_request* raw = nullptr;  // not owned
};

struct RouteOptions {
  // Reachable before the browser has logged in (the login itself, the
  // session's state).
  bool open = false;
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
  static void onRequest(evhttp_request* req, void* self);
  static void onWake(int, short, void* self);
  static void onTimer(int, short, void* timer);
  static void onSignal(int, short, void* self);
  static void onStreamClosed(evhttp_connection*, void* stream);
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
