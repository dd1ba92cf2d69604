// PC-side discovery: the UDP query to port 11119 and the modules' answers.
// Public face of tools/client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KnownPorts.h"

namespace tavik::client {

inline constexpr uint16_t kDiscoveryPort = ports::kLookup;

// Query types: which of the module's services the answer describes.
enum DiscoveryType { kDiscoverAdmin = 0, kDiscoverSdk = 1, kDiscoverSpool = 2 };

struct DiscoveryAnswer {
  std::string protocol;   // "TVNP2.0"
  int productId = 0;      // 0 when no printer is attached
  std::string printerId;  // "OFFLINE" when no printer is attached
  std::string address;    // the module's own view of its eth0 address
  int port = 0;
  int tls = 0;
  int available = 0;
  std::string from;  // the address the answer came from
};

// The query datagram: "TVNP2.0 <type> <requester> 0" in UTF-16LE with its
// 0 unit.
std::vector<uint8_t> buildDiscoveryQuery(int type, const std::string& requester);
// Parses an answer datagram; false when it is not one. The printer ID may
// hold blanks: the first two and the last four fields are taken from the
// ends and the rest is the ID.
bool parseDiscoveryAnswer(const uint8_t* data, size_t size, DiscoveryAnswer* out);

// Sends one query to target (a broadcast or a unicast address) and collects
// the answers that arrive within timeoutMs (or until maxAnswers arrived, when
// positive). Returns the number of answers or -1 when the socket could not
// be set up (error in *error).
int discover(const std::string& target, int type, int timeoutMs, std::vector<DiscoveryAnswer>* out,
             std::string* error = nullptr, const std::string& requester = "tavikctl",
             int maxAnswers = 0);

// Asks the module at `host` which port its command service has and whether
// it speaks TLS there (a one-second wait); false when it does not answer.
bool askCommandService(const std::string& host, const std::string& requester, int* port,
                       bool* tls);

// One module as its answers to the three query types describe it, merged by
// the address the answers came from.
struct ModuleSighting {
  struct Service {
    bool answered = false;  // a disabled service gets no answer
    int port = 0;
    bool tls = false;
  };
  std::string from;       // the address the answers came from
  std::string protocol;   // "TVNP2.0"
  int productId = 0;      // 0 when no printer is attached
  std::string printerId;  // "OFFLINE" when no printer is attached
  std::string address;    // the module's own view of its eth0 address
  Service services[3];    // by DiscoveryType: admin, SDK, spool

  const Service& admin() const { return services[kDiscoverAdmin]; }
  const Service& sdk() const { return services[kDiscoverSdk]; }
  const Service& spool() const { return services[kDiscoverSpool]; }
};

// Folds one answer into the list: a new module at the end, or the service
// of the one already there (whose printer fields the latest answer renews).
void addSighting(const DiscoveryAnswer& answer, int type, std::vector<ModuleSighting>* modules);

// Sends a query of each type to each target from one socket and gathers the
// answers for timeoutMs, merged per module in the order they first
// answered. Ends early once `expectedAnswers` (when positive) arrived.
// Returns the number of modules, or -1 when the socket could not be set up
// (error in *error). A target that cannot be reached is skipped.
int scanModules(const std::vector<std::string>& targets, const std::vector<int>& types,
                int timeoutMs, std::vector<ModuleSighting>* out, std::string* error = nullptr,
                const std::string& requester = "tavikctl", int expectedAnswers = 0);

// Where a query for every module on this PC's networks goes: the broadcast
// address of each interface that is up and has one (loopback aside), then
// 255.255.255.255, which leaves by the default route only.
std::vector<std::string> broadcastTargets();

}  // namespace tavik::client
