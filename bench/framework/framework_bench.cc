// Request/reply throughput and latency of a service on the framework
// against a single-threaded libevent echo server, and TLS handshakes per
// second against the framework and against openssl s_server; then the
// certificate handshake (the module's ECDSA P-256 key, TLS 1.3 and TLS 1.2)
// beside the anonymous one on the same server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/ModuleKey.h"
#include "framework/SP_Buffer.h"
#include "framework/SP_Handler.h"
#include "framework/SP_HandlerOutput.h"
#include "framework/SP_Log.h"
#include "framework/SP_MsgDecoder.h"
#include "framework/SP_OpensslChannel.h"
#include "framework/SP_OutMessage.h"
#include "framework/SP_RequestContext.h"
#include "framework/SP_Server.h"

namespace {

using Clock = std::chrono::steady_clock;
// Size of every request in bytes; the driver counts a reply as complete each time 24 more bytes
// have come back on a connection, so replies need only add up, not arrive whole.
const int kMessage = 24;

// Log sink that drops every line; main installs it so framework logging neither prints nor costs
// time during runs.
void quietSink(int, const char*) {}

// One run's figures; handshake runs put handshakes per second in requestsPerSecond and leave
// p99Micros at 0.
struct RunResult {
  double requestsPerSecond = 0;
  double p99Micros = 0;
  double serverCpuMicros = 0;  // TLS handshakes: the server's CPU per handshake
};
// Results by run name, read by printRatios after all benchmarks; a later run with the same name
// replaces the earlier one, and the map's order is the order of the printed table.
std::map<std::string, RunResult> gResults;

// Requests per run from FRAMEWORK_BENCH_REQUESTS; unset, non-numeric, zero or negative values all
// give 32000.
int requestCount() {
  const char* text = std::getenv("FRAMEWORK_BENCH_REQUESTS");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 32000;
}

// ---- the service on the framework ----

class ReplyHandler : public SP_Handler {
 public:
  int start(SP_RequestContext*, SP_HandlerOutput*) override { return 0; }
  // Echoes the request: the decoded message's bytes are appended to the reply. The cast relies on
  // the server's decoder being an SP_DefaultMsgDecoder.
  int handle(SP_RequestContext* request, SP_HandlerOutput* output) override {
    SP_Buffer* message = static_cast<SP_DefaultMsgDecoder*>(request->decoder())->getMsg();
    output->replyMessage()->content()->append(message->rawBytes(), message->size());
    return 0;
  }
  void error(SP_HandlerOutput*) override {}
  void timeout(SP_HandlerOutput*) override {}
  void close() override {}
};

class ReplyFactory : public SP_HandlerFactory {
 public:
  SP_Handler* newHandler() override { return new ReplyHandler(); }
};

// The module's key and certificate, made once.
const std::string& moduleKey() {
  // Built on the first call only (a function-local static), so every certificate server shares one
  // key; the error text in `why` is dropped.
  static const std::string pem = [] {
    std::string why;
    return tavik::makeModuleKey("00:1B:2C:3D:4E:5F", &why);
  }();
  return pem;
}

// Listens on loopback port 0 so the kernel picks the port; the limit of 64 connections stays above
// the 32 clients of the largest run. With `certificate`, the module's PEM is loaded into the TLS
// channel factory. The caller owns the server and must shut it down and delete it.
SP_Server* startFramework(bool tls, int workers, bool certificate = false) {
  SP_Server* server = new SP_Server("127.0.0.1", 0, new ReplyFactory());
  server->setWorkerCount(workers);
  server->setConnectionLimit(64);
  if (tls) {
    SP_OpensslChannelFactory* factory = new SP_OpensslChannelFactory();
    factory->setUp();
    if (certificate) factory->setCertificate(moduleKey().data(), moduleKey().size());
    server->setChannelFactory(factory);
  }
  server->run();
  while (server->listenPort() == 0 && server->isLoopRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

// ---- the baseline: one thread, one libevent loop, echo ----

class EchoBaseline {
 public:
  // Non-blocking listener on loopback port 0 with a backlog of 1024; getsockname reads back the
  // chosen port, and the libevent loop then runs on its own thread until the destructor breaks it.
  EchoBaseline() {
    base_ = event_base_new();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listenFd_, 1024);
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listenEvent_ = event_new(base_, listenFd_, EV_READ | EV_PERSIST, &EchoBaseline::onAccept, this);
    event_add(listenEvent_, nullptr);
    thread_ = std::thread([this] { event_base_dispatch(base_); });
  }
  ~EchoBaseline() {
    event_base_loopbreak(base_);
    // Wake the loop so that it sees the break.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    thread_.join();
    ::close(fd);
    // clients_ is touched only after join, since until then the loop thread alone uses it.
    for (auto& c : clients_) {
      event_free(c.second);
      ::close(c.first);
    }
    event_free(listenEvent_);
    ::close(listenFd_);
    event_base_free(base_);
  }
  int port() const { return port_; }

 private:
  // Accepts one connection per readiness event, turns off Nagle so each small echo leaves at once,
  // and gives it a persistent read event kept in clients_.
  static void onAccept(evutil_socket_t fd, short, void* arg) {
    EchoBaseline* self = static_cast<EchoBaseline*>(arg);
    int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (client < 0) return;
    int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    struct event* ev = event_new(self->base_, client, EV_READ | EV_PERSIST, &EchoBaseline::onRead, self);
    event_add(ev, nullptr);
    self->clients_[client] = ev;
  }
  // Sends back whatever one read returned; end of stream or an error frees the event before the
  // descriptor is closed and drops it from clients_.
  static void onRead(evutil_socket_t fd, short, void* arg) {
    EchoBaseline* self = static_cast<EchoBaseline*>(arg);
    char data[4096];
    ssize_t n = ::read(fd, data, sizeof(data));
    if (n <= 0) {
      event_free(self->clients_[fd]);
      self->clients_.erase(fd);
      ::close(fd);
      return;
    }
    (void)::write(fd, data, static_cast<size_t>(n));
  }

  struct event_base* base_;
  int listenFd_;
  int port_ = 0;
  struct event* listenEvent_;
  std::map<int, struct event*> clients_;  // loop thread only
  std::thread thread_;
};

// ---- the load: one driver thread, N connections, one request in flight each ----

int connectLoopback(int port) {
  // Blocking connect; on failure the socket is closed and -1 returned. TCP_NODELAY keeps each
  // 24-byte request from waiting behind the previous one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// Closed-loop load on one thread: each connection has at most one request outstanding, and each
// whole reply sends the next until `requests` have been issued. With 32 clients and 32000
// requests, 32 go out first, each reply issues one more until 32000 are issued, and the loop ends
// when 32000 replies are counted.
RunResult drive(int port, int clients, int requests) {
  struct Conn {
    int fd;
    int got = 0;
    Clock::time_point sent;
  };
  std::vector<Conn> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(Conn{connectLoopback(port), 0, Clock::now()});
  int ep = ::epoll_create1(0);
  for (int i = 0; i < clients; ++i) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[static_cast<size_t>(i)].fd, &ev);
  }
  char request[kMessage];
  std::memset(request, 'q', sizeof(request));
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(requests));
  int issued = 0;
  auto begin = Clock::now();
  for (auto& c : conns) {
    if (issued == requests) break;
    c.sent = Clock::now();
    (void)::write(c.fd, request, sizeof(request));
    ++issued;
  }
  int done = 0;
  while (done < requests) {
    struct epoll_event events[64];
    // Waits at most 20 seconds for any reply.
    int n = ::epoll_wait(ep, events, 64, 20000);
    if (n <= 0) break;  // a stalled server ends the run
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[events[i].data.u32];
      char data[4096];
      ssize_t r = ::read(c.fd, data, sizeof(data));
      if (r <= 0) continue;
      c.got += static_cast<int>(r);
      // got carries partial bytes between reads: reads of 10 and then 14 bytes make one 24-byte
      // reply on the second read.
      while (c.got >= kMessage) {
        c.got -= kMessage;
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
        ++done;
        if (issued < requests) {
          c.sent = Clock::now();
          (void)::write(c.fd, request, sizeof(request));
          ++issued;
        }
      }
    }
  }
  // Time from just before the first send to the last reply; a run ended by the timeout counts only
  // the replies that came.
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(ep);
  for (auto& c : conns) ::close(c.fd);
  RunResult result;
  result.requestsPerSecond = done / seconds;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Index size*99/100, capped at the last element: 32000 latencies give index 31680, 50 give 49,
    // one gives 0.
    result.p99Micros = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return result;
}

