/*
 * Drives card printing from design files, CSV lists and photos. open() makes the private data
 * folder, the renderer and the run store, and resumes stored running runs when it is alone on the
 * store. check, preview and the fill helpers pass designs and rows to the renderer. createRun
 * checks a design against a list, copies fonts, images and photos into a private run folder, and
 * stores the rows. startRun, pauseRun, cancelRun and reprint then start, stop or wake
 * RunDispatcher objects kept in dispatchers_ under mutex_, and each state change is reported to
 * the listener through changed().
 */
#include "tools/cards/CardProduction.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "render/PrintPage.h"
#include "tools/cards/OcpScript.h"

namespace tavik::cards {

namespace fs = std::filesystem;

namespace {

// Writes to a temp file named after the process id, syncs it, then renames it over `path`. A
// reader of `path` sees either the old file or the whole new one, never a partial write.
// O_NOFOLLOW refuses a temp name that is a symbolic link.
bool writeWhole(const std::string& path, const std::string& text, std::string* error) {
  const std::string temp = path + ".tmp-" + std::to_string(getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot write " + temp;
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A failed or zero-length write ends the loop, and the short `done` below then fails the whole
    // write.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fchmod is needed because O_CREAT's mode applies only to a newly created file, and a leftover
  // temp file keeps its old mode. fsync puts the bytes on disk before the rename makes them
  // visible.
  const bool ok = done == text.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temp file is removed and `path` keeps its earlier contents.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    *error = "cannot write " + path;
    return false;
  }
  // The rename itself must reach the disk too.
  const std::string dir = fs::path(path).parent_path().empty()
                              ? "." : fs::path(path).parent_path().string();
  // A folder that cannot be opened is not an error: the file is already in place.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Makes the folder (and its parents) and gives it to the PC user alone.
bool makePrivateFolder(const std::string& folder, std::error_code& ec) {
  // An existing folder is not an error, so its mode is reset to owner-only too. Only the last
  // folder gets the mode; parents made on the way keep the default.
  fs::create_directories(folder, ec);
  if (ec) return false;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec;
}

// A copy of the PC user's alone (fs::copy_file would keep the source's
// mode, often readable by everyone).
bool copyPrivate(const std::string& from, const std::string& to) {
  // False on any failed open, read, write or close. The destination may then hold part of the
  // data.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = out >= 0 && ::fchmod(out, 0600) == 0;
  char buf[65536];
  // Reads until end of file (0). A read interrupted by a signal is retried; any other read error
  // ends the copy.
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
  }
  ::close(in);
  // A failing close counts as a failed copy, since write errors can surface only there.
  if (out >= 0 && ::close(out) != 0) ok = false;
  return ok;
}

// The folders a run made from its own copies reads from.
AssetFolders runAssets(const std::string& folder) {
  // Both asset lists name the run's one assets folder, where createRun copied the fonts and
  // images.
  return {{folder + "/assets"}, {folder + "/assets"}};
}

// Seconds since the epoch plus eight hex digits from random_device, so two runs made in the same
// second still get different folders.
std::string newRunFolder(const std::string& dataDir) {
  std::random_device random;
  char name[64];
  std::snprintf(name, sizeof name, "run-%lld-%08x",
                static_cast<long long>(std::chrono::system_clock::to_time_t(
                    std::chrono::system_clock::now())),
                random());
  return dataDir + "/runs/" + name;
}

}  // namespace

std::string defaultDataFolder() {
  // XDG_DATA_HOME when set and non-empty; otherwise ~/.local/share. With no HOME the path is
  // relative to the working folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/tavik-cards";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/tavik-cards";
}

std::unique_ptr<CardProduction> CardProduction::open(const ProductionOptions& options,
                                                     std::string* error) {
  std::unique_ptr<CardProduction> p(new CardProduction());
  p->options_ = options;
  // The system font folder goes after the folders the caller gave.
  p->options_.assets.fonts.push_back(kSystemFontFolder);
  std::error_code ec;
  // The folders must exist before the store, whose file lives in dataDir. On any failure the
  // result is null with `error` set.
  if (!makePrivateFolder(options.dataDir, ec) || !makePrivateFolder(options.dataDir + "/runs", ec)) {
    *error = "cannot make " + options.dataDir + "/runs: " + ec.message();
    return nullptr;
  }
  p->renderer_ = std::make_unique<CardRenderer>(p->options_.assets);
  p->store_ = RunStore::open(options.dataDir + "/runs.sqlite", error);
  if (!p->store_) return nullptr;
  // Runs left running go on here only when no other program has the
  // store open: one that has is printing them.
  for (const RunRecord& run : p->store_->runs()) {
    // Runs in other states stay as stored until someone starts them.
    if (p->store_->aloneAtOpen() && run.state == RunState::kRunning) {
      p->startDispatcher(run, run.modules);
    }
  }
  return p;
}

// The map is emptied under the lock, so no other call finds a dispatcher while it is torn down.
// The dispatchers are destroyed after the lock is released.
CardProduction::~CardProduction() {
  std::map<int64_t, std::unique_ptr<RunDispatcher>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(dispatchers_);
  }
  all.clear();  // each stops and joins its workers
}

