#include "tools/fleet/HttpServer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tavik::fleet {
namespace {

// The page runs only its own files: no inline script or style, no other
// origin, no framing.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// A stream that carries nothing for this long gets a comment, so a browser
// that went away without a word is noticed by the failed write.
constexpr int kStreamKeepAliveMs = 15000;

void addSecurityHeaders(evkeyvalq* out) {
  evhttp_add_header(out, "Content-Security-Policy", kContentSecurityPolicy);
  evhttp_add_header(out, "X-Content-Type-Options", "nosniff");
  evhttp_add_header(out, "X-Frame-Options", "DENY");
  evhttp_add_header(out, "Referrer-Policy", "no-referrer");
}

const char* methodName(evhttp_cmd_type cmd) {
  switch (cmd) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    case EVHTTP_REQ_TRACE: return "TRACE";
    case EVHTTP_REQ_CONNECT: return "CONNECT";
    case EVHTTP_REQ_PATCH: return "PATCH";
  }
  return "";
}

std::string decode(const std::string& text, bool plus) {
  size_t n = 0;
  char* out = evhttp_uridecode(text.c_str(), plus ? 1 : 0, &n);
  if (out == nullptr) return {};
  std::string s(out, n);
  std::free(out);
  return s;
}

// Connections past the cap that still get their 503, and how long they may
// take to ask; any more are closed at once.
constexpr size_t kRefusedAtOnce = 16;
constexpr std::chrono::milliseconds kRefusedGrace{2000};

// Which server a listening socket is for (libevent hands its error callback
// evhttp's argument).
std::mutex& listenersMutex() {
  static std::mutex m;
  return m;
}
std::map<evconnlistener*, HttpServer*>& listeners() {
  static std::map<evconnlistener*, HttpServer*> all;  // guarded by listenersMutex()
  return all;
}

timeval timevalOf(std::chrono::milliseconds ms) {
  return timeval{time_t(ms.count() / 1000), suseconds_t((ms.count() % 1000) * 1000)};
}

bool isJsonType(const std::string& contentType) {
  return contentType.rfind("application/json", 0) == 0;
}

// Walks a JSON text without keeping anything: stops at the first level
// past kMaxJsonDepth, before anything recursive sees the text.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  bool tooDeep = false;
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    tooDeep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

}  // namespace

bool parseJson(const std::string& text, Json* out, std::string* why) {
  *out = Json(Json::value_t::discarded);
  DepthCheck check;
  if (!Json::sax_parse(text, &check)) {
    *why = check.tooDeep ? "the JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                         : "not JSON: " + check.error;
    return false;
  }
  *out = Json::parse(text, nullptr, false);
  if (out->is_discarded()) {
    *why = "not JSON";
    return false;
  }
  return true;
}

// One client connection, from its acceptance to its end: what bounds it
// (the deadline for the headers, then for the body) and what the server
// knows of it. Owned by the server's table; libevent owns the connection.
struct HttpServer::Connection {
  HttpServer* server = nullptr;
  bufferevent* bev = nullptr;           // not owned, once attached
  evhttp_connection* evcon = nullptr;   // not owned; null until attached
  evbuffer_cb_entry* watch = nullptr;   // on bev's input
  event* deadline = nullptr;
  bool broken = false;    // no TLS could be set up for it: closed at once
  bool refused = false;   // past the cap: its request gets 503
  bool busy = false;      // a request is with its handler, or a stream
  bool headersEnded = false;
  bool lineStart = false;  // the last byte seen ended a line
  bool closing = false;    // refused while it arrives: closed from the loop
  int refusal = 0;         // and the status its request gets, if it ends
  size_t bodyBytes = 0;    // of its request's body, counted in bodyBytes_
  int lines = 0;
  StreamId stream = 0;    // the event stream it carries, if any
};

struct HttpServer::Route {
  std::string method;
  std::vector<std::string> segments;
  Handler handler;
  RouteOptions options;
};

