#include "tools/fleet/Discoverer.h"

#include "tools/client/Discovery.h"

namespace tavik::fleet {

Discoverer::Discoverer(Fleet& fleet, DiscovererOptions options)
    : fleet_(fleet), options_(std::move(options)) {}

Discoverer::~Discoverer() { stop(); }

void Discoverer::start() { thread_ = std::thread([this] { run(); }); }

void Discoverer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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

void Discoverer::scan(const std::vector<std::string>& targets) {
  if (targets.empty()) return;
  std::vector<client::ModuleSighting> found;
  std::string error;
  if (client::scanModules(targets, {client::kDiscoverAdmin, client::kDiscoverSdk,
                                    client::kDiscoverSpool},
                          int(options_.wait.count()), &found, &error, "tavik-fleet") < 0)
    return;
  for (const auto& m : found) fleet_.sighted(m);
}

void Discoverer::run() {
  using Clock = std::chrono::steady_clock;
  auto nextBroadcast = Clock::now();
  auto nextDirect = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    const bool broadcast =
        broadcastNow_ || (options_.interval.count() > 0 && now >= nextBroadcast);
    const bool direct = now >= nextDirect;
    broadcastNow_ = false;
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
    if (options_.interval.count() > 0 && nextBroadcast < until) until = nextBroadcast;
    wake_.wait_until(lock, until, [&] { return stopping_ || broadcastNow_; });
  }
}

}  // namespace tavik::fleet
