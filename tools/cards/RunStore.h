// The runs of cards kept on disk (SQLite): each run's design, list rows,
// modules and state, and per row its state, the module that printed it,
// the result in words and the number of attempts. Every change is a
// transaction that is on disk before the call returns, so that after a
// crash or a restart no row is printed twice or lost: a row is marked
// "printing" before its card goes to a module, and a row still "printing"
// when the store is opened again is marked "unknown, check the output
// tray", never sent again by itself. Public face of tools/cards.
//
// The database and its journal are the PC user's own (mode 0600, whatever
// the umask), as are the runs' folders their caller makes.
//
// One connection, guarded by a mutex: any thread may call any method.
// Methods return false (or an empty result) when the database fails, with
// the reason in lastError().
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavik::cards {

enum class RowState { kWaiting, kPrinting, kDone, kFailed, kSkipped, kUnknown, kCancelled };
enum class RunState { kReady, kRunning, kPaused, kCancelled, kComplete };

// The photo map of a row (RowRecord::photos) read back.
std::map<std::string, std::string> photoMap(const std::string& photosJson);

// "waiting", "printing", "done", "failed", "skipped", "unknown", "cancelled".
const char* rowStateName(RowState state);
// "ready", "running", "paused", "cancelled", "complete".
const char* runStateName(RunState state);

// The result of a row whose card went to a module when the program
// stopped, before the module answered.
inline constexpr const char* kUnknownResult = "unknown, check the output tray";

// A module a run prints on. The password (for modules that ask for an
// account at open) is never stored.
struct ModuleAddress {
  std::string host;
  int port = 0;  // the command port; 0: ask the module by discovery
  bool tls = false;
  std::string user;
  std::string password;
  // The name a person gave the module on this PC (tools/client/
  // ModuleNames.h), as it was when the run was made or started: "" when it
  // had none. Kept beside the address so that the run's lists say which
  // printer it was even after the module was renamed or moved.
  std::string label{};  // {}: a brace list that ends at the password leaves it empty
  // "host" or "host:port", as rows name the module.
  std::string name() const;
};

struct RowRecord {
  int index = 0;  // 0 = the list's first data row
  int line = 0;   // its line in the CSV file
  std::vector<std::string> fields;
  // The run's copies of the row's photos: a JSON object from the name the
  // row gives a photo to the copy's path ("{}" for none).
  std::string photos = "{}";
  RowState state = RowState::kWaiting;
  std::string module;
  std::string message;
  int attempts = 0;
  std::string updated;  // UTC, "2026-01-31 12:00:00"
};

struct RunRecord {
  int64_t id = 0;
  std::string name;
  std::string created;
  std::string design;  // the design file's text, as it was when the run was made
  std::vector<std::string> columns;
  std::string folder;  // the run's own copies of fonts, images and photos
  RunState state = RunState::kReady;
  std::vector<ModuleAddress> modules;
  std::string message;
};

class RunStore {
 public:
  // Opens (creating when needed) the database. Rows left "printing" by the
  // last program that had it open become "unknown, check the output tray"
  // and runs left "running" stay running, so that they go on.
  //
  // Several programs may keep one store open at once (the dashboard and
  // tavik-cards share the data folder): SQLite's write-ahead log keeps it
  // whole, and a lock beside it (PATH.users, shared while open) says
  // whether another program has it open. Only a program that opens it
  // alone takes rows "printing" for left over: while another has it open,
  // they are that program's cards on their way.
  static std::unique_ptr<RunStore> open(const std::string& path, std::string* error);
  ~RunStore();
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;

  // Rows found "printing" at open and marked unknown.
  int rowsInDoubtAtOpen() const { return inDoubtAtOpen_; }
  // No other program had the store open when this one opened it: what
  // was left "running" is this program's to go on with.
  bool aloneAtOpen() const { return aloneAtOpen_; }

  // Stores a new run with its rows; run->id and run->created are set. A
  // non-empty `requestKey` (the key a page sends with the request that
  // makes a run) is stored with it, in the same transaction: false when a
  // run already has that key.
  bool createRun(RunRecord* run, const std::vector<RowRecord>& rows,
                 const std::string& requestKey = "");
  // The run made by the request with this key, if any.
  std::optional<int64_t> runOfRequest(const std::string& requestKey);
  bool setRunState(int64_t run, RunState state, const std::string& message = "");
  bool setModules(int64_t run, const std::vector<ModuleAddress>& modules);

  // waiting -> printing on `module` (attempts + 1). False when the row is
  // no longer waiting (cancelled, or taken meanwhile).
  bool markPrinting(int64_t run, int row, const std::string& module);
  // printing -> done / failed / unknown with the result in words.
  bool finishRow(int64_t run, int row, RowState state, const std::string& message);
  // printing -> waiting: the module took no card, so the row goes on to
  // another module.
  bool putBack(int64_t run, int row, const std::string& message);
  // waiting -> skipped: the row's card cannot be made (reason in words).
  bool skipRow(int64_t run, int row, const std::string& message);
  // failed / unknown / cancelled -> waiting (all such rows when `rows` is
  // empty). Returns the rows changed, -1 on failure.
  int reprint(int64_t run, const std::vector<int>& rows);
  // waiting -> cancelled; returns the rows changed, -1 on failure.
  int cancelWaiting(int64_t run);

  std::optional<RunRecord> run(int64_t run);
  std::vector<RunRecord> runs();
  std::vector<RowRecord> rows(int64_t run);
  // Rows per state.
  std::map<RowState, int> counts(int64_t run);
  // The waiting rows' indices, lowest first.
  std::vector<int> waitingRows(int64_t run);

  std::string lastError();

 private:
  RunStore() = default;
  bool exec(const char* sql);
  bool fail(const char* what);
  // Runs an UPDATE of one statement; the number of rows changed, -1 on error.
  int update(const char* sql, const std::vector<std::string>& texts,
             const std::vector<int64_t>& numbers);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;  // guarded by mutex_
  std::string error_;      // guarded by mutex_
  int inDoubtAtOpen_ = 0;
  bool aloneAtOpen_ = false;
  int usersFd_ = -1;  // PATH.users, held shared while open
};

}  // namespace tavik::cards
