// Card production from the PC: designs (load, save, check), previews as
// printed, and runs of cards from a list printed across modules, kept on
// disk so that they survive a restart. The API a front end (the tavik-cards
// command, a web page's server) calls; every result is a plain struct.
// Public face of tools/cards.
//
//   CardProduction::open({dataDir, assets}) -> production
//   preview(design, list, photos, row, side, panels) -> PNG bytes, problems
//   createRun(name, design, list, photos, modules) -> run id (rows checked:
//     the ones whose card cannot be made are "skipped" with the reason)
//   startRun(id) / pauseRun(id) / cancelRun(id) / reprint(id, rows)
//   status(id) -> state, counts, rows and modules in words; exportCsv(id)
//
// Runs that were running when the program stopped go on when it opens the
// same data folder again; a row whose card was on its way then is
// "unknown, check the output tray" and is printed again only by reprint.
// Everything written under the data folder is the PC user's alone (files
// 0600, folders 0700, whatever the umask): the lists hold staff names and
// the runs their photos. Any thread may call any method.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "render/CardPreview.h"
#include "tools/cards/CardDesign.h"
#include "tools/cards/CardList.h"
#include "tools/cards/CardRenderer.h"
#include "tools/cards/RunDispatcher.h"
#include "tools/cards/RunStore.h"

namespace tavik::cards {

// The data folder tavik-cards and the dashboard share by default, so that
// a run started from either is seen in both: $XDG_DATA_HOME/tavik-cards,
// else ~/.local/share/tavik-cards.
std::string defaultDataFolder();

struct ProductionOptions {
  std::string dataDir;  // runs.sqlite and the runs' own files
  // Fonts and images designs may name (uploads). The fonts Debian installs
  // (kSystemFontFolder) are added after them.
  AssetFolders assets;
};

// Which card and how to show it.
struct PreviewRequest {
  const CardDesign* design = nullptr;
  const CardList* list = nullptr;        // null: the design alone
  const PhotoSource* photos = nullptr;
  int row = -1;                          // list row (0 = first); -1: the design alone
  bool back = false;
  unsigned panels = prn::kShowAsPrinted;  // prn::kShow* bits
  uint32_t ribbon = kPreviewRibbon;      // the printer's ribbon-type value
};

struct PreviewResult {
  bool ok = false;            // png holds the picture
  std::vector<uint8_t> png;
  int width = 0, height = 0;  // of the picture
  std::vector<Problem> problems;  // also when ok (text that does not fit its box)
  double milliseconds = 0;        // from the request to the PNG bytes
};

struct RunRequest {
  std::string name;
  CardDesign design;
  const CardList* list = nullptr;
  const PhotoSource* photos = nullptr;
  std::vector<ModuleAddress> modules;
  // The key a page sends with the request (a double click sends the same
  // key twice): a second request with a key answers the run the first one
  // made, and makes none. Empty: every request makes a run.
  std::string requestKey = "";
};

struct RunCreated {
  bool ok = false;
  int64_t id = 0;
  std::string error;               // why no run was made
  std::vector<Problem> problems;   // design problems, or the rows that will be skipped
  int rows = 0;                    // rows to print
  int skipped = 0;                 // rows whose card cannot be made
  bool repeated = false;           // the run an earlier request with the key made
};

struct RowStatus {
  int index = 0;  // 0 = first data row
  int line = 0;   // its line in the CSV file
  std::string state;  // rowStateName()
  std::string module;
  std::string message;
  int attempts = 0;
  std::string updated;
  std::vector<std::string> fields;
};

struct RunStatus {
  bool found = false;
  int64_t id = 0;
  std::string name, created, state, message;
  std::vector<std::string> columns;
  std::map<std::string, int> counts;  // rows per state name
  std::vector<RowStatus> rows;        // empty in runs()
  std::vector<ModuleView> modules;    // while the run is running
  std::vector<ModuleAddress> moduleAddresses;  // without passwords
};

class CardProduction {
 public:
  static std::unique_ptr<CardProduction> open(const ProductionOptions& options,
                                              std::string* error);
  ~CardProduction();  // stops the workers; running runs go on at the next open
  CardProduction(const CardProduction&) = delete;
  CardProduction& operator=(const CardProduction&) = delete;

