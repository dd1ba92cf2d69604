/*
 * Runs one worker thread per module; all share the store, the renderer and `taken_`, the set of
 * row numbers held by workers, guarded by mutex_. A worker prepares its printer, makes or reuses a
 * card for the ribbon that printer reports, marks the row printing on disk, and prints it while an
 * async takeJob makes the next card. It then records the outcome and removes the row from
 * `taken_`. Idle and recheck waits go through pause(), which stop() or wake() ends early.
 */
#include "tools/cards/RunDispatcher.h"

#include <chrono>
#include <future>

#include "tools/cards/ModulePrinter.h"

#include <map>

namespace tavik::cards {

namespace {

// How often a module that cannot print is looked at again.
constexpr int kRecheckMs = 1000;
// How long an idle worker waits before it looks for rows again (a reprint
// or a row given back by another module wakes it at once).
constexpr int kIdleMs = 500;

// The photos a run keeps for one row, by the names the row gave them.
class RowPhotos : public PhotoSource {
 public:
  // The row's stored JSON is turned into a name-to-path map once, before filling looks photos up.
  explicit RowPhotos(const std::string& photosJson) : photos_(photoMap(photosJson)) {}
  std::string find(const std::string& name, std::string* why) const override {
    auto it = photos_.find(name);
    if (it != photos_.end()) return it->second;
    *why = "the run keeps no photo \"" + name + "\" for the row";
    return "";
  }

 private:
  std::map<std::string, std::string> photos_;
};

}  // namespace

// `ribbon` is the ribbon value `sides` were made for, so a card made ahead for one printer can be
// remade for another.
struct RunDispatcher::Job {
  RowRecord row;
  uint32_t ribbon = 0;
  std::vector<std::vector<uint8_t>> sides;
};

RunDispatcher::RunDispatcher(RunStore& store, int64_t run, CardDesign design,
                             std::vector<std::string> columns, AssetFolders assets,
                             std::vector<ModuleAddress> modules, std::function<void()> changed)
    : store_(store),
      run_(run),
      design_(std::move(design)),
      columns_(std::move(columns)),
      renderer_(std::move(assets)),
      addresses_(std::move(modules)),
      changed_(std::move(changed)) {
  // views_ is indexed like addresses_, so worker i updates views_[i].
  for (const ModuleAddress& m : addresses_) views_.push_back({m.name(), "starting", 0});
}

RunDispatcher::~RunDispatcher() { stop(); }

void RunDispatcher::start() {
  // Each worker gets its module's index; work() runs until stopping or until the run is finished.
  for (size_t i = 0; i < addresses_.size(); ++i) workers_.emplace_back([this, i] { work(i); });
}

void RunDispatcher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a worker between its check and its wait cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
  // Emptied so the destructor's stop() after an explicit stop() has nothing left to join.
  workers_.clear();
}

void RunDispatcher::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A counter rather than a flag, so every waiting worker sees the change whenever it wakes.
  ++wakeups_;
  wake_.notify_all();
}

bool RunDispatcher::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only wakes after this point count; the predicate also filters spurious wakeups.
  const uint64_t seen = wakeups_;
  wake_.wait_for(lock, std::chrono::milliseconds(ms),
                 [&] { return stopping_ || wakeups_ != seen; });
  return !stopping_;
}

bool RunDispatcher::finished() {
  // Read before locking, so store calls never happen under mutex_.
  auto counts = store_.counts(run_);
  std::lock_guard<std::mutex> lock(mutex_);
  // A taken row that is not yet marked printing on disk still counts as unfinished.
  return counts[RowState::kWaiting] == 0 && counts[RowState::kPrinting] == 0 && taken_.empty();
}

std::vector<ModuleView> RunDispatcher::modules() {
  std::lock_guard<std::mutex> lock(mutex_);
  return views_;
}

void RunDispatcher::setState(size_t module, const std::string& state, bool printed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeated "idle" states from the 500 ms loop do not call changed_ each time.
    if (views_[module].state == state && !printed) return;  // an idle worker looking again
    views_[module].state = state;
    if (printed) ++views_[module].printed;
  }
  // Every change of a row on disk is followed by its module's new state.
  if (changed_) changed_();
}

bool RunDispatcher::makeCard(Job& job, uint32_t ribbon) {
  ListRow row{job.row.line, job.row.fields, ""};
  RowPhotos photo(job.row.photos);
  FilledCard card;
  std::vector<Problem> problems;
  // Recorded even on failure, so the job always names the ribbon it was last made for.
  job.ribbon = ribbon;
  if (!renderer_.fill(design_, columns_, &row, job.row.index, &photo, &card, &problems) ||
      !renderer_.printImages(card, ribbon, &job.sides, &problems)) {
    // A card that cannot be made marks its row skipped with the problems in words; no module will
    // print it.
    store_.skipRow(run_, job.row.index, problemsText(problems));
    if (changed_) changed_();
    return false;
  }
  return true;
}