// Replaces any earlier listener. listenerMutex_ is separate from mutex_, so notifying never waits
// on the dispatcher map.
void CardProduction::onChange(std::function<void(int64_t)> listener) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listener_ = std::move(listener);
}

// Calls from several threads, such as dispatcher callbacks, reach the listener one at a time.
void CardProduction::changed(int64_t id) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  if (listener_) listener_(id);
}

// Reads the whole file as bytes. A parse error is prefixed with the path, e.g. "card.json: "
// followed by the parser's reason.
bool CardProduction::loadDesign(const std::string& path, CardDesign* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!parseDesign(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Goes through writeWhole, so a failure leaves any earlier design file as it was.
bool CardProduction::saveDesign(const std::string& path, const CardDesign& design,
                                std::string* error) {
  return writeWhole(path, designToJson(design), error);
}

std::vector<Problem> CardProduction::check(const CardDesign& design, const CardList* list,
                                           const PhotoSource* photos) {
  std::vector<Problem> problems = checkDesign(design);
  // Row problems are only looked for once the design itself is sound.
  if (!problems.empty()) return problems;
  // Without a list, a card filled with no row (row -1) still checks the layout, fonts and fixed
  // images.
  if (!list) {
    FilledCard card;
    if (renderer_->fill(design, {}, nullptr, -1, nullptr, &card, &problems)) {
      renderer_->check(card, &problems);
    }
    return problems;
  }
  // Every bound column must be in the list before any row is filled; otherwise each row would
  // repeat the same error.
  for (const std::string& column : boundColumns(design)) {
    bool have = false;
    for (const std::string& c : list->columns) have = have || c == column;
    if (!have) problems.push_back({-1, "", -1, "the list has no column \"" + column + "\""});
  }
  if (!problems.empty()) return problems;
  // Problems pile up across rows, each tagged with its 0-based row index.
  for (size_t i = 0; i < list->rows.size(); ++i) {
    FilledCard card;
    if (renderer_->fill(design, list->columns, &list->rows[i], static_cast<int>(i), photos, &card,
                        &problems)) {
      renderer_->check(card, &problems);
    }
  }
  return problems;
}

// width, height and milliseconds are always filled, even when the design is missing or has
// problems. ok comes only from the renderer's drawing.
PreviewResult CardProduction::preview(const PreviewRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  PreviewResult out;
  if (!request.design) {
    out.problems.push_back({-1, "", -1, "no design"});
    return out;
  }
  out.problems = checkDesign(*request.design);
  FilledCard card;
  // A row of -1 means no row. For a 3-row list, row 3 gives "the list has no row 4" and the
  // preview falls back to the bare layout.
  const bool withRow = request.list && request.row >= 0 &&
                       request.row < static_cast<int>(request.list->rows.size());
  if (request.row >= 0 && !withRow) {
    out.problems.push_back({request.row, "", -1, "the list has no row " + std::to_string(request.row + 1)});
  }
  bool filled = withRow && renderer_->fill(*request.design, request.list->columns,
                                           &request.list->rows[request.row], request.row,
                                           request.photos, &card, &out.problems);
  // A row that cannot be filled still shows the layout, with its problems.
  if (!filled) filled = renderer_->fill(*request.design, {}, nullptr, -1, nullptr, &card, &out.problems);
  if (filled) {
    renderer_->check(card, &out.problems);
    std::vector<Problem> drawing;
    // Drawing problems are gathered apart and then appended after the fill and check problems.
    out.ok = renderer_->preview(card, request.ribbon, request.back, request.panels, &out.png,
                                &drawing);
    out.problems.insert(out.problems.end(), drawing.begin(), drawing.end());
  }
  const bool landscape = request.design->orientation == kOrientationLandscape;
  out.width = landscape ? kCardLongSide : kCardShortSide;
  out.height = landscape ? kCardShortSide : kCardLongSide;
  out.milliseconds = std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now() - started).count();
  return out;
}

bool CardProduction::fillRow(const CardDesign& design, const CardList* list,
                             const PhotoSource* photos, int row, FilledCard* card,
                             std::vector<Problem>* problems) {
  // A row of -1 fills the design alone. A row past the list's end, or any row with no list, fails:
  // with 2 rows, row 5 gives "the list has no row 6".
  const ListRow* listRow = list && row >= 0 && row < static_cast<int>(list->rows.size())
                               ? &list->rows[row] : nullptr;
  if (row >= 0 && !listRow) {
    problems->push_back({row, "", -1, "the list has no row " + std::to_string(row + 1)});
    return false;
  }
  return renderer_->fill(design, list ? list->columns : std::vector<std::string>{}, listRow, row,
                         photos, card, problems);
}

std::string CardProduction::ocpScript(const CardDesign& design, const CardList* list,
                                      const PhotoSource* photos, int row, bool exitAtEnd,
                                      std::vector<Problem>* problems) {
  FilledCard card;
  // An empty script means failure, with the reason in `problems`.
  if (!fillRow(design, list, photos, row, &card, problems)) return "";
  OcpOptions options;
  options.exitAtEnd = exitAtEnd;
  std::string error;
  std::string script = cardToOcp(card, options, &error);
  // The converter's error is recorded against the row.
  if (script.empty()) problems->push_back({row, "", -1, error});
  return script;
}

bool CardProduction::printImages(const CardDesign& design, const CardList* list,
                                 const PhotoSource* photos, int row, uint32_t ribbon,
                                 std::vector<std::vector<uint8_t>>* sides,
                                 std::vector<Problem>* problems) {
  FilledCard card;
  // The images are drawn only when the row fills.
  return fillRow(design, list, photos, row, &card, problems) &&
         renderer_->printImages(card, ribbon, sides, problems);
}

RunCreated CardProduction::createRun(const RunRequest& request) {
  RunCreated out;
  if (!request.list) {
    out.error = "a run needs a list";
    return out;
  }
  // createMutex_ makes the key lookup and the creation one step, so two requests with the same key
  // cannot both create a run.
  std::lock_guard<std::mutex> creating(createMutex_);
  if (!request.requestKey.empty()) {
    // A repeated key returns the stored run's counts without checking anything. For counts
    // {skipped: 2, and 5 and 3 in two other states}, rows is 8 and skipped is 2.
    if (std::optional<int64_t> id = store_->runOfRequest(request.requestKey)) {
      const std::map<RowState, int> counts = store_->counts(*id);
      for (const auto& [state, n] : counts) {
        (state == RowState::kSkipped ? out.skipped : out.rows) += n;
      }
      out.ok = out.repeated = true;
      out.id = *id;
      return out;
    }
  }
  out.problems = checkDesign(request.design);
  FilledCard sample;  // the fonts and fixed images must be there
  // Its result is not needed: any missing font or fixed image shows up in out.problems.
  renderer_->fill(request.design, {}, nullptr, -1, nullptr, &sample, &out.problems);
  for (const std::string& column : boundColumns(request.design)) {
    bool have = false;
    for (const std::string& c : request.list->columns) have = have || c == column;
    if (!have) out.problems.push_back({-1, "", -1, "the list has no column \"" + column + "\""});
  }
  if (!out.problems.empty()) {
    out.error = "the design cannot be printed: " + problemsText(out.problems);
    return out;
  }
  // From here on, out.problems holds only the problems of skipped rows; they do not stop the run.
  out.problems.clear();
  const std::string folder = newRunFolder(options_.dataDir);
  std::error_code ec;
  if (!makePrivateFolder(folder, ec) || !makePrivateFolder(folder + "/assets", ec) ||
      !makePrivateFolder(folder + "/photos", ec)) {
    out.error = "cannot make " + folder + ": " + ec.message();
    return out;
  }
  // The run keeps its own copies of the fonts, images and photos it prints,
  // so that it prints the same cards after a restart whatever happens to
  // the files it was made from.
  for (int back = 0; back < 2; ++back) {
    // Text in the "default" font, and images whose source holds '{' (a per-row photo), are not
    // copied here. Each copy is named by the file's last part.
    const std::vector<DesignObject>* objects = sideObjects(request.design, back);
    if (!objects) continue;
    for (const DesignObject& o : *objects) {
      std::string from;
      if (o.kind == ObjectKind::kText && o.font != "default") from = renderer_->fontPath(o.font);
      if (o.kind == ObjectKind::kImage && o.source.find('{') == std::string::npos) {
        from = renderer_->imagePath(o.source);
      }
      if (!from.empty()) copyPrivate(from, folder + "/assets/" + fs::path(from).filename().string());
    }
  }
  std::vector<RowRecord> rows;
  const CardList& list = *request.list;
  for (size_t i = 0; i < list.rows.size(); ++i) {
    const ListRow& listRow = list.rows[i];
    RowRecord r;
    r.index = static_cast<int>(i);
    r.line = listRow.line;
    r.fields = listRow.fields;
    FilledCard card;
    std::vector<Problem> problems;
    if (renderer_->fill(request.design, list.columns, &listRow, r.index, request.photos, &card,
                        &problems)) {
      renderer_->check(card, &problems);
    }
    // Skipped rows are stored too, with their reason, so row indices keep matching the list.
    if (!problems.empty()) {
      r.state = RowState::kSkipped;
      r.message = problemsText(problems);
      out.problems.insert(out.problems.end(), problems.begin(), problems.end());
      ++out.skipped;
      rows.push_back(std::move(r));
      continue;
    }
    // Maps each photo name a row gives to the path of its private copy.
    nlohmann::json photos = nlohmann::json::object();
    for (int back = 0; back < 2; ++back) {
      const std::vector<DesignObject>* objects = sideObjects(request.design, back);
      if (!objects) continue;
      for (size_t k = 0; k < objects->size(); ++k) {
        const DesignObject& o = (*objects)[k];
        // Only images whose source is a template hold a photo chosen per row.
        if (o.kind != ObjectKind::kImage || o.source.find('{') == std::string::npos) continue;
        std::string name, why;
        fillTemplate(o.source, list.columns, listRow.fields, &name, &why);
        // The filled card's copy of the same object holds the photo's host path.
        const std::string& path = (*sideObjects(card.design, back))[k].source;
        // E.g. the second photo of row 4, taken from a .jpg, becomes photos/4-1.jpg.
        const std::string copy = folder + "/photos/" + std::to_string(i) + "-" +
                                 std::to_string(photos.size()) + fs::path(path).extension().string();
        // A name the row uses twice is copied once.
        if (!photos.contains(name)) {
          copyPrivate(path, copy);
          photos[name] = copy;
        }
      }
    }
    r.photos = photos.dump();
    rows.push_back(std::move(r));
    ++out.rows;
  }
  RunRecord run;
  run.name = request.name.empty() ? request.design.name : request.name;
  run.design = designToJson(request.design);
  run.columns = list.columns;
  run.folder = folder;
  // The run is stored ready; printing starts only with startRun.
  run.state = RunState::kReady;
  run.modules = request.modules;
  if (!store_->createRun(&run, rows, request.requestKey)) {
    out.error = "the run cannot be stored: " + store_->lastError();
    // A run that cannot be stored leaves no folder behind.
    fs::remove_all(folder, ec);
    return out;
  }
  out.ok = true;
  out.id = run.id;
  return out;
}

void CardProduction::startDispatcher(const RunRecord& run,
                                     const std::vector<ModuleAddress>& modules) {
  CardDesign design;
  std::string error;
  // A stored design that no longer parses pauses the run with the reason instead of starting it.
  if (!parseDesign(run.design, &design, &error)) {
    store_->setRunState(run.id, RunState::kPaused, "the stored design cannot be read: " + error);
    return;
  }
  const int64_t id = run.id;
  // The callback captures `this`; the destructor stops every dispatcher before the object goes.
  auto dispatcher = std::make_unique<RunDispatcher>(*store_, run.id, std::move(design), run.columns,
                                                    runAssets(run.folder), modules,
                                                    [this, id] { changed(id); });
  dispatcher->start();
  std::lock_guard<std::mutex> lock(mutex_);
  dispatchers_[run.id] = std::move(dispatcher);
}

// Removes the dispatcher under the lock, so the caller stops and joins it outside mutex_.
std::unique_ptr<RunDispatcher> CardProduction::takeDispatcher(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dispatchers_.find(id);
  if (it == dispatchers_.end()) return nullptr;
  std::unique_ptr<RunDispatcher> d = std::move(it->second);
  dispatchers_.erase(it);
  return d;
}

// Finished dispatchers are moved out under the lock. Clearing them here lets a finished run be
// started again, since startRun refuses any id still in the map.
void CardProduction::reap() {
  std::vector<std::unique_ptr<RunDispatcher>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = dispatchers_.begin(); it != dispatchers_.end();) {
      if (it->second->finished()) {
        ended.push_back(std::move(it->second));
        it = dispatchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ended.clear();  // joins outside the lock
}

bool CardProduction::startRun(int64_t id, const std::vector<ModuleAddress>& modules,
                              std::string* error) {
  reap();
  std::optional<RunRecord> run = store_->run(id);
  if (!run) {
    *error = "there is no run " + std::to_string(id);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dispatchers_.count(id)) {
      *error = "the run is running already";
      return false;
    }
  }
  // No modules given means the stored ones, or the list last given for this run in this process
  // when there is one.
  std::vector<ModuleAddress> use = modules.empty() ? run->modules : modules;
  if (use.empty()) {
    *error = "the run has no modules to print on";
    return false;
  }
  // Given modules are stored before anything else, so a restart after open() prints on them.
  if (!modules.empty() && !store_->setModules(id, modules)) {
    *error = store_->lastError();
    return false;
  }
  if (!modules.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    passwords_[id] = modules;
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    if (passwords_.count(id)) use = passwords_[id];
  }
  // With no row waiting, the run is marked complete (or stays cancelled) without starting a
  // dispatcher, and true is returned.
  if (store_->waitingRows(id).empty()) {
    store_->setRunState(id, run->state == RunState::kCancelled ? RunState::kCancelled
                                                               : RunState::kComplete);
    changed(id);
    return true;
  }
  if (!store_->setRunState(id, RunState::kRunning)) {
    *error = store_->lastError();
    return false;
  }
  run->state = RunState::kRunning;
  startDispatcher(*run, use);
  changed(id);
  return true;
}

bool CardProduction::pauseRun(int64_t id, std::string* error) {
  std::optional<RunRecord> run = store_->run(id);
  if (!run) {
    *error = "there is no run " + std::to_string(id);
    return false;
  }
  // Only a running run becomes paused. Any dispatcher is stopped either way, outside mutex_.
  if (run->state == RunState::kRunning) store_->setRunState(id, RunState::kPaused);
  if (auto d = takeDispatcher(id)) d->stop();
  changed(id);
  return true;
}

bool CardProduction::cancelRun(int64_t id, std::string* error) {
  std::optional<RunRecord> run = store_->run(id);
  if (!run) {
    *error = "there is no run " + std::to_string(id);
    return false;
  }
  // The state is set first; then the dispatcher is stopped; then the rows still waiting are
  // cancelled in the store.
  store_->setRunState(id, RunState::kCancelled);
  if (auto d = takeDispatcher(id)) d->stop();
  if (store_->cancelWaiting(id) < 0) {
    *error = store_->lastError();
    return false;
  }
  changed(id);
  return true;
}

int CardProduction::reprint(int64_t id, const std::vector<int>& rows, std::string* error) {
  reap();
  std::optional<RunRecord> run = store_->run(id);
  if (!run) {
    *error = "there is no run " + std::to_string(id);
    return -1;
  }
  // The store reports how many rows now wait, or -1 on failure.
  const int waiting = store_->reprint(id, rows);
  if (waiting < 0) {
    *error = store_->lastError();
    return -1;
  }
  changed(id);
  {
    // A live dispatcher is only woken to pick up the new rows. The lock is released before
    // startRun below, which takes mutex_ itself.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = dispatchers_.find(id);
    if (it != dispatchers_.end()) {
      it->second->wake();
      return waiting;
    }
  }
  // A complete or cancelled run with rows waiting again restarts with its stored modules, and
  // fails if it has none.
  if (waiting > 0 && (run->state == RunState::kComplete || run->state == RunState::kCancelled)) {
    if (!startRun(id, {}, error)) return -1;
  } else if (waiting > 0 && run->state != RunState::kRunning) {
    store_->setRunState(id, run->state);
  }
  return waiting;
}

RunStatus CardProduction::status(int64_t id) {
  reap();
  RunStatus out;
  std::optional<RunRecord> run = store_->run(id);
  // An unknown id gives found == false and nothing else.
  if (!run) return out;
  out.found = true;
  out.id = run->id;
  out.name = run->name;
  out.created = run->created;
  out.state = runStateName(run->state);
  out.message = run->message;
  out.columns = run->columns;
  out.moduleAddresses = run->modules;
  for (const auto& [state, n] : store_->counts(id)) out.counts[rowStateName(state)] = n;
  for (RowRecord& r : store_->rows(id)) {
    out.rows.push_back({r.index, r.line, rowStateName(r.state), r.module, r.message, r.attempts,
                        r.updated, std::move(r.fields)});
  }
  // Live module data comes only from a dispatcher that is still running the run.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dispatchers_.find(id);
  if (it != dispatchers_.end()) out.modules = it->second->modules();
  return out;
}

std::vector<RunStatus> CardProduction::runs() {
  reap();
  std::vector<RunStatus> out;
  // Unlike status, no per-row data is read: only the counts of each run.
  for (const RunRecord& run : store_->runs()) {
    RunStatus s;
    s.found = true;
    s.id = run.id;
    s.name = run.name;
    s.created = run.created;
    s.state = runStateName(run.state);
    s.message = run.message;
    s.columns = run.columns;
    s.moduleAddresses = run.modules;
    for (const auto& [state, n] : store_->counts(run.id)) s.counts[rowStateName(state)] = n;
    out.push_back(std::move(s));
  }
  return out;
}

// Unknown runs give "". The header is the run's columns plus five result columns; e.g. columns
// name,photo give name,photo,state,result,module,attempts,updated. Lines end in CRLF, and every
// field passes spreadsheetField.
std::string CardProduction::exportCsv(int64_t id) {
  std::optional<RunRecord> run = store_->run(id);
  if (!run) return "";
  std::string out;
  auto line = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + spreadsheetField(fields[i]);
    out += "\r\n";
  };
  std::vector<std::string> header = run->columns;
  for (const char* c : {"state", "result", "module", "attempts", "updated"}) header.push_back(c);
  line(header);
  for (const RowRecord& r : store_->rows(id)) {
    std::vector<std::string> fields = r.fields;
    // Fields are padded or cut to the column count, so the five result fields always fall under
    // their own headers.
    fields.resize(run->columns.size());
    fields.push_back(rowStateName(r.state));
    fields.push_back(r.message);
    fields.push_back(r.module);
    fields.push_back(std::to_string(r.attempts));
    fields.push_back(r.updated);
    line(fields);
  }
  return out;
}

}  // namespace tavik::cards
