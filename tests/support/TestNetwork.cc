/*
 * Picks a free slot among 256 lock files shared by every test process and derives the namespace
 * name and the 198.19.S.0/24 addresses from it. start() then builds the PC's namespace and bridge
 * with the ip tool and moves the calling thread into it, keeping a descriptor of the thread's
 * former namespace. The destructor uses that descriptor to return before deleting the namespace.
 * claimAddress hands out host numbers under a mutex, and macFor folds slot and host into an
 * Ethernet address.
 */
#include "tests/support/TestNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tavik::test {
namespace {

constexpr int kSlots = 256;

// Output is discarded; the result is the command's exit status, or -1 when the shell did not exit
// normally, so callers test against 0.
int sh(const std::string& command) {
  int r = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

}  // namespace

TestNetwork::TestNetwork() {
  const char* dir = "/tmp/tavik-e2e-nets";
  ::mkdir(dir, 0777);
  for (int i = 0; i < kSlots; ++i) {
    // The search starts at the process id modulo 256 and wraps: pid 1000 tries 232, 233 … 255, 0 …
    // until a lock is free.
    int n = (int(getpid()) + i) % kSlots;
    UniqueFd fd(::open((std::string(dir) + "/" + std::to_string(n)).c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // A non-blocking exclusive lock fails at once on a slot another live process holds. The lock
    // lasts while slotLock_ keeps the descriptor open, and it ends with the process, so a killed
    // test's slot is free again.
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      slot_ = n;
      slotLock_ = std::move(fd);
      break;
    }
  }
  char name[32];
  std::snprintf(name, sizeof name, "tvkpc%x", slot_);
  netns_ = name;
  prefix_ = "198.19." + std::to_string(slot_) + ".";
  pcAddress_ = prefix_ + "1";
  broadcast_ = prefix_ + "255";
}

TestNetwork::~TestNetwork() {
  // The thread leaves the namespace before it is deleted.
  if (home_.valid()) ::setns(home_.get(), CLONE_NEWNET);
  if (made_) sh("ip netns del " + netns_);
}

bool TestNetwork::start(std::string* error) {
  sh("ip netns del " + netns_);  // what a killed test left
  made_ = true;
  const std::string in = "ip netns exec " + netns_ + " ";
  const std::vector<std::string> commands = {
      "ip netns add " + netns_,
      in + "ip link set lo up",
      in + "ip link add " + bridge_ + " type bridge",
      in + "ip addr add " + pcAddress_ + "/" + std::to_string(kPrefixLength) + " broadcast " +
          broadcast_ + " dev " + bridge_,
      in + "ip link set " + bridge_ + " up",
      // A query to 255.255.255.255 (tavikctl discover) leaves by the bridge.
      in + "ip route add 255.255.255.255/32 dev " + bridge_,
  };
  for (const auto& c : commands) {
    if (sh(c) != 0) {
      *error = "test network set-up failed (root needed): " + c;
      return false;
    }
  }
  // The thread's own namespace is taken, since setns moves only the calling thread.
  home_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  UniqueFd pc(::open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!home_.valid() || !pc.valid() || ::setns(pc.get(), CLONE_NEWNET) != 0) {
    *error = "cannot enter the namespace " + netns_;
    return false;
  }
  return true;
}

std::string TestNetwork::claimAddress() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Hosts run from 2 to 254; .1 is the PC and .255 the broadcast.
  if (nextHost_ > 254) return "";
  return prefix_ + std::to_string(nextHost_++);
}

std::string TestNetwork::macFor(const std::string& address) const {
  int host = std::atoi(address.c_str() + address.rfind('.') + 1);
  char mac[24];
  std::snprintf(mac, sizeof mac, "02:1b:2c:3d:%02x:%02x", slot_ & 0xFF, host & 0xFF);
  return mac;
}

}  // namespace tavik::test