// Counters for the benchmark library's own report, plus a copy for printRatios.
void report(benchmark::State& state, const std::string& name, const RunResult& r) {
  state.counters["req_per_s"] = r.requestsPerSecond;
  state.counters["p99_us"] = r.p99Micros;
  gResults[name] = r;
}

// Arguments: clients, work threads (4 is the framework's default, 32 what
// the network services configure).
void BM_Framework(benchmark::State& state) {
  int clients = static_cast<int>(state.range(0));
  int workers = static_cast<int>(state.range(1));
  SP_Server* server = startFramework(false, workers);
  RunResult r;
  // Each benchmark is registered with one iteration, so drive runs once and r holds its figures.
  for (auto _ : state) r = drive(server->listenPort(), clients, requestCount());
  server->shutdown();
  delete server;
  report(state, "framework/w" + std::to_string(workers) + "/" + std::to_string(clients), r);
}

void BM_Baseline(benchmark::State& state) {
  int clients = static_cast<int>(state.range(0));
  EchoBaseline baseline;
  RunResult r;
  for (auto _ : state) r = drive(baseline.port(), clients, requestCount());
  report(state, "baseline/" + std::to_string(clients), r);
}

// ---- TLS handshakes ----

// What a client offers.
struct ClientOffer {
  // Protocol bounds for SSL_CTX_set_min/max_proto_version; ciphers is an OpenSSL cipher list,
  // which governs TLS 1.2 and below but not the TLS 1.3 suites.
  int minVersion, maxVersion;
  const char* ciphers;
};
// TLS 1.2 only with an anonymous DH cipher: no certificate is sent or checked.
const ClientOffer kAnonymous = {TLS1_2_VERSION, TLS1_2_VERSION, "ADH-AES128-SHA"};
// May settle on TLS 1.3, where the cipher string has no effect; at 1.2 it asks for ECDSA-signed
// ECDHE.
const ClientOffer kCertificate13 = {TLS1_2_VERSION, TLS1_3_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"};
const ClientOffer kCertificate12 = {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"};

// The given clock in microseconds.
double cpuMicros(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Runs `count` handshakes on this thread; *clientCpu gets this thread's CPU.
int handshakes(int port, int count, const ClientOffer& offer, double* clientCpu) {
  // Started before the context is made, so context setup counts as client CPU.
  double begin = cpuMicros(CLOCK_THREAD_CPUTIME_ID);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, offer.minVersion);
  SSL_CTX_set_max_proto_version(ctx, offer.maxVersion);
  // Level 0 lets OpenSSL offer the anonymous and weak suites the offers name.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, offer.ciphers);
  int ok = 0;
  // Each handshake gets a new TCP connection and a new SSL with no session handed to it; a failed
  // connect or handshake is only not counted in ok.
  for (int i = 0; i < count; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) ++ok;
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
  *clientCpu = cpuMicros(CLOCK_THREAD_CPUTIME_ID) - begin;
  return ok;
}

// Handshakes per second, and (for a server in this process) the CPU the
// server spent per handshake: the process's CPU less the client thread's.
void measureHandshakes(benchmark::State& state, int port, const std::string& name,
                       const ClientOffer& offer = kAnonymous, bool serverInProcess = false) {
  // Fixed at 100 handshakes; the "failed" counter is 100 minus ok.
  const int count = 100;
  int ok = 0;
  double clientCpu = 0;
  // Process CPU covers the client thread and every server thread in this process; for example
  // 50,000 us of process CPU, 20,000 us on the client and 100 handshakes give 300 us per
  // handshake.
  double processBegin = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
  auto begin = Clock::now();
  for (auto _ : state) ok = handshakes(port, count, offer, &clientCpu);
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  double processCpu = cpuMicros(CLOCK_PROCESS_CPUTIME_ID) - processBegin;
  RunResult r;
  r.requestsPerSecond = ok / seconds;
  if (serverInProcess && ok > 0) r.serverCpuMicros = (processCpu - clientCpu) / ok;
  state.counters["handshakes_per_s"] = r.requestsPerSecond;
  state.counters["failed"] = count - ok;
  if (serverInProcess) state.counters["server_cpu_us"] = r.serverCpuMicros;
  gResults[name] = r;
}

void BM_TlsHandshakeFramework(benchmark::State& state) {
  // Anonymous handshakes against 32 work threads, with server CPU measured in process.
  SP_Server* server = startFramework(true, 32);
  measureHandshakes(state, server->listenPort(), "tls/framework", kAnonymous, true);
  server->shutdown();
  delete server;
}

// The module's channel with its key: the anonymous handshake, and the
// certificate handshakes at TLS 1.3 and 1.2, on one server.
void BM_TlsHandshakeWithCertificate(benchmark::State& state) {
  SP_Server* server = startFramework(true, 32, true);
  // state.range(0) indexes both arrays: 0 anonymous, 1 certificate at TLS 1.3, 2 at TLS 1.2.
  const ClientOffer* offers[] = {&kAnonymous, &kCertificate13, &kCertificate12};
  const char* names[] = {"tls/key/anonymous", "tls/key/certificate-1.3", "tls/key/certificate-1.2"};
  const int which = int(state.range(0));
  measureHandshakes(state, server->listenPort(), names[which], *offers[which], true);
  server->shutdown();
  delete server;
}

// Binds port 0 to learn a free port and closes it at once, so nothing holds the port until
// s_server binds it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void BM_TlsHandshakeOpensslServer(benchmark::State& state) {
  char dir[] = "/tmp/fwbench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temp dir");
    return;
  }
  std::string params = std::string(dir) + "/ffdhe2048.pem";
  // s_server needs DH parameters for the anonymous DH cipher; they are made with the openssl
  // command, and a non-zero exit skips this benchmark.
  std::string make = "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + params + " 2>/dev/null";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("cannot write the DH group file");
    return;
  }
  int port = freePort();
  std::string accept = std::to_string(port);
  pid_t pid = ::fork();
  // Child: output goes to /dev/null and s_server runs without a certificate, TLS 1.2 only, with
  // the same anonymous cipher as kAnonymous; 127 if exec fails.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-nocert", "-accept", accept.c_str(), "-cipher",
             "ADH-AES128-SHA:@SECLEVEL=0", "-dhparam", params.c_str(), "-tls1_2", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until it listens.
  for (int i = 0; i < 500; ++i) {
    // Up to 500 tries 10 ms apart, about five seconds; if it never listens, the measurement still
    // runs and every handshake fails.
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A separate process, so no server CPU is reported for it.
  measureHandshakes(state, port, "tls/s_server");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::remove(params.c_str());
  ::rmdir(dir);
}