struct HttpServer::Stream {
  HttpServer* server;
  StreamId id;
  evhttp_request* req;
  std::string tag;
  std::function<void()> onClose;
  bool dropping = false;  // its browser fell behind: it goes at the next turn
};

struct HttpServer::Timer {
  HttpServer* server;
  event* ev = nullptr;
  std::function<void()> task;
};

HttpResponse HttpResponse::json(int status, const Json& value) {
  HttpResponse r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

HttpResponse HttpResponse::error(int status, const std::string& message) {
  return json(status, Json{{"error", message}});
}

std::string HttpRequest::header(const char* name) const {
  if (raw == nullptr) return {};
  const char* v = evhttp_find_header(evhttp_request_get_input_headers(raw), name);
  return v != nullptr ? v : "";
}

std::string HttpRequest::cookie(const std::string& name) const {
  const std::string all = header("Cookie");
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    size_t start = all.find_first_not_of(' ', at);
    if (start < end) {
      std::string item = all.substr(start, end - start);
      size_t eq = item.find('=');
      if (eq != std::string::npos && item.compare(0, eq, name) == 0 && eq == name.size())
        return item.substr(eq + 1);
    }
    at = end + 1;
  }
  return {};
}

const Json& HttpRequest::jsonBody() const {
  if (!json_) {
    Json value;
    std::string why;
    parseJson(body, &value, &why);
    json_ = std::move(value);
  }
  return *json_;
}

const char* contentTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}};
  for (const auto& [ending, type] : kTypes) {
    size_t n = std::strlen(ending);
    if (path.size() >= n && path.compare(path.size() - n, n, ending) == 0) return type;
  }
  return "application/octet-stream";
}

bool splitPath(const std::string& path, std::vector<std::string>* segments) {
  segments->clear();
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) {
      std::string s = decode(path.substr(at, slash - at), false);
      if (s == ".." || s == "." || s.find('\0') != std::string::npos ||
          s.find('/') != std::string::npos)
        return false;
      segments->push_back(s);
    }
    at = slash + 1;
  }
  return true;
}

HttpServer::HttpServer() : alive_(std::make_shared<std::atomic<bool>>(true)) {
  static const bool threads = evthread_use_pthreads() == 0;
  (void)threads;
  base_ = event_base_new();
  http_ = evhttp_new(base_);
  evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD);
  evhttp_set_gencb(http_, onRequest, this);
  evhttp_set_bevcb(http_, onNewConnection, this);
  evhttp_set_timeout(http_, 60);
  setLimits(limits_);
  wake_ = event_new(base_, -1, 0, onWake, this);
  attach_ = event_new(base_, -1, 0, onAttach, this);
  acceptAgain_ = evtimer_new(base_, onAcceptAgain, this);
  every(kStreamKeepAliveMs, [this] {
    for (auto& [id, st] : streams_) {
      (void)id;
      queue(*st, ": keep-alive\n\n");
    }
  });
}

