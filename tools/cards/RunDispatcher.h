// Prints a run's waiting rows across its modules: one worker thread per
// module takes the lowest waiting row, makes its card for that printer's
// ribbon, marks the row "printing" on disk, sends the card and records the
// result. While one card prints, the worker already makes the next, so a
// module never waits for the PC while rows are waiting. A module whose
// printer cannot take cards (out of cards or ribbon, cover open, a jam, a
// card left inside) takes no rows until it is ready again (it is looked at
// every second); the other modules take its rows meanwhile. A row the
// printer took no card for goes back to waiting; any other failure is
// recorded in words and waits for a reprint. Internal to tools/cards
// (CardProduction runs it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/cards/CardRenderer.h"
#include "tools/cards/RunStore.h"

namespace tavik::cards {

// What one module of a running run is doing, in words.
struct ModuleView {
  std::string module;  // its name, as rows name it
  std::string state;   // "printing row 5", "ready", "waiting: out of cards (the hopper is empty)"
  int printed = 0;     // cards printed in this run since it was started
};

class RunDispatcher {
 public:
  // Borrows the store, which must outlive the dispatcher. `changed` is
  // called (on a worker's thread) whenever a row or a module's state in
  // words changed.
  RunDispatcher(RunStore& store, int64_t run, CardDesign design, std::vector<std::string> columns,
                AssetFolders assets, std::vector<ModuleAddress> modules,
                std::function<void()> changed = nullptr);
  ~RunDispatcher();  // stop()
  RunDispatcher(const RunDispatcher&) = delete;
  RunDispatcher& operator=(const RunDispatcher&) = delete;

  void start();
  // No more rows are handed out; cards on their way finish. Returns when
  // every worker has ended.
  void stop();
  // Rows became waiting again (a reprint): wakes idle workers.
  void wake();
  // True once no row is waiting or printing (the workers then end).
  bool finished();
  std::vector<ModuleView> modules();

 private:
  struct Job;
  void work(size_t module);
  // The lowest waiting row not taken by another worker, made for this
  // ribbon; null when none is waiting. Rows whose card cannot be made are
  // skipped on disk on the way.
  std::unique_ptr<Job> takeJob(uint32_t ribbon);
  void giveBack(std::unique_ptr<Job>& job);
  // Whether a waiting row is left that no worker holds.
  bool rowsToTake();
  bool makeCard(Job& job, uint32_t ribbon);
  void setState(size_t module, const std::string& state, bool printed = false);
  // Sleeps up to `ms` or until stopped or woken; false once stopping.
  bool pause(int ms);

  RunStore& store_;
  const int64_t run_;
  const CardDesign design_;
  const std::vector<std::string> columns_;
  const CardRenderer renderer_;
  const std::vector<ModuleAddress> addresses_;
  const std::function<void()> changed_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;            // guarded by mutex_
  uint64_t wakeups_ = 0;             // guarded by mutex_
  std::set<int> taken_;              // rows held by workers; guarded by mutex_
  std::vector<ModuleView> views_;    // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace tavik::cards
