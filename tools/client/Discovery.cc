/*
 * Finds modules by UDP discovery: a text query goes to the discovery port of one address or a
 * broadcast address, and each reply is parsed into a DiscoveryAnswer. QuerySocket sends from its
 * own port, so answers to different query types arrive on different sockets, and collect() polls
 * all of them until a deadline passes or its callback says stop. discover() asks one target about
 * one type; scanModules() sends every type to every target and merges the answers per sender into
 * ModuleSighting entries. broadcastTargets() supplies the broadcast addresses of the local
 * interfaces.
 */
#include "tools/client/Discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "protocol/TvnpPacket.h"

namespace tavik::client {

// The query is the protocol name, the type, the requester and a trailing 0, separated by single
// spaces; type 2 and requester "pc" give "<name> 2 pc 0", sent as wire text.
std::vector<uint8_t> buildDiscoveryQuery(int type, const std::string& requester) {
  return encodeWireText(std::string(kProtocolName) + " " + std::to_string(type) + " " + requester +
                        " 0");
}

namespace {

// Only a whole decimal string counts: "" and "12x" fail, and errno catches values beyond the range
// of long.
bool toInt(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = int(v);
  return true;
}

}  // namespace

bool parseDiscoveryAnswer(const uint8_t* data, size_t size, DiscoveryAnswer* out) {
  std::string text;
  if (!decodeWireText(data, size, &text)) return false;
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // The last four words are address, port, tls and available, word 1 is the product id, and
  // everything between them is the printer id, so seven words is the minimum, with a one-word
  // printer id.
  if (words.size() < 7 || words[0].rfind("TVNP", 0) != 0) return false;
  DiscoveryAnswer a;
  a.protocol = words[0];
  size_t n = words.size();
  if (!toInt(words[1], &a.productId) || !toInt(words[n - 3], &a.port) ||
      !toInt(words[n - 2], &a.tls) || !toInt(words[n - 1], &a.available))
    return false;
  a.address = words[n - 4];
  // With eight words, words 2 and 3 form the printer id, joined by one space; runs of spaces in
  // the original collapse.
  for (size_t i = 2; i < n - 4; ++i) {
    if (i > 2) a.printerId += ' ';
    a.printerId += words[i];
  }
  *out = a;
  return true;
}

namespace {

// A UDP socket that may send to broadcast addresses; closed on destruction.
// Answers come back to the port a query left from, so one socket per query
// type tells the answers apart (the datagram does not say which service it
// describes).
struct QuerySocket {
  // fd stays -1 when socket() fails, and every user checks it before sending.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  QuerySocket() {
    int one = 1;
    // Without SO_BROADCAST, sendto to a broadcast address is refused by the kernel.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }
  ~QuerySocket() {
    if (fd >= 0) ::close(fd);
  }
  QuerySocket(const QuerySocket&) = delete;
  QuerySocket& operator=(const QuerySocket&) = delete;

  // 0, or -1 with errno set.
  int send(const std::string& target, int type, const std::string& requester) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    // inet_aton takes only dotted addresses, not host names; EINVAL lets discover() report "bad
    // address" instead of a send error.
    if (::inet_aton(target.c_str(), &to.sin_addr) == 0) {
      errno = EINVAL;
      return -1;
    }
    std::vector<uint8_t> query = buildDiscoveryQuery(type, requester);
    return ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) < 0
               ? -1
               : 0;
  }

  // Reads one answer that is waiting; false when none parses.
  bool receive(DiscoveryAnswer* a) const {
    uint8_t buf[1024];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_DONTWAIT keeps this from blocking when poll's readiness turns out empty; a datagram
    // longer than 1024 bytes is truncated and then usually fails to parse.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    if (n <= 0 || !parseDiscoveryAnswer(buf, size_t(n), a)) return false;
    char addr[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    // from is the sender's IP as seen here, which can differ from the address the answer itself
    // states.
    a->from = addr;
    return true;
  }
};

// Calls take(index of the socket, answer) for every answer on any of the
// sockets until `take` returns false or timeoutMs passed.
template <typename Take>
void collect(const std::vector<const QuerySocket*>& sockets, int timeoutMs, Take take) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<pollfd> fds;
  for (const QuerySocket* s : sockets) fds.push_back({s->fd, POLLIN, 0});
  for (;;) {
    // The remaining time is recomputed each round, so interrupted or empty polls never stretch the
    // overall deadline.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return;
    if (::poll(fds.data(), fds.size(), left) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      DiscoveryAnswer a;
      // An answer that does not parse is dropped, and polling goes on.
      if (sockets[i]->receive(&a) && !take(i, a)) return;
    }
  }
}

}  // namespace

