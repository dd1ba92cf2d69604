// Finds the modules: a discovery broadcast on every network of this PC at
// start and then every `interval` (each query waits a bounded time for its
// answers), and a direct query to each module named by address and to each
// module that stopped answering, whose ports may have changed when it
// restarted. With `interval` 0 nothing is broadcast unless a person asks
// (now()): a module added by address is asked at that address alone
// (ask()). What answers goes to the Fleet.
//
// One thread. Internal to tools/fleet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/fleet/Fleet.h"

namespace tavik::fleet {

struct DiscovererOptions {
  // Broadcasts every this often (0: only the modules named by address).
  std::chrono::milliseconds interval{5000};
  // Direct queries to named and silent modules every this often.
  std::chrono::milliseconds directEvery{2000};
  // How long a query waits for answers.
  std::chrono::milliseconds wait{300};
  // Broadcast targets; empty: every interface's broadcast address.
  std::vector<std::string> broadcast;
  // Sends the queries to `targets` and returns the modules that answered
  // (-1 when no query could be sent); client::scanModules when empty.
  std::function<int(const std::vector<std::string>& targets, int waitMs,
                    std::vector<client::ModuleSighting>* found)>
      query;
};

class Discoverer {
 public:
  Discoverer(Fleet& fleet, DiscovererOptions options);
  ~Discoverer();  // stops
  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;

  void start();
  void stop();
  // Broadcasts at once (the page's "search again").
  void now();
  // Asks the modules named by address at once (one just added), without
  // a broadcast.
  void ask();

 private:
  void run();
  void scan(const std::vector<std::string>& targets);

  Fleet& fleet_;
  const DiscovererOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;      // guarded by mutex_
  bool broadcastNow_ = false;  // guarded by mutex_
  bool askNow_ = false;        // guarded by mutex_
  std::thread thread_;
};

}  // namespace tavik::fleet