HttpServer::~HttpServer() {
  alive_->store(false);
  {
    std::lock_guard<std::mutex> lock(listenersMutex());
    listeners().erase(listener_);
  }
  // libevent frees the connections with the server; nothing of ours may
  // run then.
  for (auto& [bev, c] : connections_) {
    if (c->watch != nullptr) evbuffer_remove_cb_entry(bufferevent_get_input(bev), c->watch);
    c->watch = nullptr;
    if (c->evcon != nullptr) evhttp_connection_set_closecb(c->evcon, nullptr, nullptr);
  }
  streams_.clear();
  for (auto& t : timers_) event_free(t->ev);
  timers_.clear();
  if (wake_ != nullptr) event_free(wake_);
  if (http_ != nullptr) evhttp_free(http_);
  for (auto& [bev, c] : connections_) {
    if (c->evcon == nullptr) bufferevent_decref(bev);  // the reference taken at acceptance
    if (c->deadline != nullptr) event_free(c->deadline);
  }
  connections_.clear();
  for (auto& c : closed_)
    if (c->deadline != nullptr) event_free(c->deadline);
  closed_.clear();
  if (attach_ != nullptr) event_free(attach_);
  if (acceptAgain_ != nullptr) event_free(acceptAgain_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  if (base_ != nullptr) event_base_free(base_);
}

bool HttpServer::listen(const std::string& address, uint16_t port, std::string* error) {
  evhttp_bound_socket* s = evhttp_bind_socket_with_handle(http_, address.c_str(), port);
  if (s == nullptr) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(evhttp_bound_socket_get_fd(s), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listener_ = evhttp_bound_socket_get_listener(s);
  {
    std::lock_guard<std::mutex> lock(listenersMutex());
    listeners()[listener_] = this;
  }
  evconnlistener_set_error_cb(listener_, onAcceptError);
  return true;
}

void HttpServer::setLimits(const HttpLimits& limits) {
  limits_ = limits;
  evhttp_set_max_headers_size(http_, ev_ssize_t(limits_.maxHeaderBytes));
}

void HttpServer::useTls(ssl_ctx_st* context) {
  SSL_CTX_up_ref(context);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  tls_ = context;
}

// ---------------------------------------------------------------- connections

bufferevent* HttpServer::onNewConnection(event_base* base, void* arg) {
  auto* self = static_cast<HttpServer*>(arg);
  if (self->pausedAccepting_) {
    self->pausedAccepting_ = false;
    std::fprintf(stderr, "tavik-fleet: accepting connections again\n");
  }
  auto c = std::make_unique<Connection>();
  c->server = self;
  if (self->tls_ != nullptr) {
    if (SSL* ssl = SSL_new(self->tls_)) {
      c->bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                              BEV_OPT_CLOSE_ON_FREE);
      // A browser may close without TLS's goodbye; that is an end, not an
      // error.
      if (c->bev != nullptr) bufferevent_openssl_set_allow_dirty_shutdown(c->bev, 1);
    }
    // Never plain HTTP where HTTPS was asked for: such a connection is
    // closed as soon as it is attached.
    c->broken = c->bev == nullptr;
  }
  if (c->bev == nullptr) c->bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (c->bev == nullptr) return nullptr;
  bufferevent* bev = c->bev;
  // Kept until attach() has looked at what libevent made of it.
  bufferevent_incref(bev);
  c->watch = evbuffer_add_cb(bufferevent_get_input(bev), onInput, c.get());
  self->attaching_.push_back(c.get());
  self->connections_[bev] = std::move(c);
  self->open_ = self->connections_.size();
  event_active(self->attach_, 0, 0);
  return bev;
}

void HttpServer::onAttach(int, short, void* arg) {
  auto* self = static_cast<HttpServer*>(arg);
  for (auto& c : self->closed_)
    if (c->deadline != nullptr) event_free(c->deadline);
  self->closed_.clear();
  std::vector<Connection*> batch;
  batch.swap(self->attaching_);
  for (Connection* c : batch) self->attach(*c);
}

void HttpServer::attach(Connection& c) {
  bufferevent* bev = c.bev;
  bufferevent_data_cb readcb = nullptr;
  void* arg = nullptr;
  bufferevent_getcb(bev, &readcb, nullptr, nullptr, &arg);
  auto* evcon = static_cast<evhttp_connection*>(arg);
  if (readcb == nullptr || evcon == nullptr || evhttp_connection_get_bufferevent(evcon) != bev) {
    // libevent has given it up already.
    release(c);
    bufferevent_decref(bev);
    return;
  }
  c.evcon = evcon;
  c.deadline = evtimer_new(base_, onDeadline, &c);
  evhttp_connection_set_closecb(evcon, onConnectionClosed, &c);
  bufferevent_decref(bev);  // libevent's own reference stays
  const size_t open = connections_.size();
  const size_t cap = size_t(limits_.maxConnections);
  if (c.broken || open > cap + kRefusedAtOnce) {
    close(c);
    return;
  }
  if (open > cap) {
    // Its request is answered 503, soon or not at all.
    c.refused = true;
    arm(c, std::min(limits_.headerTimeout, kRefusedGrace));
    return;
  }
  arm(c, limits_.headerTimeout);
}

void HttpServer::close(Connection& c) {
  evhttp_connection* evcon = c.evcon;
  const StreamId stream = c.stream;
  // Released first, while its bufferevent still lives (the watch leaves
  // its input, the close callback is cleared), then freed: libevent calls
  // the close callback from evhttp_connection_free only for a connection
  // it still counts as connected, and frees the bufferevent either way.
  release(c);
  if (stream != 0) streamGone(stream);
  if (evcon != nullptr) evhttp_connection_free(evcon);
}

void HttpServer::release(Connection& c) {
  auto it = connections_.find(c.bev);
  if (it == connections_.end() || it->second.get() != &c) return;
  if (c.watch != nullptr) evbuffer_remove_cb_entry(bufferevent_get_input(c.bev), c.watch);
  c.watch = nullptr;
  if (c.deadline != nullptr) event_del(c.deadline);
  if (c.evcon != nullptr) evhttp_connection_set_closecb(c.evcon, nullptr, nullptr);
  c.evcon = nullptr;
  uncountBody(c);
  std::erase(attaching_, &c);
  // Freed at the next turn of the loop: this may run inside its own
  // deadline's callback.
  closed_.push_back(std::move(it->second));
  connections_.erase(it);
  open_ = connections_.size();
  event_active(attach_, 0, 0);
}

void HttpServer::onConnectionClosed(evhttp_connection*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  HttpServer* self = c->server;
  const StreamId stream = c->stream;
  self->release(*c);
  if (stream != 0) self->streamGone(stream);
}

HttpServer::Connection* HttpServer::connectionOf(evhttp_request* req) {
  evhttp_connection* evcon = evhttp_request_get_connection(req);
  if (evcon == nullptr) return nullptr;
  auto it = connections_.find(evhttp_connection_get_bufferevent(evcon));
  return it != connections_.end() && it->second->evcon == evcon ? it->second.get() : nullptr;
}

void HttpServer::arm(Connection& c, std::chrono::milliseconds after) {
  if (c.deadline == nullptr) return;
  timeval tv = timevalOf(after);
  event_add(c.deadline, &tv);
}

// Watches what arrives before a request is whole: the end of its headers
// (a blank line) and how many lines they take. libevent parses them; this
// only bounds the time and the count, however slowly the bytes come.
void HttpServer::onInput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  if (info->n_added == 0 || c->busy || c->closing || c->evcon == nullptr) return;
  // What came is at the end of the buffer.
  const size_t length = evbuffer_get_length(buffer);
  const size_t added = std::min(info->n_added, length);
  if (c->headersEnded) {
    c->server->countBody(*c, added);
    return;
  }
  evbuffer_ptr at{};
  if (evbuffer_ptr_set(buffer, &at, length - added, EVBUFFER_PTR_SET) != 0) return;
  const int n = evbuffer_peek(buffer, ev_ssize_t(added), &at, nullptr, 0);
  if (n <= 0) return;
  std::vector<evbuffer_iovec> pieces(static_cast<size_t>(n));
  evbuffer_peek(buffer, ev_ssize_t(added), &at, pieces.data(), n);
  HttpServer* self = c->server;
  size_t left = added;
  for (const evbuffer_iovec& piece : pieces) {
    const auto* bytes = static_cast<const unsigned char*>(piece.iov_base);
    const size_t count = std::min(left, piece.iov_len);
    left -= count;
    for (size_t i = 0; i < count; ++i) {
      if (bytes[i] == '\n') {
        if (c->lineStart) {
          c->headersEnded = true;
          self->arm(*c, self->limits_.bodyTimeout);
          self->countBody(*c, left + count - i - 1);
          return;
        }
        c->lineStart = true;
        if (++c->lines > self->limits_.maxHeaderLines + 1) {
          self->refuse(*c, 431);
          return;
        }
      } else if (bytes[i] != '\r') {
        c->lineStart = false;
      }
    }
  }
}

