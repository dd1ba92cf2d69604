/*
 * Keeps card runs and their rows in one SQLite database, with enum states stored as words and
 * columns, fields and modules stored as JSON text. open() tightens the file modes, takes the open
 * and users locks, sets up the write-ahead log and schema, and, only when no other program has the
 * store open, turns rows left "printing" into "unknown". Each public method takes mutex_ and runs
 * its SQL through Statement or update(). Row changes are guarded updates that succeed only while
 * the row is in the expected state, so two callers cannot both move the same row.
 */
#include "tools/cards/RunStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

namespace tavik::cards {

namespace {

using json = nlohmann::json;

// One enum value and the word that stands for it in the database's state columns.
struct Name {
  int value;
  const char* word;
};

// The SQL in this file also writes some of these words literally (for example 'printing' and
// 'waiting'), so a word changed here must change there too.
constexpr Name kRowStates[] = {{int(RowState::kWaiting), "waiting"},
                               {int(RowState::kPrinting), "printing"},
                               {int(RowState::kDone), "done"},
                               {int(RowState::kFailed), "failed"},
                               {int(RowState::kSkipped), "skipped"},
                               {int(RowState::kUnknown), "unknown"},
                               {int(RowState::kCancelled), "cancelled"}};
constexpr Name kRunStates[] = {{int(RunState::kReady), "ready"},
                               {int(RunState::kRunning), "running"},
                               {int(RunState::kPaused), "paused"},
                               {int(RunState::kCancelled), "cancelled"},
                               {int(RunState::kComplete), "complete"}};

// Linear search of the table; a value missing from it gives "?", which is then what gets stored.
template <size_t N>
const char* wordOf(const Name (&table)[N], int value) {
  for (const Name& n : table) {
    if (n.value == value) return n.word;
  }
  return "?";
}

// A word missing from the table gives 0, which casts to the first enumerator, so it reads back as
// kWaiting or kReady.
template <size_t N>
int valueOf(const Name (&table)[N], const std::string& word) {
  for (const Name& n : table) {
    if (word == n.word) return n.value;
  }
  return 0;
}

// One prepared statement, finalized when it goes.
class Statement {
 public:
  // When the SQL cannot be prepared, stmt_ stays null and ok() is false; every caller checks ok()
  // before binding or stepping.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  // sqlite3_finalize on a null statement does nothing, so a failed prepare needs no special case
  // here.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary such as a json dump()
  // that is gone before step().
  Statement& text(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& number(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // Ready to run again with new values.
  void reset() {
    // Both are needed between rows in createRun's loop: reset() rewinds the statement so it can
    // step again, and clear_bindings drops the previous row's values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return sqlite3_step(stmt_); }
  // The length comes from column_bytes, so embedded NUL bytes are kept; a NULL column reads as "".
  std::string columnText(int i) {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  int64_t columnNumber(int i) { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Run on every open, so each table is made only once (IF NOT EXISTS). The primary key of
// run_requests is what rejects a second run with the same request key.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  created TEXT NOT NULL,
  design TEXT NOT NULL,
  columns TEXT NOT NULL,
  folder TEXT NOT NULL,
  state TEXT NOT NULL,
  modules TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS rows (
  run INTEGER NOT NULL REFERENCES runs(id),
  idx INTEGER NOT NULL,
  line INTEGER NOT NULL,
  fields TEXT NOT NULL,
  photo TEXT NOT NULL,
  state TEXT NOT NULL,
  module TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  updated TEXT NOT NULL,
  PRIMARY KEY (run, idx));
CREATE TABLE IF NOT EXISTS run_requests (
  request TEXT PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id));
)sql";

// Spliced into SQL text instead of bound, so each timestamp is taken by SQLite in UTC when the
// statement runs.
constexpr const char* kNow = "strftime('%Y-%m-%d %H:%M:%S','now')";

// The password is never written, and label is written only when it is non-empty.
json modulesJson(const std::vector<ModuleAddress>& modules) {
  json j = json::array();
  for (const ModuleAddress& m : modules) {
    json one{{"host", m.host}, {"port", m.port}, {"tls", m.tls}, {"user", m.user}};
    if (!m.label.empty()) one["label"] = m.label;
    j.push_back(std::move(one));
  }
  return j;
}

// With exceptions off, unparsable text gives a discarded value, which is not an array, so the
// result is empty. Non-object entries are skipped.
std::vector<ModuleAddress> modulesFrom(const std::string& text) {
  std::vector<ModuleAddress> out;
  json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const json& m : j) {
    if (!m.is_object()) continue;
    // A field of another type (a damaged or hand-edited database) reads
    // as missing: json's value() would throw it at the caller.
    auto text = [&m](const char* key) {
      auto it = m.find(key);
      return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    ModuleAddress a;
    a.host = text("host");
    auto port = m.find("port");
    // A port that is not an integer, or lies outside 0..65535, leaves a.port at 0.
    if (port != m.end() && port->is_number_integer() && *port >= 0 && *port <= 65535) a.port = port->get<int>();
    auto tls = m.find("tls");
    a.tls = tls != m.end() && tls->is_boolean() && tls->get<bool>();
    a.user = text("user");
    a.label = text("label");
    out.push_back(a);
  }
  return out;
}

// A non-string element becomes "" instead of being dropped, so positions stay matched with the
// run's columns.
std::vector<std::string> stringsFrom(const std::string& text) {
  std::vector<std::string> out;
  json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const json& v : j) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

}  // namespace

// Unparsable text or a non-object gives an empty map; entries whose value is not a string are left
// out.
std::map<std::string, std::string> photoMap(const std::string& photosJson) {
  std::map<std::string, std::string> out;
  json j = json::parse(photosJson, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

const char* rowStateName(RowState state) { return wordOf(kRowStates, int(state)); }
const char* runStateName(RunState state) { return wordOf(kRunStates, int(state)); }

// For example, host "printer" with port 9100 gives "printer:9100", while port 0 gives just
// "printer".
std::string ModuleAddress::name() const {
  return port > 0 ? host + ":" + std::to_string(port) : host;
}

namespace {

// The database file, and the journal files SQLite keeps beside it, made
// or set to the PC user's alone before SQLite opens them: SQLite makes its
// journals with the database's mode, and a store made by an older program
// under a lax umask is closed now.
bool makePrivate(const std::string& path, std::string* error) {
  // O_NOFOLLOW makes the open fail when path is a symbolic link. fchmod is what narrows a file
  // that already exists, because O_CREAT's 0600 applies only to a new file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    ::chmod((path + journal).c_str(), 0600);  // absent ones are made by SQLite with 0600
  }
  return true;
}

// Opens (0600) and locks a lock file; -1 with the reason when it cannot.
int lockFile(const std::string& path, int operation, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  int r;
  // flock is retried only when a signal interrupts it. Without LOCK_NB it waits until the lock is
  // granted.
  while ((r = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    *error = "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<RunStore> RunStore::open(const std::string& path, std::string* error) {
  if (!makePrivate(path, error)) return nullptr;
  // On every early return the destructor runs on a partly made store. That is fine because
  // usersFd_ starts at -1 and sqlite3_close accepts a null db_.
  std::unique_ptr<RunStore> store(new RunStore());
  // Opening is one program at a time (PATH.lock, held until open returns),
  // so that whether the store is open elsewhere (PATH.users) is known
  // and stays true while this one decides.
  const int openFd = lockFile(path + ".lock", LOCK_EX, error);
  if (openFd < 0) return nullptr;
  // openFd is closed on every return, success included, so PATH.lock is held only while open()
  // runs.
  struct Release {
    int fd;
    ~Release() { ::close(fd); }
  } releaseOpen{openFd};
  // Every open store holds a shared lock on PATH.users until its destructor closes usersFd_.
  store->usersFd_ = lockFile(path + ".users", LOCK_SH, error);
  if (store->usersFd_ < 0) return nullptr;
  // Alone when the shared lock this program holds is the only one.
  store->aloneAtOpen_ = ::flock(store->usersFd_, LOCK_EX | LOCK_NB) == 0;
  // Back to shared, so a program that opens later sees this one as a user.
  if (store->aloneAtOpen_ && ::flock(store->usersFd_, LOCK_SH) != 0) {
    *error = "cannot lock " + path + ".users: " + std::strerror(errno);
    return nullptr;
  }
  if (sqlite3_open_v2(path.c_str(), &store->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " +
             (store->db_ ? sqlite3_errmsg(store->db_) : std::string("out of memory"));
    return nullptr;
  }
  // A write by another program makes this connection wait up to 5000 ms before giving SQLITE_BUSY.
  sqlite3_busy_timeout(store->db_, 5000);
  // A write-ahead log synced at every commit: a committed change survives
  // a crash of the program and of the machine.
  if (!store->exec("PRAGMA journal_mode=WAL") || !store->exec("PRAGMA synchronous=FULL") ||
      !store->exec("PRAGMA foreign_keys=ON") || !store->exec(kSchema)) {
    *error = "cannot set up " + path + ": " + store->error_;
    return nullptr;
  }
  // Not alone: left at 0, because another open program's "printing" rows are cards on their way.
  // Alone: the count of rows changed, for example 3 rows printing at a crash gives 3. Runs stay in
  // their state.
  store->inDoubtAtOpen_ = !store->aloneAtOpen_ ? 0 : store->update(
      (std::string("UPDATE rows SET state='unknown', message=?1, updated=") + kNow +
       " WHERE state='printing'").c_str(),
      {kUnknownResult}, {});
  if (store->inDoubtAtOpen_ < 0) {
    *error = "cannot update " + path + ": " + store->error_;
    return nullptr;
  }
  return store;
}

// Closing usersFd_ releases the shared lock, so the next program to open may find itself alone.
RunStore::~RunStore() {
  sqlite3_close(db_);
  if (usersFd_ >= 0) ::close(usersFd_);
}

// sqlite3_exec runs every statement in the text, which lets kSchema make all three tables in one
// call.
bool RunStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error_ = message ? message : "SQLite error";
    sqlite3_free(message);
    return false;
  }
  return true;
}

// Records the step's name and SQLite's latest message, for example "insert: " followed by that
// message; the result is always false.
bool RunStore::fail(const char* what) {
  error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  return false;
}

// Parameters are numbered texts first, then numbers. setRunState binds {state, message} to ?1 and
// ?2 and {run} to ?3. The caller holds mutex_.
int RunStore::update(const char* sql, const std::vector<std::string>& texts,
                     const std::vector<int64_t>& numbers) {
  Statement s(db_, sql);
  if (!s.ok()) {
    fail("prepare");
    return -1;
  }
  int i = 1;
  for (const std::string& t : texts) s.text(i++, t);
  for (int64_t n : numbers) s.number(i++, n);
  if (s.step() != SQLITE_DONE) {
    fail("update");
    return -1;
  }
  // Callers compare this with 1, so an update whose state guard matched nothing reports false.
  return sqlite3_changes(db_);
}

bool RunStore::createRun(RunRecord* run, const std::vector<RowRecord>& rows,
                         const std::string& requestKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  // IMMEDIATE takes the write lock at once. The run, its rows and its request key then commit
  // together or not at all.
  if (!exec("BEGIN IMMEDIATE")) return false;
  bool ok = false;
  {
    Statement s(db_, (std::string("INSERT INTO runs (name, created, design, columns, folder, "
                                  "state, modules, message) VALUES (?1, ") +
                      kNow + ", ?2, ?3, ?4, ?5, ?6, ?7)").c_str());
    ok = s.ok() && s.text(1, run->name)
                           .text(2, run->design)
                           .text(3, json(run->columns).dump())
                           .text(4, run->folder)
                           .text(5, runStateName(run->state))
                           .text(6, modulesJson(run->modules).dump())
                           .text(7, run->message)
                           .step() == SQLITE_DONE;
  }
  if (ok) {
    // The rowid is that of the runs insert just made, on this connection under mutex_.
    run->id = sqlite3_last_insert_rowid(db_);
    Statement s(db_, (std::string("INSERT INTO rows (run, idx, line, fields, photo, state, "
                                  "message, updated) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ") +
                      kNow + ")").c_str());
    for (const RowRecord& r : rows) {
      // ok() is checked inside the loop, so an empty row list leaves ok true and stores a run with
      // no rows.
      if (!s.ok()) {
        ok = false;
        break;
      }
      ok = s.number(1, run->id)
               .number(2, r.index)
               .number(3, r.line)
               .text(4, json(r.fields).dump())
               .text(5, r.photos)
               .text(6, rowStateName(r.state))
               .text(7, r.message)
               .step() == SQLITE_DONE;
      if (!ok) break;
      // Rewinds the statement and clears its values before the next row is bound.
      s.reset();
    }
  }
  if (ok && !requestKey.empty()) {
    Statement s(db_, "INSERT INTO run_requests (request, run) VALUES (?1, ?2)");
    // A request key that is already stored fails its primary key here, and the whole run is rolled
    // back.
    ok = s.ok() && s.text(1, requestKey).number(2, run->id).step() == SQLITE_DONE;
  }
  if (!ok) {
    fail("insert");
    exec("ROLLBACK");
    return false;
  }
  if (!exec("COMMIT")) return false;
  // created is set by SQLite's clock, so it is read back after the commit. If this read fails,
  // run->created keeps its old value and the call still returns true.
  Statement s(db_, "SELECT created FROM runs WHERE id = ?1");
  if (s.ok() && s.number(1, run->id).step() == SQLITE_ROW) run->created = s.columnText(0);
  return true;
}

std::optional<int64_t> RunStore::runOfRequest(const std::string& requestKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT run FROM run_requests WHERE request = ?1");
  if (!s.ok() || s.text(1, requestKey).step() != SQLITE_ROW) return std::nullopt;
  return s.columnNumber(0);
}

bool RunStore::setRunState(int64_t run, RunState state, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // False when no run has this id.
  return update("UPDATE runs SET state=?1, message=?2 WHERE id=?3", {runStateName(state), message},
                {run}) == 1;
}

bool RunStore::setModules(int64_t run, const std::vector<ModuleAddress>& modules) {
  std::lock_guard<std::mutex> lock(mutex_);
  return update("UPDATE runs SET modules=?1 WHERE id=?2", {modulesJson(modules).dump()}, {run}) == 1;
}

bool RunStore::markPrinting(int64_t run, int row, const std::string& module) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The state='waiting' guard makes taking a row atomic: when two workers try the same row, only
  // one update changes it.
  return update((std::string("UPDATE rows SET state='printing', module=?1, message='', "
                             "attempts=attempts+1, updated=") +
                 kNow + " WHERE run=?2 AND idx=?3 AND state='waiting'").c_str(),
                {module}, {run, row}) == 1;
}

bool RunStore::finishRow(int64_t run, int row, RowState state, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Changes only a row that is still printing, so a row cannot be finished twice.
  return update((std::string("UPDATE rows SET state=?1, message=?2, updated=") + kNow +
                 " WHERE run=?3 AND idx=?4 AND state='printing'").c_str(),
                {rowStateName(state), message}, {run, row}) == 1;
}

bool RunStore::putBack(int64_t run, int row, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // attempts is not undone, so a row put back keeps the count from markPrinting.
  return update((std::string("UPDATE rows SET state='waiting', module='', message=?1, updated=") +
                 kNow + " WHERE run=?2 AND idx=?3 AND state='printing'").c_str(),
                {message}, {run, row}) == 1;
}

bool RunStore::skipRow(int64_t run, int row, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a waiting row can be skipped; a row that has been taken or finished gives false.
  return update((std::string("UPDATE rows SET state='skipped', message=?1, updated=") + kNow +
                 " WHERE run=?2 AND idx=?3 AND state='waiting'").c_str(),
                {message}, {run, row}) == 1;
}

// Rows in any other state are left alone. For rows {2,5}, where only 5 failed, the result is 1.
int RunStore::reprint(int64_t run, const std::vector<int>& rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string sql = std::string("UPDATE rows SET state='waiting', message='', updated=") +
                          kNow + " WHERE run=?1 AND state IN ('failed','unknown','cancelled')";
  // With no indices, a single statement resets every such row of the run and binds only ?1.
  if (rows.empty()) return update(sql.c_str(), {}, {run});
  // Each index gets its own update inside one transaction, so a failure partway leaves no row
  // changed.
  if (!exec("BEGIN IMMEDIATE")) return -1;
  int changed = 0;
  for (int r : rows) {
    const int n = update((sql + " AND idx=?2").c_str(), {}, {run, r});
    if (n < 0) {
      exec("ROLLBACK");
      return -1;
    }
    changed += n;
  }
  return exec("COMMIT") ? changed : -1;
}

// Rows already printing are not touched; they still end through finishRow or putBack.
int RunStore::cancelWaiting(int64_t run) {
  std::lock_guard<std::mutex> lock(mutex_);
  return update((std::string("UPDATE rows SET state='cancelled', updated=") + kNow +
                 " WHERE run=?1 AND state='waiting'").c_str(),
                {}, {run});
}

std::optional<RunRecord> RunStore::run(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT id, name, created, design, columns, folder, state, modules, message "
                   "FROM runs WHERE id = ?1");
  // A prepare failure and a missing run both give nullopt.
  if (!s.ok() || s.number(1, id).step() != SQLITE_ROW) return std::nullopt;
  RunRecord r;
  r.id = s.columnNumber(0);
  r.name = s.columnText(1);
  r.created = s.columnText(2);
  r.design = s.columnText(3);
  r.columns = stringsFrom(s.columnText(4));
  r.folder = s.columnText(5);
  r.state = static_cast<RunState>(valueOf(kRunStates, s.columnText(6)));
  r.modules = modulesFrom(s.columnText(7));
  r.message = s.columnText(8);
  return r;
}

std::vector<RunRecord> RunStore::runs() {
  std::vector<int64_t> ids;
  {
    // The lock is released before run() is called, because run() takes mutex_ itself and
    // std::mutex is not recursive. A run removed in between is simply left out.
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(db_, "SELECT id FROM runs ORDER BY id");
    while (s.ok() && s.step() == SQLITE_ROW) ids.push_back(s.columnNumber(0));
  }
  std::vector<RunRecord> out;
  for (int64_t id : ids) {
    if (auto r = run(id)) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<RowRecord> RunStore::rows(int64_t run) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RowRecord> out;
  Statement s(db_, "SELECT idx, line, fields, photo, state, module, message, attempts, updated "
                   "FROM rows WHERE run = ?1 ORDER BY idx");
  if (!s.ok()) return out;
  s.number(1, run);
  // A step error ends the loop, so the caller gets the rows read up to that point.
  while (s.step() == SQLITE_ROW) {
    RowRecord r;
    r.index = static_cast<int>(s.columnNumber(0));
    r.line = static_cast<int>(s.columnNumber(1));
    r.fields = stringsFrom(s.columnText(2));
    r.photos = s.columnText(3);
    r.state = static_cast<RowState>(valueOf(kRowStates, s.columnText(4)));
    r.module = s.columnText(5);
    r.message = s.columnText(6);
    r.attempts = static_cast<int>(s.columnNumber(7));
    r.updated = s.columnText(8);
    out.push_back(std::move(r));
  }
  return out;
}

std::map<RowState, int> RunStore::counts(int64_t run) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<RowState, int> out;
  Statement s(db_, "SELECT state, count(*) FROM rows WHERE run = ?1 GROUP BY state");
  if (!s.ok()) return out;
  s.number(1, run);
  // States with no rows of the run are absent from the map; a zero count is never reported.
  while (s.step() == SQLITE_ROW) {
    out[static_cast<RowState>(valueOf(kRowStates, s.columnText(0)))] =
        static_cast<int>(s.columnNumber(1));
  }
  return out;
}

std::vector<int> RunStore::waitingRows(int64_t run) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> out;
  // ORDER BY idx gives the list lowest first.
  Statement s(db_, "SELECT idx FROM rows WHERE run = ?1 AND state = 'waiting' ORDER BY idx");
  if (!s.ok()) return out;
  s.number(1, run);
  while (s.step() == SQLITE_ROW) out.push_back(static_cast<int>(s.columnNumber(0)));
  return out;
}

std::string RunStore::lastError() {
  // error_ is written under mutex_ by the other methods, so it is read under the lock too.
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

}  // namespace tavik::cards
