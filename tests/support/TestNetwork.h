// One Ethernet for several modules under test and the PC that looks after
// them: a network namespace for the PC with a bridge in it, on which each
// module's veth (FirmwareOptions::network) is a port, so that a discovery
// broadcast from the PC reaches every module, as on an office network.
// Addresses come from 198.19.S.0/24, S a slot claimed with a lock file like
// FirmwareProcess's own.
//
// start() moves the calling thread into the PC's namespace: call it before
// any thread starts (threads started later are born there, and so are the
// programs it runs: the modules' veths, tavik-fleet, a browser). The
// destructor moves it back and removes the namespace. Needs root.
#pragma once

#include <mutex>
#include <string>

#include "base/UniqueFd.h"

namespace tavik::test {

class TestNetwork {
 public:
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  bool start(std::string* error);

  const std::string& netns() const { return netns_; }
  const std::string& bridge() const { return bridge_; }
  const std::string& pcAddress() const { return pcAddress_; }  // the bridge's, .1
  const std::string& broadcast() const { return broadcast_; }  // .255
  static constexpr int kPrefixLength = 24;

  // The next free address for a module (.2 upward); "" when none is left.
  std::string claimAddress();
  // A distinct Ethernet address for the module at `address`.
  std::string macFor(const std::string& address) const;

 private:
  int slot_ = 0;
  UniqueFd slotLock_;
  UniqueFd home_;  // the namespace the thread came from
  std::string netns_, bridge_ = "tvkbr0", prefix_, pcAddress_, broadcast_;
  bool made_ = false;
  std::mutex mutex_;
  int nextHost_ = 2;  // guarded by mutex_
};

}  // namespace tavik::test