void HttpServer::refuse(Connection& c, int status) {
  // Closed from the loop, not from inside libevent's read; answered when
  // libevent has the whole request first.
  c.closing = true;
  c.refusal = status;
  arm(c, std::chrono::milliseconds(0));
}

void HttpServer::countBody(Connection& c, size_t bytes) {
  c.bodyBytes += bytes;
  bodyBytes_ += bytes;
  bodyBytesSeen_.store(bodyBytes_);
  // Bodies are held whole until their handler runs: all of them together
  // stay within a bound, however many connections send one.
  if (bodyBytes_ > limits_.bodyBytesAtOnce) refuse(c, 503);
}

void HttpServer::uncountBody(Connection& c) {
  bodyBytes_ -= std::min(bodyBytes_, c.bodyBytes);
  bodyBytesSeen_.store(bodyBytes_);
  c.bodyBytes = 0;
}

void HttpServer::onDeadline(int, short, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  HttpServer* self = c->server;
  if (c->evcon == nullptr) return;
  if (!c->closing) {
    if (c->busy) return;
    // An answer still on its way out is not cut; evhttp's own time-out
    // ends a browser that stopped reading it.
    if (evbuffer_get_length(bufferevent_get_output(c->bev)) > 0) {
      self->arm(*c, self->limits_.headerTimeout);
      return;
    }
  }
  self->close(*c);
}

