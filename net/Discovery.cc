/*
 * Answers UDP lookup queries. runLookup binds the socket and reads the eth0 address once, then
 * polls in a loop. For each datagram it narrows the text with lookupQueryText and rereads the
 * product and printer id from the port. lookupAnswer then picks the announced port and TLS flag
 * from the query's type word. A failure during socket set-up is logged and reported through ready
 * as -1.
 */
#include "net/Discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/Logger.h"
#include "base/UniqueFd.h"
#include "base/WireText.h"
#include "printer/PrinterPort.h"
#include "protocol/TvnpPacket.h"

namespace tavik {
namespace {

// This is the longest type word accepted, and also the length the requester word is cut to.
constexpr size_t kMaxWord = 31;
// This poll timeout bounds how long a cleared run flag can go unnoticed.
constexpr int kIdlePollMs = 50;

// Parses in base 10 and needs the whole word to be consumed. For example, "2" passes, while "2x"
// and "" fail. A leading sign is accepted by strtol.
bool parseType(const std::string& word, int* out) {
  if (word.empty() || word.size() > kMaxWord) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(word.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = int(v);
  return true;
}

// SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
UniqueFd udpSocket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

}  // namespace

std::string lookupQueryText(const uint8_t* data, size_t size) {
  // A query without its 0 unit is read to the datagram's end.
  std::u16string units;
  readWireText(data, size, &units);
  return narrowText(units);
}

// Only the first four characters are compared, so "TVNPX 0 a" is accepted, and the first word is
// not checked further. For example, "TVNP 0 desk" gives the admin port, tls 1 and requester
// "desk". If the third word is missing, the requester is "".
LookupOutcome lookupAnswer(const std::string& query, const LookupFacts& facts, std::string* answer,
                           std::string* requester) {
  if (query.size() < 4 || query.compare(0, 4, "TVNP") != 0) return LookupOutcome::kIgnored;
  std::istringstream in(query);
  std::string first, typeWord, who;
  in >> first >> typeWord >> who;
  int type = 0;
  if (!parseType(typeWord, &type)) return LookupOutcome::kIgnored;
  if (who.size() > kMaxWord) who.resize(kMaxWord);
  *requester = who;

  int port = 0, tls = 0;
  switch (type) {
    case 0:
      port = ports::kAdmin;
      tls = 1;
      break;
    // A stored port out of range keeps its service from starting: it is
    // not announced, like a service that is off.
    case 1:
      if (facts.config.net_sdk == 0 || !inRange(FieldRange::kPort, facts.config.sdk_port))
        return LookupOutcome::kNoAnswer;
      port = facts.config.sdk_port;
      tls = facts.config.sdk_ssl;
      break;
    case 2:
      if (facts.config.net_spool == 0 || !inRange(FieldRange::kPort, facts.config.spool_port))
        return LookupOutcome::kNoAnswer;
      port = facts.config.spool_port;
      tls = 0;
      break;
    default:
      return LookupOutcome::kNoAnswer;
  }
  std::string printer = facts.printerId;
  if (facts.productId == 0 || printer.empty()) printer = "OFFLINE";
  // snprintf cuts the answer to 255 characters. The last field is always 1.
  char text[256];
  std::snprintf(text, sizeof text, "%s %d %s %s %d %d %d", kProtocolName, facts.productId,
                printer.c_str(), facts.address.c_str(), port, tls, 1);
  *answer = text;
  return LookupOutcome::kAnswer;
}

bool interfaceAddress(const char* name, std::string* address) {
  UniqueFd s = udpSocket();
  if (s.get() < 0) return false;
  alignas(ifreq) char buffer[512];
  ifconf conf{};
  conf.ifc_len = sizeof buffer;
  conf.ifc_buf = buffer;
  if (::ioctl(s.get(), SIOCGIFCONF, &conf) < 0) return false;
  address->clear();
  // The entry count comes from the bytes the kernel filled in. When no entry matches, the function
  // still returns true, with the address left empty.
  size_t entries = size_t(conf.ifc_len) / sizeof(ifreq);
  const ifreq* req = reinterpret_cast<const ifreq*>(buffer);
  for (size_t i = 0; i < entries; ++i) {
    char ifName[IFNAMSIZ + 1] = {};
    // Copying into an IFNAMSIZ+1 buffer guarantees a terminator even when the name fills ifr_name.
    std::memcpy(ifName, req[i].ifr_name, IFNAMSIZ);
    if (std::strcmp(ifName, name) != 0 || req[i].ifr_addr.sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&req[i].ifr_addr);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *address = text;
    break;
  }
  return true;
}

void runLookup(PrinterPort& port, Logger& logger, const ServiceConfig& config,
               const std::atomic<int>& run, uint16_t udpPort, std::atomic<int>* ready) {
  // The lambda returns void, so `return setReady(-1)` both reports the failure and leaves the
  // function.
  auto setReady = [&](int v) {
    if (ready != nullptr) ready->store(v);
  };
  UniqueFd sock = udpSocket();
  if (sock.get() < 0) {
    logger.log(LogLevel::kError, "NetAdmin Lookup sockfd error\n");
    return setReady(-1);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(udpPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    logger.log(LogLevel::kError, "NetAdmin Lookup bind error\n");
    return setReady(-1);
  }
  LookupFacts facts;
  facts.config = config;
  // The address is read once: a changed address takes effect at the next
  // start, as every network setting does.
  if (!interfaceAddress("eth0", &facts.address)) {
    logger.log(LogLevel::kError, "NetAdmin Lookup SIOCGIFCONF error\n");
    return setReady(-1);
  }
  setReady(1);

  while (run.load() != 0) {
    pollfd p{sock.get(), POLLIN, 0};
    // A timeout and a poll error both loop back, so the run flag is checked again.
    if (::poll(&p, 1, kIdlePollMs) <= 0) continue;
    uint8_t datagram[kLookupDatagram];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // A datagram longer than the buffer is cut to kLookupDatagram bytes.
    ssize_t n = ::recvfrom(sock.get(), datagram, sizeof datagram, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    std::string query = lookupQueryText(datagram, size_t(n));
    if (query.size() < 4 || query.compare(0, 4, "TVNP") != 0) continue;  // before asking the port

    char printerId[PrinterPort::kPrinterIdSize] = {};
    // The identity is read again for each query, so answers follow the current printer. The last
    // byte is forced to 0 in case the port filled the whole buffer.
    port.productId(&facts.productId);
    port.printerId(printerId);
    printerId[sizeof printerId - 1] = '\0';
    facts.printerId = printerId;

    std::string answer, requester;
    LookupOutcome outcome = lookupAnswer(query, facts, &answer, &requester);
    if (outcome == LookupOutcome::kIgnored) continue;
    logger.log(LogLevel::kTraffic, "[00000000][%15s] NETWORK_LOOKUP(%s)", requester.c_str(),
               query.c_str());
    if (outcome != LookupOutcome::kAnswer) continue;
    // The answer is sent back to the address and port the query came from.
    std::vector<uint8_t> wire = encodeWireText(answer);
    ::sendto(sock.get(), wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace tavik
