// The status poll of every module: about once a second per module, over
// one kept connection to the module's command port (TLS as the module
// reports it), with at most `inFlight` polls running at once so that a
// fleet of silent modules cannot tie up tavik-fleet. Each poll asks the
// printer's status words and whether a client holds the printer; now and
// then the printer's identity, firmware and ribbon; at first contact and
// after a silence, the key its admin port shows (looked at, never stored).
// Results go to the Fleet.
//
// Threads: one scheduler and `inFlight` workers; a module is polled by one
// worker at a time. Internal to tools/fleet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/fleet/Fleet.h"
#include "tools/fleet/WorkQueue.h"

namespace tavik::fleet {

struct PollerOptions {
  std::chrono::milliseconds interval{1000};
  // After a failed poll the next comes sooner, to tell a hiccup from a
  // module that went away.
  std::chrono::milliseconds retry{500};
  std::chrono::milliseconds timeout{1500};  // connect, and each answer
  int inFlight = 8;
  // Every this many polls the ribbon, and the printer's identity after it
  // came back or every `infoEvery` polls.
  int ribbonEvery = 30;
  int infoEvery = 300;
};

class Poller {
 public:
  Poller(Fleet& fleet, PollerOptions options);
  ~Poller();  // stops
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void start();
  void stop();
  // Polls a module at the next tick (after an administrator changed it).
  void soon(const std::string& id);

 private:
  struct Link;
  void schedule();
  void pollOne(Link& link, const PollTarget& target);

  Fleet& fleet_;
  const PollerOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<Link>> links_;  // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  std::thread scheduler_;
  std::unique_ptr<WorkQueue> workers_;
};

}  // namespace tavik::fleet