void HttpServer::requestEnded(bufferevent* bev, Connection* c) {
  auto it = connections_.find(bev);
  if (c == nullptr || it == connections_.end() || it->second.get() != c) return;
  c->busy = false;
  c->headersEnded = false;
  c->lineStart = false;
  c->lines = 0;
  c->closing = false;
  uncountBody(*c);
  arm(*c, limits_.headerTimeout);
}

void HttpServer::onAcceptError(evconnlistener* listener, void*) {
  // The listener's argument is evhttp's own: the server is found by its
  // listener.
  HttpServer* self = nullptr;
  {
    std::lock_guard<std::mutex> lock(listenersMutex());
    auto it = listeners().find(listener);
    if (it == listeners().end()) return;
    self = it->second;
  }
  const int err = EVUTIL_SOCKET_ERROR();
  // Trying again at once would find the same lack (no descriptor left)
  // and spin: accepting waits a moment instead, the waiting clients stay
  // in the kernel's queue.
  evconnlistener_disable(listener);
  ++self->acceptPauses_;
  if (!self->pausedAccepting_) {
    self->pausedAccepting_ = true;
    std::fprintf(stderr, "tavik-fleet: cannot accept a connection (%s): new connections wait\n",
                 strerror(err));
  }
  timeval tv = timevalOf(self->limits_.acceptPause);
  event_add(self->acceptAgain_, &tv);
}

void HttpServer::onAcceptAgain(int, short, void* arg) {
  auto* self = static_cast<HttpServer*>(arg);
  if (self->listener_ != nullptr) evconnlistener_enable(self->listener_);
}

void HttpServer::setMaxBodySize(size_t bytes) { evhttp_set_max_body_size(http_, ev_ssize_t(bytes)); }

void HttpServer::route(const std::string& method, const std::string& pattern, Handler handler,
                       RouteOptions options) {
  Route r{method, {}, std::move(handler), options};
  size_t at = 0;
  while (at < pattern.size()) {
    size_t slash = pattern.find('/', at);
    if (slash == std::string::npos) slash = pattern.size();
    if (slash > at) r.segments.push_back(pattern.substr(at, slash - at));
    at = slash + 1;
  }
  routes_.push_back(std::move(r));
}

void HttpServer::onRequest(evhttp_request* req, void* self) {
  static_cast<HttpServer*>(self)->dispatch(req);
}