// Each benchmark body runs once and is timed in wall-clock time; the drive and handshake loops do
// their own counting.
BENCHMARK(BM_Baseline)->Arg(1)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Framework)
    ->Args({1, 4})
    ->Args({32, 4})
    ->Args({1, 32})
    ->Args({32, 32})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsHandshakeFramework)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsHandshakeOpensslServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Every index is registered twice, so the later run's figures replace the earlier one's in
// gResults.
BENCHMARK(BM_TlsHandshakeWithCertificate)
    ->Arg(0)->Arg(1)->Arg(2)->Arg(0)->Arg(1)->Arg(2)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints every run (handshake runs show a p99 of 0), then each ratio whose two runs exist and
// whose denominator is positive.
void printRatios() {
  std::printf("\n%-22s %14s %12s\n", "run", "per second", "p99 (us)");
  for (const auto& entry : gResults) {
    std::printf("%-22s %14.0f %12.1f\n", entry.first.c_str(), entry.second.requestsPerSecond, entry.second.p99Micros);
  }
  for (const char* workers : {"w4", "w32"}) {
    for (const char* clients : {"1", "32"}) {
      auto f = gResults.find(std::string("framework/") + workers + "/" + clients);
      auto b = gResults.find(std::string("baseline/") + clients);
      if (f != gResults.end() && b != gResults.end() && b->second.requestsPerSecond > 0) {
        // workers + 1 skips the leading "w", printing "4" or "32".
        std::printf("ratio framework/baseline, %s work threads, %s client(s): %.2f%s\n", workers + 1, clients,
                    f->second.requestsPerSecond / b->second.requestsPerSecond,
                    std::string(clients) == "32" ? " (goal >= 0.5)" : "");
      }
    }
  }
  auto tf = gResults.find("tls/framework");
  auto ts = gResults.find("tls/s_server");
  if (tf != gResults.end() && ts != gResults.end() && ts->second.requestsPerSecond > 0) {
    std::printf("ratio TLS handshakes framework/s_server: %.2f\n",
                tf->second.requestsPerSecond / ts->second.requestsPerSecond);
  }
  // The cost of knowing the module: a certificate handshake against the
  // anonymous one on the same server (the last of the two runs each).
  auto anonymous = gResults.find("tls/key/anonymous");
  for (const char* name : {"tls/key/certificate-1.3", "tls/key/certificate-1.2"}) {
    auto c = gResults.find(name);
    if (anonymous == gResults.end() || c == gResults.end() || c->second.requestsPerSecond <= 0) continue;
    // name + 8 skips "tls/key/"; the wall cost is the anonymous rate over the certificate rate,
    // that is, time per certificate handshake over time per anonymous one.
    std::printf("cost %s/anonymous: wall %.2f, server CPU %.0f/%.0f us = %.2f (goal <= 1.5)\n", name + 8,
                anonymous->second.requestsPerSecond / c->second.requestsPerSecond, c->second.serverCpuMicros,
                anonymous->second.serverCpuMicros,
                anonymous->second.serverCpuMicros > 0 ? c->second.serverCpuMicros / anonymous->second.serverCpuMicros
                                                      : 0.0);
  }
}

}  // namespace

// SIGPIPE is ignored so a write to a closed peer returns an error instead of ending the process;
// the ratios print after the benchmark library has finished.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  sp_setLogSink(&quietSink);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatios();
  return 0;
}
