/*
 * Finds modules on a background thread in two ways: broadcast scans on a timer or on request, and
 * direct scans of the addresses the fleet names, with each sighting handed to the fleet. now() and
 * ask() set a flag and wake the thread, and stop(), also run by the destructor, ends the loop and
 * joins it.
 */
#include "tools/fleet/Discoverer.h"

#include "tools/client/Discovery.h"

namespace tavik::fleet {

Discoverer::Discoverer(Fleet& fleet, DiscovererOptions options)
    : fleet_(fleet), options_(std::move(options)) {
  // Without an interval nothing is broadcast by itself, not even at start:
  // the modules are those named by address.
  broadcastNow_ = options_.interval.count() > 0;
}

Discoverer::~Discoverer() { stop(); }

void Discoverer::start() { thread_ = std::thread([this] { run(); }); }

void Discoverer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the thread cannot miss it between checking its wait predicate and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Discoverer::now() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    broadcastNow_ = true;
  }
  wake_.notify_all();
}

void Discoverer::ask() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    askNow_ = true;
  }
  wake_.notify_all();
}

void Discoverer::scan(const std::vector<std::string>& targets) {
  // With no targets there is no scan and no sightings.
  if (targets.empty()) return;
  std::vector<client::ModuleSighting> found;
  const int waitMs = int(options_.wait.count());
  int r;
  if (options_.query) {
    r = options_.query(targets, waitMs, &found);
  } else {
    std::string error;
    r = client::scanModules(targets, {client::kDiscoverAdmin, client::kDiscoverSdk,
                                      client::kDiscoverSpool},
                            waitMs, &found, &error, "tavik-fleet");
  }
  // A failed scan reports nothing to the fleet, even if it found some modules.
  if (r < 0) return;
  for (const auto& m : found) fleet_.sighted(m);
}

void Discoverer::run() {
  using Clock = std::chrono::steady_clock;
  // Both deadlines start at the current time, so the first pass always does a direct scan.
  auto nextBroadcast = Clock::now();
  auto nextDirect = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    const bool broadcast =
        broadcastNow_ || (options_.interval.count() > 0 && now >= nextBroadcast);
    const bool direct = askNow_ || now >= nextDirect;
    broadcastNow_ = false;
    askNow_ = false;
    // Scans run without the lock, so now(), ask() and stop() never wait for a scan. stop() still
    // waits for a running scan to finish before its join returns.
    lock.unlock();
    if (broadcast) {
      scan(options_.broadcast.empty() ? client::broadcastTargets() : options_.broadcast);
      nextBroadcast = Clock::now() + options_.interval;
    }
    if (direct) {
      scan(fleet_.askDirectly());
      nextDirect = Clock::now() + options_.directEvery;
    }
    lock.lock();
    auto until = nextDirect;
    // The thread sleeps until the earlier deadline. For example, with directEvery at 5s and
    // interval at 30s, it wakes every 5s and broadcasts on every sixth wake.
    if (options_.interval.count() > 0 && nextBroadcast < until) until = nextBroadcast;
    wake_.wait_until(lock, until, [&] { return stopping_ || broadcastNow_ || askNow_; });
  }
}

}  // namespace tavik::fleet