void HttpServer::dispatch(evhttp_request* req) {
  if (Connection* c = connectionOf(req)) {
    c->busy = true;
    uncountBody(*c);
    if (c->deadline != nullptr) event_del(c->deadline);
    std::optional<HttpResponse> refusal;
    if (c->closing && c->refusal == 431)
      refusal = HttpResponse::error(431, "more than " + std::to_string(limits_.maxHeaderLines) +
                                             " header lines");
    else if (c->closing)
      refusal = HttpResponse::error(503, "the dashboard is receiving too much at once; try again in a moment");
    else if (c->refused)
      refusal = HttpResponse::error(503, "the dashboard has too many connections open; try again in a moment");
    if (refusal) {
      refusal->headers.emplace_back("Connection", "close");
      if (refusal->status == 503) refusal->headers.emplace_back("Retry-After", "2");
      finish(req, std::move(*refusal), true);
      return;
    }
  }
  HttpRequest request;
  request.raw = req;
  request.method = methodName(evhttp_request_get_command(req));
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
  const char* rawPath = uri ? evhttp_uri_get_path(uri) : nullptr;
  request.path = decode(rawPath ? rawPath : "/", false);
  std::vector<std::string> segments;
  const bool api = request.path.rfind("/api/", 0) == 0;
  if (!splitPath(rawPath ? rawPath : "/", &segments)) {
    finish(req, HttpResponse::error(400, "bad path"), api);
    return;
  }
  if (const char* q = uri ? evhttp_uri_get_query(uri) : nullptr) {
    evkeyvalq pairs{};
    if (evhttp_parse_query_str(q, &pairs) == 0) {
      for (evkeyval* kv = pairs.tqh_first; kv != nullptr; kv = kv->next.tqe_next)
        request.query[kv->key] = kv->value;
    }
    evhttp_clear_headers(&pairs);
  }
  evbuffer* in = evhttp_request_get_input_buffer(req);
  if (size_t n = evbuffer_get_length(in)) {
    request.body.resize(n);
    evbuffer_remove(in, request.body.data(), n);
  }
  if (!request.body.empty() && isJsonType(request.header("Content-Type"))) {
    // Every route reads JSON through here: what is not JSON, or nests too
    // deep, is answered before any handler sees it.
    Json value;
    std::string why;
    if (!parseJson(request.body, &value, &why)) {
      finish(req, HttpResponse::error(400, "the request's body: " + why), true);
      return;
    }
    request.json_ = std::move(value);
  }
  if (evhttp_connection* c = evhttp_request_get_connection(req)) {
    char* addr = nullptr;
    ev_uint16_t port = 0;
    evhttp_connection_get_peer(c, &addr, &port);
    if (addr != nullptr) request.peer = addr;
  }

  bool pathKnown = false;
  for (Route& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      if (!r.segments[i].empty() && r.segments[i][0] == ':') params[r.segments[i].substr(1)] = segments[i];
      else match = r.segments[i] == segments[i];
    }
    if (!match) continue;
    pathKnown = true;
    if (r.method != request.method && !(r.method == "GET" && request.method == "HEAD")) continue;
    request.params = std::move(params);
    if (gate_) {
      if (std::optional<HttpResponse> refused = gate_(request, r.options)) {
        for (auto& h : request.replyHeaders) refused->headers.push_back(h);
        finish(req, std::move(*refused), true);
        return;
      }
    }
    // The reply may come from another thread after this call; it carries
    // what it needs and posts itself to the loop.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    auto headers = request.replyHeaders;
    Reply reply = [this, req, done, alive, headers](HttpResponse response) {
      if (done->exchange(true)) return;
      auto a = alive.lock();
      if (!a || !a->load()) return;
      for (auto& h : headers) response.headers.push_back(h);
      post([this, req, response = std::move(response)]() mutable {
        finish(req, std::move(response), true);
      });
    };
    try {
      r.handler(request, reply);
    } catch (const std::exception& e) {
      // A handler's fault ends its request, never the server.
      reply(HttpResponse::error(500, std::string("internal error: ") + e.what()));
    }
    return;
  }
  if (pathKnown) {
    finish(req, HttpResponse::error(405, "method not allowed"), api);
    return;
  }
  if (!api && (request.method == "GET" || request.method == "HEAD") && !filesDir_.empty()) {
    std::string file = filesDir_;
    for (const auto& s : segments) {
      if (!s.empty() && s[0] == '.') {
        file.clear();
        break;
      }
      file += "/" + s;
    }
    if (segments.empty()) file += "/index.html";
    if (!file.empty() && serveFile(req, file)) return;
  }
  finish(req, HttpResponse::error(404, "not found"), api);
}