  // --- designs
  static bool loadDesign(const std::string& path, CardDesign* out, std::string* error);
  // Written whole or not at all (a temporary file of the PC user's alone,
  // synced, then renamed).
  static bool saveDesign(const std::string& path, const CardDesign& design, std::string* error);
  // Problems of the design and, with a list, of every row's card (missing
  // columns, photos that do not decode, texts that do not fit their boxes,
  // barcode values the symbology refuses).
  std::vector<Problem> check(const CardDesign& design, const CardList* list,
                             const PhotoSource* photos);
  PreviewResult preview(const PreviewRequest& request);
  // The OCP shell lines of one card (row -1: the design alone).
  std::string ocpScript(const CardDesign& design, const CardList* list, const PhotoSource* photos,
                        int row, bool exitAtEnd, std::vector<Problem>* problems);
  // The print images (front, back) of one card for a ribbon-type value.
  bool printImages(const CardDesign& design, const CardList* list, const PhotoSource* photos,
                   int row, uint32_t ribbon, std::vector<std::vector<uint8_t>>* sides,
                   std::vector<Problem>* problems);

  // --- runs
  RunCreated createRun(const RunRequest& request);
  // Starts or resumes a run; `modules` replaces the stored ones when not
  // empty (and brings the passwords, which are not stored).
  bool startRun(int64_t id, const std::vector<ModuleAddress>& modules, std::string* error);
  // No more cards are handed out; cards on their way finish first.
  bool pauseRun(int64_t id, std::string* error);
  // Stops the run and marks its waiting rows cancelled.
  bool cancelRun(int64_t id, std::string* error);
  // Failed, unknown and cancelled rows (all when `rows` is empty) wait
  // again, and a run that had ended goes on. The number of rows, -1 on error.
  int reprint(int64_t id, const std::vector<int>& rows, std::string* error);
  RunStatus status(int64_t id);
  std::vector<RunStatus> runs();
  // The list with the results: the list's columns, then "state",
  // "result", "module", "attempts" and "updated"; cells a spreadsheet
  // would take for formulas are kept as text (spreadsheetField).
  std::string exportCsv(int64_t id);

  // `listener(run id)` is called, on any thread, whenever a run's rows,
  // state or modules changed (several changes may come as one call or
  // many); null stops the calls. It must not call back into this object.
  void onChange(std::function<void(int64_t)> listener);

  // Rows found "printing" when the data folder was opened (now unknown).
  int rowsInDoubtAtOpen() const { return store_->rowsInDoubtAtOpen(); }

 private:
  CardProduction() = default;
  // Fills the design for a list row (row -1: the design alone).
  bool fillRow(const CardDesign& design, const CardList* list, const PhotoSource* photos, int row,
               FilledCard* card, std::vector<Problem>* problems);
  void startDispatcher(const RunRecord& run, const std::vector<ModuleAddress>& modules);
  std::unique_ptr<RunDispatcher> takeDispatcher(int64_t id);
  // Ends the dispatchers whose run has finished.
  void reap();

  void changed(int64_t id);

  ProductionOptions options_;
  std::mutex listenerMutex_;
  std::function<void(int64_t)> listener_;  // guarded by listenerMutex_; outlives the dispatchers
  std::unique_ptr<CardRenderer> renderer_;
  std::unique_ptr<RunStore> store_;
  // Held while a run is made: a request key is looked up and stored as
  // one step, so that two requests with the same key make one run.
  std::mutex createMutex_;
  std::mutex mutex_;
  std::map<int64_t, std::unique_ptr<RunDispatcher>> dispatchers_;  // guarded by mutex_
  // The modules a run was started with, passwords included (never stored).
  std::map<int64_t, std::vector<ModuleAddress>> passwords_;  // guarded by mutex_
};

}  // namespace tavik::cards
