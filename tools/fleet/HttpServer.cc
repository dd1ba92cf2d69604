#include "tools/fleet/HttpServer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>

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

}  // namespace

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

Json HttpRequest::jsonBody() const { return Json::parse(body, nullptr, false); }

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
  evhttp_set_timeout(http_, 60);
  wake_ = event_new(base_, -1, 0, onWake, this);
  every(kStreamKeepAliveMs, [this] {
    for (auto& [id, st] : streams_) {
      (void)id;
      queue(*st, ": keep-alive\n\n");
    }
  });
}

HttpServer::~HttpServer() {
  alive_->store(false);
  for (auto& [id, s] : streams_) {
    (void)id;
    evhttp_connection* c = evhttp_request_get_connection(s->req);
    if (c != nullptr) evhttp_connection_set_closecb(c, nullptr, nullptr);
  }
  streams_.clear();
  for (auto& t : timers_) event_free(t->ev);
  timers_.clear();
  if (wake_ != nullptr) event_free(wake_);
  if (http_ != nullptr) evhttp_free(http_);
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
  return true;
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
  if (evhttp_connection* c = evhttp_request_get_connection(req))
    evhttp_connection_set_closecb(c, onStreamClosed, raw);
  streams_[raw->id] = std::move(s);
  // The browser reconnects by itself 2 s after a stream breaks.
  queue(*raw, "retry: 2000\n\n");
  return raw->id;
}

void HttpServer::onStreamClosed(evhttp_connection*, void* arg) {
  Stream* s = static_cast<Stream*>(arg);
  HttpServer* self = s->server;
  auto it = self->streams_.find(s->id);
  if (it == self->streams_.end()) return;
  std::unique_ptr<Stream> gone = std::move(it->second);
  self->streams_.erase(it);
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
  if (evhttp_connection* c = evhttp_request_get_connection(s->req))
    evhttp_connection_set_closecb(c, nullptr, nullptr);
  evhttp_send_reply_end(s->req);
  if (s->onClose) s->onClose();
}

void HttpServer::dropStream(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;  // the browser left meanwhile
  std::unique_ptr<Stream> s = std::move(it->second);
  streams_.erase(it);
  if (evhttp_connection* c = evhttp_request_get_connection(s->req)) {
    // Ending the reply would wait for the browser to read all that waits:
    // the connection goes at once, with what it still holds.
    evhttp_connection_set_closecb(c, nullptr, nullptr);
    evhttp_connection_free(c);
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
