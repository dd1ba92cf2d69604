// A fixed set of threads that run tasks in the order they were queued, at
// most `threads` at once: the bound on how many modules tavik-fleet talks
// to at the same time for one kind of work. Internal to tools/fleet.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik::fleet {

class WorkQueue {
 public:
  explicit WorkQueue(int threads);
  // Runs the tasks already queued, then joins the threads.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues a task; false once the queue is stopping.
  bool run(std::function<void()> task);
  // Queued and running tasks.
  size_t pending() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  int running_ = 0;                          // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace tavik::fleet