int discover(const std::string& target, int type, int timeoutMs, std::vector<DiscoveryAnswer>* out,
             std::string* error, const std::string& requester, int maxAnswers) {
  // errno is read when failWith runs, so it must be called straight after the failing call.
  auto failWith = [&](const std::string& e) {
    if (error) *error = e + ": " + strerror(errno);
    return -1;
  };
  QuerySocket socket;
  if (socket.fd < 0) return failWith("socket");
  if (socket.send(target, type, requester) < 0)
    return failWith((errno == EINVAL ? "bad address " : "sendto ") + target);
  int found = 0;
  // Answers are appended to whatever out already holds; a maxAnswers of 0 or less collects until
  // the timeout.
  collect({&socket}, timeoutMs, [&](size_t, const DiscoveryAnswer& a) {
    out->push_back(a);
    ++found;
    return !(maxAnswers > 0 && found >= maxAnswers);
  });
  return found;
}

bool askCommandService(const std::string& host, const std::string& requester, int* port,
                       bool* tls) {
  std::vector<DiscoveryAnswer> answers;
  // Waits at most 1 s and stops at the first answer, taking its port and TLS flag.
  if (discover(host, kDiscoverSdk, 1000, &answers, nullptr, requester, 1) <= 0) return false;
  *port = answers[0].port;
  *tls = answers[0].tls != 0;
  return true;
}

void addSighting(const DiscoveryAnswer& answer, int type, std::vector<ModuleSighting>* modules) {
  ModuleSighting* m = nullptr;
  // A module is keyed by sender address, and an entry is added only when none matches, so each
  // sender appears once.
  for (auto& k : *modules)
    if (k.from == answer.from) m = &k;
  if (m == nullptr) {
    modules->emplace_back();
    m = &modules->back();
    m->from = answer.from;
  }
  // A later answer overwrites the identity fields; each query type fills only its own services
  // slot.
  m->protocol = answer.protocol;
  m->productId = answer.productId;
  m->printerId = answer.printerId;
  m->address = answer.address;
  // A type outside 0 to 2 updates the identity but records no service.
  if (type >= 0 && type < 3) m->services[type] = {true, answer.port, answer.tls != 0};
}

int scanModules(const std::vector<std::string>& targets, const std::vector<int>& types,
                int timeoutMs, std::vector<ModuleSighting>* out, std::string* error,
                const std::string& requester, int expectedAnswers) {
  // The sockets are held by pointer because QuerySocket cannot be copied and `all` keeps raw
  // pointers that must stay valid.
  std::vector<std::unique_ptr<QuerySocket>> sockets;
  std::vector<const QuerySocket*> all;
  for (size_t i = 0; i < types.size(); ++i) {
    sockets.push_back(std::make_unique<QuerySocket>());
    if (sockets.back()->fd < 0) {
      if (error) *error = std::string("socket: ") + strerror(errno);
      return -1;
    }
    all.push_back(sockets.back().get());
  }
  size_t sent = 0;
  std::string firstFailure;
  for (const std::string& target : targets) {
    for (size_t i = 0; i < types.size(); ++i) {
      // Socket i sends only types[i], which is what lets collect's index name the service of each
      // answer.
      if (sockets[i]->send(target, types[i], requester) == 0) ++sent;
      else if (firstFailure.empty()) firstFailure = target + ": " + strerror(errno);
    }
  }
  // Failing only when no datagram left at all means partial send failures go unreported.
  if (sent == 0 && !targets.empty() && !types.empty()) {
    if (error) *error = "sendto " + firstFailure;
    return -1;
  }
  int answers = 0;
  collect(all, timeoutMs, [&](size_t i, const DiscoveryAnswer& a) {
    addSighting(a, types[i], out);
    ++answers;
    // expectedAnswers counts answers, not modules: two modules asked about three types give six.
    return !(expectedAnswers > 0 && answers >= expectedAnswers);
  });
  // The count includes entries that out held before the call.
  return int(out->size());
}

std::vector<std::string> broadcastTargets() {
  std::vector<std::string> targets;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
      if ((i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr == nullptr) continue;
      char addr[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr, addr,
                  sizeof addr);
      bool known = false;
      // Interfaces that share a broadcast address are queried once.
      for (const auto& t : targets) known = known || t == addr;
      if (!known) targets.push_back(addr);
    }
    ::freeifaddrs(list);
  }
  // The limited broadcast address always comes last, even when no interface qualified or
  // getifaddrs failed.
  targets.push_back("255.255.255.255");
  return targets;
}

}  // namespace tavik::client