std::unique_ptr<RunDispatcher::Job> RunDispatcher::takeJob(uint32_t ribbon) {
  for (;;) {
    // Read outside the lock; the row is then claimed under the lock, so two workers never take the
    // same row.
    const std::vector<int> waiting = store_.waitingRows(run_);
    int chosen = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return nullptr;
      // The first free row in the order waitingRows gives.
      for (int r : waiting) {
        if (!taken_.count(r)) {
          chosen = r;
          taken_.insert(r);
          break;
        }
      }
    }
    if (chosen < 0) return nullptr;
    auto job = std::make_unique<Job>();
    for (RowRecord& r : store_.rows(run_)) {
      if (r.index == chosen) job->row = std::move(r);
    }
    if (makeCard(*job, ribbon)) return job;
    // The row was skipped on disk, so it is released and the loop tries the next waiting row.
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.erase(chosen);
  }
}

bool RunDispatcher::rowsToTake() {
  const std::vector<int> waiting = store_.waitingRows(run_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (int r : waiting) {
    if (!taken_.count(r)) return true;
  }
  return false;
}

void RunDispatcher::giveBack(std::unique_ptr<Job>& job) {
  if (!job) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.erase(job->row.index);
  }
  // Wakes idle workers so another module can take the row at once.
  job.reset();
  wake();
}

void RunDispatcher::work(size_t module) {
  const ModuleAddress& address = addresses_[module];
  const std::string name = address.name();
  ModulePrinter printer(address);
  std::unique_ptr<Job> next;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    if (!next && !rowsToTake()) {
      // Nothing prepared and nothing to take: either the run is over or rows are still printing
      // elsewhere.
      if (finished()) {
        // The last row is done: the run is complete unless it was paused
        // or cancelled meanwhile.
        if (auto run = store_.run(run_); run && run->state == RunState::kRunning) {
          store_.setRunState(run_, RunState::kComplete);
        }
        setState(module, "done");
        // Lets the other workers see the finished run at once instead of after their idle wait.
        wake();
        break;
      }
      setState(module, "idle");
      if (!pause(kIdleMs)) break;
      continue;
    }
    uint32_t ribbon = 0;
    CardResult ready = printer.prepare(&ribbon);
    if (ready.outcome != CardOutcome::kPrinted) {
      // Rows this module had made ready go to the others.
      giveBack(next);
      setState(module, "waiting: " + ready.message);
      if (!pause(kRecheckMs)) break;
      continue;
    }
    std::unique_ptr<Job> job = std::move(next);
    // A card made for another ribbon is remade; if that fails, makeCard has skipped the row and
    // giveBack frees it.
    if (job && job->ribbon != ribbon && !makeCard(*job, ribbon)) giveBack(job);
    if (!job) job = takeJob(ribbon);
    if (!job) {
      // prepare() left the printer open, so it is closed before looking again.
      printer.release();
      continue;
    }
    // False when the row is no longer waiting, e.g. the run was cancelled; the card is dropped and
    // the printer closed.
    if (!store_.markPrinting(run_, job->row.index, name)) {
      giveBack(job);  // cancelled meanwhile
      printer.release();
      continue;
    }
    setState(module, "printing row " + std::to_string(job->row.index + 1));
    // The next card is made while this one prints.
    auto making = std::async(std::launch::async, [this, ribbon] { return takeJob(ribbon); });
    const CardResult result = printer.print(job->sides);
    next = making.get();
    const int row = job->row.index;
    switch (result.outcome) {
      case CardOutcome::kPrinted:
        store_.finishRow(run_, row, RowState::kDone, "printed on " + name);
        break;
      case CardOutcome::kPutBack:
      case CardOutcome::kNotReady:
        // The printer took no card, so the row returns to waiting for any module.
        store_.putBack(run_, row, "not printed on " + name + ": " + result.message);
        break;
      case CardOutcome::kFailed:
        store_.finishRow(run_, row, RowState::kFailed, result.message + " (on " + name + ")");
        break;
      case CardOutcome::kUnknown:
        store_.finishRow(run_, row, RowState::kUnknown,
                         std::string(kUnknownResult) + ": " + result.message + " (on " + name + ")");
        break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Released only after the result is on disk.
      taken_.erase(row);
    }
    setState(module, result.outcome == CardOutcome::kPrinted ? "ready" : "waiting: " + result.message,
             result.outcome == CardOutcome::kPrinted);
    if (result.moduleNeedsCare) {
      // The card made ahead goes to the other modules; this one waits a second and then prepare()
      // reports again whether it is ready.
      giveBack(next);
      wake();
      if (!pause(kRecheckMs)) break;
    }
  }
  // On stop or completion, a card made ahead is returned so its row is not left held.
  giveBack(next);
}

}  // namespace tavik::cards