bool HttpServer::serveFile(evhttp_request* req, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  HttpResponse r;
  r.contentType = contentTypeFor(path);
  r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  finish(req, std::move(r), false);
  return true;
}

void HttpServer::finish(evhttp_request* req, HttpResponse response, bool api) {
  Connection* connection = connectionOf(req);
  bufferevent* bev = connection != nullptr ? connection->bev : nullptr;
  evkeyvalq* out = evhttp_request_get_output_headers(req);
  evhttp_add_header(out, "Content-Type", response.contentType.c_str());
  // API answers are never kept; the page's own files are checked each time
  // so that a new version shows at the next load.
  evhttp_add_header(out, "Cache-Control", api ? "no-store" : "no-cache");
  addSecurityHeaders(out);
  for (const auto& [k, v] : response.headers) evhttp_add_header(out, k.c_str(), v.c_str());
  evbuffer* body = evbuffer_new();
  if (evhttp_request_get_command(req) != EVHTTP_REQ_HEAD)
    evbuffer_add(body, response.body.data(), response.body.size());
  evhttp_send_reply(req, response.status, nullptr, body);
  evbuffer_free(body);
  // The connection waits for its next request, within the header time.
  requestEnded(bev, connection);
}

HttpServer::StreamId HttpServer::openStream(HttpRequest& request, const std::string& tag,
                                            std::function<void()> onClose) {
  evhttp_request* req = request.raw;
  evkeyvalq* out = evhttp_request_get_output_headers(req);
  evhttp_add_header(out, "Content-Type", "text/event-stream");
  evhttp_add_header(out, "Cache-Control", "no-store");
  addSecurityHeaders(out);
  for (const auto& [k, v] : request.replyHeaders) evhttp_add_header(out, k.c_str(), v.c_str());
  evhttp_send_reply_start(req, 200, "OK");
  auto s = std::make_unique<Stream>(Stream{this, nextStream_++, req, tag, std::move(onClose)});
  Stream* raw = s.get();
  if (Connection* c = connectionOf(req)) c->stream = raw->id;
  streams_[raw->id] = std::move(s);
  // The browser reconnects by itself 2 s after a stream breaks.
  queue(*raw, "retry: 2000\n\n");
  return raw->id;
}

void HttpServer::streamGone(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> gone = std::move(it->second);
  streams_.erase(it);
  // A request the browser left is no longer on its connection; libevent
  // leaves it to its owner, and ending the reply releases it. One still on
  // the connection goes with it.
  if (evhttp_request_get_connection(gone->req) == nullptr) evhttp_send_reply_end(gone->req);
  if (gone->onClose) gone->onClose();
}

void HttpServer::closeStream(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> s = std::move(it->second);
  streams_.erase(it);
  Connection* c = connectionOf(s->req);
  bufferevent* bev = c != nullptr ? c->bev : nullptr;
  if (c != nullptr) c->stream = 0;
  evhttp_send_reply_end(s->req);
  // A kept-alive connection waits for its next request as after any answer.
  requestEnded(bev, c);
  if (s->onClose) s->onClose();
}

void HttpServer::dropStream(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;  // the browser left meanwhile
  std::unique_ptr<Stream> s = std::move(it->second);
  streams_.erase(it);
  if (Connection* c = connectionOf(s->req)) {
    // Ending the reply would wait for the browser to read all that waits:
    // the connection goes at once, with what it still holds.
    c->stream = 0;
    close(*c);
  } else if (evhttp_connection* evcon = evhttp_request_get_connection(s->req)) {
    evhttp_connection_free(evcon);
  } else {
    evhttp_send_reply_end(s->req);
  }
  if (s->onClose) s->onClose();
}

