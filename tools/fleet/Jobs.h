// Long operations on modules that a person starts from the page and
// watches: a firmware upgrade (bytes sent, then the module's erase, write
// and check), a reboot, a factory reset. The same operation on several
// modules runs as one job per module, at most `concurrent` at once, each
// with its own progress and result. Every change of a job goes to the
// listener (progress at most every 100 ms), for the page of the session
// that started it.
//
// Thread-safe. Internal to tools/fleet.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fleet/WorkQueue.h"

namespace tavik::fleet {

using Json = nlohmann::json;

class Jobs;

// What a job's work reports through.
class JobContext {
 public:
  JobContext(Jobs& jobs, std::string id) : jobs_(jobs), id_(std::move(id)) {}
  // A new phase in words ("sending the image", ...); clears the byte count.
  void phase(const std::string& text, bool measured = false);
  void progress(size_t done, size_t total);
  void succeed(const std::string& message, Json result = nullptr);
  void fail(const std::string& message);

 private:
  Jobs& jobs_;
  std::string id_;
};

class Jobs {
 public:
  using Listener = std::function<void(const std::string& session, const Json& job)>;
  using Work = std::function<void(JobContext&)>;

  Jobs(int concurrent, Listener listener);
  ~Jobs();

  // Queues `work` for one module; returns the job as the page shows it.
  Json submit(const std::string& session, const std::string& module, const std::string& kind,
              const std::string& title, Work work);
  // The jobs one session started, newest last.
  Json list(const std::string& session) const;
  // Forgets the session's finished jobs (done or failed), so that no page
  // of it lists them again, a reloaded one included; jobs still queued or
  // running stay. Returns how many were forgotten.
  size_t clearFinished(const std::string& session);

 private:
  friend class JobContext;
  struct Job {
    std::string session;
    Json view;
    std::chrono::steady_clock::time_point lastSent{};
  };
  // Changes a job and hands it to the listener (progress only when
  // `throttled` allows).
  void update(const std::string& id, const std::function<void(Json&)>& change, bool throttled);

  Listener listener_;
  mutable std::mutex mutex_;
  std::map<std::string, Job> jobs_;   // guarded by mutex_
  std::vector<std::string> order_;    // guarded by mutex_
  int next_ = 1;                      // guarded by mutex_
  std::unique_ptr<WorkQueue> queue_;  // last: its threads go first
};

}  // namespace tavik::fleet
