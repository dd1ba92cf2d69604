/*
 * Keeps a JSON view of each submitted job and runs its work on a WorkQueue. submit() stores the
 * queued view, tells the listener, and queues a closure that marks the job running and hands a
 * JobContext to the work. Every JobContext call goes through update(), which changes the view
 * under mutex_ and gives a copy to the listener outside the lock. order_ keeps submission order
 * for list() and for dropping old finished jobs.
 */
#include "tools/fleet/Jobs.h"

#include "tools/fleet/Fleet.h"

namespace tavik::fleet {
namespace {

// A throttled update arriving within this gap of the last one sent changes the view but skips the
// listener.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// Finished jobs kept for the page, in all.
constexpr size_t kKeptJobs = 200;

}  // namespace

void JobContext::phase(const std::string& text, bool measured) {
  jobs_.update(id_, [&](Json& j) {
    j["phase"] = text;
    j["measured"] = measured;
    j["done"] = 0;
    j["total"] = 0;
  }, false);
}

// The final step, where done equals total, is never throttled, so the page always sees a complete
// count. For example, 400 of 1000 arriving 50 ms after the last send is stored but not sent.
void JobContext::progress(size_t done, size_t total) {
  jobs_.update(id_, [&](Json& j) {
    j["done"] = done;
    j["total"] = total;
  }, done != total);
}

void JobContext::succeed(const std::string& message, Json result) {
  jobs_.update(id_, [&](Json& j) {
    j["state"] = "done";
    j["message"] = message;
    j["result"] = std::move(result);
    j["finished"] = epochMs(Fleet::Clock::now());
  }, false);
}

void JobContext::fail(const std::string& message) {
  jobs_.update(id_, [&](Json& j) {
    j["state"] = "failed";
    j["message"] = message;
    j["finished"] = epochMs(Fleet::Clock::now());
  }, false);
}

Jobs::Jobs(int concurrent, Listener listener)
    : listener_(std::move(listener)), queue_(std::make_unique<WorkQueue>(concurrent)) {}

// Drops the queue first, while the map, mutex and listener still exist, because queued work calls
// update() on this object.
Jobs::~Jobs() { queue_.reset(); }

Json Jobs::submit(const std::string& session, const std::string& module, const std::string& kind,
                  const std::string& title, Work work) {
  Json view;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids count up from 1 as text. jobs_ sorts them as strings, so "10" comes before "9"; order_
    // keeps the real submission order.
    id = std::to_string(next_++);
    view = Json{{"id", id},        {"module", module}, {"kind", kind},   {"title", title},
                {"state", "queued"}, {"phase", "waiting for its turn"}, {"measured", false},
                {"done", 0},       {"total", 0},       {"message", ""},  {"result", nullptr},
                {"started", epochMs(Fleet::Clock::now())}, {"finished", nullptr}};
    jobs_[id] = Job{session, view, {}};
    order_.push_back(id);
    // Forget the oldest finished jobs beyond the bound.
    while (order_.size() > kKeptJobs) {
      auto it = jobs_.find(order_.front());
      const std::string state = it->second.view["state"];
      // Only the front entry is removed, and only once it has finished. A running job at the front
      // stops the pruning, so more than kKeptJobs can be kept for a while.
      if (state != "done" && state != "failed") break;
      jobs_.erase(it);
      order_.erase(order_.begin());
    }
  }
  if (listener_) listener_(session, view);
  queue_->run([this, id, work = std::move(work)] {
    update(id, [](Json& j) { j["state"] = "running"; }, false);
    JobContext context(*this, id);
    work(context);
  });
  return view;
}

Json Jobs::list(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json out = Json::array();
  for (const auto& id : order_) {
    auto it = jobs_.find(id);
    if (it != jobs_.end() && it->second.session == session) out.push_back(it->second.view);
  }
  return out;
}

size_t Jobs::clearFinished(const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t cleared = 0;
  for (auto id = order_.begin(); id != order_.end();) {
    auto it = jobs_.find(*id);
    const bool finished = it != jobs_.end() && it->second.session == session &&
                          (it->second.view["state"] == "done" || it->second.view["state"] == "failed");
    if (!finished) {
      ++id;
      continue;
    }
    jobs_.erase(it);
    id = order_.erase(id);
    ++cleared;
  }
  return cleared;
}

void Jobs::update(const std::string& id, const std::function<void(Json&)>& change,
                  bool throttled) {
  std::string session;
  Json view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(id);
    // A job already forgotten by clearFinished() or by the pruning in submit() is ignored.
    if (it == jobs_.end()) return;
    change(it->second.view);
    const auto now = std::chrono::steady_clock::now();
    // The change stays in the view even when the send is skipped, and the next update that is sent
    // carries it.
    if (throttled && now - it->second.lastSent < kProgressEvery) return;
    it->second.lastSent = now;
    session = it->second.session;
    view = it->second.view;
  }
  if (listener_) listener_(session, view);
}

}  // namespace tavik::fleet