void HttpServer::queue(Stream& stream, const std::string& text) {
  if (stream.dropping) return;
  evhttp_connection* c = evhttp_request_get_connection(stream.req);
  bufferevent* bev = c != nullptr ? evhttp_connection_get_bufferevent(c) : nullptr;
  const size_t unread = bev != nullptr ? evbuffer_get_length(bufferevent_get_output(bev)) : 0;
  if (unread > kMaxStreamBacklog) {
    // A browser that stops reading (a frozen tab, a stalled link) would
    // make this grow for as long as events come. The stream goes instead,
    // on the next turn of the loop: this may run inside a callback of the
    // connection itself.
    stream.dropping = true;
    const StreamId id = stream.id;
    post([this, id] { dropStream(id); });
    return;
  }
  evbuffer* b = evbuffer_new();
  evbuffer_add(b, text.data(), text.size());
  evhttp_send_reply_chunk(stream.req, b);
  evbuffer_free(b);
}

void HttpServer::writeEvent(Stream& stream, const std::string& event, const std::string& data) {
  std::string text = "event: " + event + "\n";
  // Each line of the data goes as a "data:" line of its own.
  size_t at = 0;
  for (;;) {
    size_t nl = data.find('\n', at);
    text += "data: " + data.substr(at, nl == std::string::npos ? std::string::npos : nl - at) + "\n";
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  text += "\n";
  queue(stream, text);
}

void HttpServer::send(StreamId stream, const std::string& event, const std::string& data) {
  auto it = streams_.find(stream);
  if (it != streams_.end()) writeEvent(*it->second, event, data);
}

void HttpServer::sendToTag(const std::string& tag, const std::string& event,
                           const std::string& data) {
  for (auto& [id, s] : streams_) {
    (void)id;
    if (s->tag == tag) writeEvent(*s, event, data);
  }
}

void HttpServer::broadcast(const std::string& event, const std::string& data) {
  for (auto& [id, s] : streams_) {
    (void)id;
    writeEvent(*s, event, data);
  }
}

size_t HttpServer::streamCount(const std::string& tag) const {
  size_t n = 0;
  for (const auto& [id, s] : streams_) {
    (void)id;
    if (s->tag == tag) ++n;
  }
  return n;
}

void HttpServer::post(std::function<void()> task) {
  if (stopping_.load()) return;
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    posted_.push_back(std::move(task));
  }
  event_active(wake_, 0, 0);
}

void HttpServer::onWake(int, short, void* self) { static_cast<HttpServer*>(self)->runPosted(); }

void HttpServer::runPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    tasks.swap(posted_);
  }
  for (auto& t : tasks) t();
  if (stopping_.load()) {
    std::vector<StreamId> ids;
    for (auto& [id, s] : streams_) {
      (void)s;
      ids.push_back(id);
    }
    for (StreamId id : ids) closeStream(id);
    event_base_loopexit(base_, nullptr);
  }
}

void HttpServer::every(int periodMs, std::function<void()> task) {
  auto t = std::make_unique<Timer>();
  t->server = this;
  t->task = std::move(task);
  t->ev = event_new(base_, -1, EV_PERSIST, onTimer, t.get());
  timeval tv{periodMs / 1000, (periodMs % 1000) * 1000};
  event_add(t->ev, &tv);
  timers_.push_back(std::move(t));
}

void HttpServer::onTimer(int, short, void* arg) { static_cast<Timer*>(arg)->task(); }

void HttpServer::run() { event_base_dispatch(base_); }

void HttpServer::stopOnSignals() {
  for (int sig : {SIGINT, SIGTERM}) {
    event* ev = evsignal_new(base_, sig, onSignal, this);
    event_add(ev, nullptr);
    auto t = std::make_unique<Timer>();
    t->server = this;
    t->ev = ev;
    timers_.push_back(std::move(t));
  }
}

void HttpServer::onSignal(int, short, void* self) { static_cast<HttpServer*>(self)->stop(); }

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  event_active(wake_, 0, 0);
}

}  // namespace tavik::fleet
