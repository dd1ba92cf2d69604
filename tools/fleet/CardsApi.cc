// The Cards page's routes (CardsApi.h): the work is tools/cards'
// CardProduction; this is its thin web layer, one row per route in
// kRoutes, each handler taking the service, the request and the reply.
// Photo folders are named under the photo root only; uploaded lists are
// kept within bounds and put away when no page uses them; every file is
// the PC user's alone.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <openssl/evp.h>
#include <set>
#include <utility>

#include "tools/fleet/CardsApi.h"

#include "render/CardVocabulary.h"
#include "render/PrintPage.h"
#include "tools/cards/CardProduction.h"
#include "tools/cards/CardRenderer.h"
#include "tools/fleet/FleetApp.h"

namespace tavik::fleet {
namespace {

namespace fs = std::filesystem;
using Reply = HttpServer::Reply;
using namespace tavik::cards;

// A list uploaded for a design: its rows, never changed once read, and
// the photos, which a person may replace at any time.
struct UploadedList {
  std::shared_ptr<const CardList> list;
  std::shared_ptr<const PhotoSource> photos;
  std::string photosFrom;  // what the page shows: the archive's or the folder's name
  std::chrono::steady_clock::time_point used;
};

// What a job works with: references of its own, so that the photos
// replaced (or the list put away) while it runs stay until it is done.
struct ListInUse {
  std::shared_ptr<const CardList> list;
  std::shared_ptr<const PhotoSource> photos;
};

// An uploaded archive's photos: the archive file goes with them.
class UploadedArchive : public PhotoSource {
 public:
  UploadedArchive(std::unique_ptr<PhotoSource> photos, std::string zipPath)
      : photos_(std::move(photos)), zipPath_(std::move(zipPath)) {}
  ~UploadedArchive() override {
    photos_.reset();
    std::error_code ec;
    fs::remove(zipPath_, ec);
  }
  std::string find(const std::string& name, std::string* why) const override {
    return photos_->find(name, why);
  }

 private:
  std::unique_ptr<PhotoSource> photos_;
  std::string zipPath_;
};

// Uploaded lists are kept while pages use them, within these bounds: past
// them, the lists used longest ago that no job holds are put away first.
// A list is a shop's day at most (kMaxListRows); a few of them are what
// the people at one PC work on at once.
constexpr size_t kKeptLists = 8;
constexpr size_t kKeptRows = 2 * kMaxListRows;
// A list no page has used for this long is put away too.
constexpr std::chrono::minutes kListIdle{60};
constexpr int kListSweepMs = 60 * 1000;
// The rows a list's answer shows, and the rows that cannot be used it
// names: the page shows the first rows, and the bad ones to be mended.
constexpr size_t kRowsShown = 5;
// The rows one page of a list's table asks for at most (the page shows 50).
constexpr size_t kMaxRowsPage = 500;
// A design file is a few kilobytes; anything much larger is no design.
constexpr size_t kMaxDesignFile = 1024 * 1024;
constexpr size_t kBadRowsShown = 100;
constexpr size_t kProblemsShown = 1000;
// A request key: what a page makes (a UUID), with room to spare.
constexpr size_t kMaxRequestKey = 64;

// Makes the folder (and its parents) and gives it to the PC user alone.
void makePrivateFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// What the routes share; lives as long as the server's routes.
class CardsService {
 public:
  CardsService(FleetApp& app, std::string dir, std::string photosRoot, std::string examplesDir)
      : app_(app), dir_(std::move(dir)), photosRoot_(std::move(photosRoot)),
        examplesDir_(std::move(examplesDir)), work_(2), control_(1), checks_(1) {}
  ~CardsService() {
    if (production_) production_->onChange(nullptr);
  }

  bool open(std::string* error) {
    makePrivateFolder(dir_);
    for (const char* sub : {"designs", "assets", "lists"}) makePrivateFolder(dir_ + "/" + sub);
    // Lists live in memory only: the photos of the last program's lists
    // are nobody's now.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/lists", ec)) fs::remove_all(e.path(), ec);
    if (photosRoot_.empty()) {
      photosRoot_ = dir_ + "/photos";
      makePrivateFolder(photosRoot_);
    }
    // The runs in the folder itself, as tavik-cards keeps them with
    // --data of the same folder; a folder whose runs an older dashboard
    // kept in runs/ goes on there.
    ProductionOptions o;
    o.dataDir = fs::exists(dir_ + "/runs/runs.sqlite", ec) && !fs::exists(dir_ + "/runs.sqlite", ec)
                    ? dir_ + "/runs"
                    : dir_;
    o.assets = {{dir_ + "/assets"}, {dir_ + "/assets"}};
    production_ = CardProduction::open(o, error);
    if (!production_) return false;
    production_->onChange([this](int64_t id) {
      std::lock_guard<std::mutex> lock(changedMutex_);
      changed_.insert(id);
    });
    return true;
  }

  // The runs that changed since the last call.
  std::set<int64_t> takeChanged() {
    std::lock_guard<std::mutex> lock(changedMutex_);
    return std::exchange(changed_, {});
  }

  FleetApp& app() { return app_; }
  CardProduction& production() { return *production_; }
  WorkQueue& work() { return work_; }
  // Pausing and cancelling wait for the cards on their way: not in work().
  WorkQueue& control() { return control_; }
  // Checking every row of a long list takes seconds: on its own worker,
  // so that previews never wait behind it.
  WorkQueue& checks() { return checks_; }
  const std::string& dir() const { return dir_; }
  // Where the photo folders a page names are: nothing outside it.
  const std::string& photosRoot() const { return photosRoot_; }
  // The example designs (read only; "" when there are none).
  const std::string& examplesDir() const { return examplesDir_; }

  // Keeps an uploaded list; its id. With `photosOf` the list whose
  // photos it takes along (a new list for the same photos keeps them);
  // *photosFrom says what they are ("" for none, as when that list is no
  // longer kept). Lists past the bounds go.
  std::string keepList(std::shared_ptr<const CardList> list, const std::string& photosOf = "",
                       std::string* photosFrom = nullptr) {
    std::vector<UploadedList> gone;
    std::string id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      UploadedList kept{std::move(list), nullptr, "", std::chrono::steady_clock::now()};
      if (auto from = lists_.find(photosOf); !photosOf.empty() && from != lists_.end()) {
        kept.photos = from->second.photos;
        kept.photosFrom = from->second.photosFrom;
      }
      if (photosFrom) *photosFrom = kept.photosFrom;
      id = std::to_string(++lastList_);
      lists_[id] = std::move(kept);
      putAway(id, &gone);
    }
    release(std::move(gone));
    return id;
  }
  // What the page shows of a kept list's photos; false when the list is
  // not kept.
  bool photosFrom(const std::string& id, std::string* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lists_.find(id);
    if (it == lists_.end()) return false;
    *out = it->second.photosFrom;
    return true;
  }
  // The list a request's body names ({"list": id}): none when it names
  // none, false when the list it names is not kept.
  bool listOf(const Json& body, std::optional<ListInUse>* out) {
    out->reset();
    if (!body.is_object() || !body.contains("list") || body["list"].is_null()) return true;
    if (!body["list"].is_string()) return false;
    *out = use(body["list"].get<std::string>());
    return out->has_value();
  }
  // The list and its photos as they are now, for one job.
  std::optional<ListInUse> use(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lists_.find(id);
    if (it == lists_.end()) return std::nullopt;
    it->second.used = std::chrono::steady_clock::now();
    return ListInUse{it->second.list, it->second.photos};
  }
  // Replaces a list's photos; jobs under way keep the ones they took.
  // False when the list is not kept.
  bool setPhotos(const std::string& id, std::shared_ptr<const PhotoSource> photos,
                 const std::string& from) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = lists_.find(id);
      if (it == lists_.end()) return false;
      it->second.photos.swap(photos);
      it->second.photosFrom = from;
      it->second.used = std::chrono::steady_clock::now();
    }
    return true;  // the old photos go here, outside the lock, unless a job holds them
  }
  // Puts away the lists no page has used for kListIdle.
  void sweep() {
    std::vector<UploadedList> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      putAway("", &gone);
    }
    release(std::move(gone));
  }

  // The module's command port as the fleet knows it: address, port, TLS.
  bool moduleAddress(const std::string& id, ModuleAddress* out) {
    for (const Json& v : app_.fleet().views()) {
      if (v.value("id", "") != id) continue;
      out->host = v.value("address", id);
      out->label = app_.fleet().nameOf(id);  // the run keeps the name it had at its start
      const Json& sdk = v["ports"]["sdk"];
      if (sdk.is_object()) {
        out->port = sdk.value("port", 0);
        out->tls = sdk.value("tls", false);
      }
      return true;
    }
    return false;
  }

 private:
  // Moves the lists to put away into *gone: those idle too long, then the
  // ones used longest ago while there are more lists or rows than the
  // bounds. A list a job holds, and `keep`, stay. Called with mutex_ held.
  void putAway(const std::string& keep, std::vector<UploadedList>* gone) {
    const auto now = std::chrono::steady_clock::now();
    size_t rows = 0;
    for (const auto& [id, l] : lists_) rows += l.list->rows.size();
    auto goes = [&](std::map<std::string, UploadedList>::iterator it) {
      rows -= it->second.list->rows.size();
      gone->push_back(std::move(it->second));
      return lists_.erase(it);
    };
    for (auto it = lists_.begin(); it != lists_.end();) {
      const bool idle = now - it->second.used > kListIdle;
      it = idle && it->first != keep && it->second.list.use_count() == 1 ? goes(it) : std::next(it);
    }
    while (lists_.size() > kKeptLists || rows > kKeptRows) {
      auto oldest = lists_.end();
      for (auto it = lists_.begin(); it != lists_.end(); ++it) {
        if (it->first == keep || it->second.list.use_count() > 1) continue;
        if (oldest == lists_.end() || it->second.used < oldest->second.used) oldest = it;
      }
      if (oldest == lists_.end()) break;  // all in use: they go when their jobs are done
      goes(oldest);
    }
  }
  // Frees lists put away (their photos, unpacked files and archives go with
  // the last job that holds them) and gives the memory back to the system.
  static void release(std::vector<UploadedList> gone) {
    if (gone.empty()) return;
    gone.clear();
    malloc_trim(0);
  }

  FleetApp& app_;
  std::string dir_;
  std::string photosRoot_;
  const std::string examplesDir_;
  std::mutex changedMutex_;
  std::set<int64_t> changed_;  // guarded by changedMutex_; outlives production_
  std::unique_ptr<CardProduction> production_;
  WorkQueue work_;
  WorkQueue control_;
  WorkQueue checks_;
  std::mutex mutex_;
  std::map<std::string, UploadedList> lists_;  // guarded by mutex_
  int lastList_ = 0;                           // guarded by mutex_
};

HttpResponse ok(Json body = Json::object()) { return HttpResponse::json(200, std::move(body)); }

// The vocabulary's words as designs and the page write them.
std::string lowerWord(const char* word) {
  std::string out = word;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first kProblemsShown problems: a list of 100,000 rows that all have
// one would otherwise make an answer of tens of megabytes.
Json problemsJson(const std::vector<Problem>& problems) {
  Json out = Json::array();
  for (size_t i = 0; i < problems.size() && i < kProblemsShown; ++i) {
    const Problem& p = problems[i];
    out.push_back({{"row", p.row}, {"side", p.side}, {"object", p.object}, {"message", p.message}});
  }
  return out;
}

// The problems of many rows: the first ones, how many there are, and how
// many rows have any.
Json rowProblemsJson(const std::vector<Problem>& problems) {
  std::set<int> rows;
  for (const Problem& p : problems) {
    if (p.row >= 0) rows.insert(p.row);
  }
  return Json{{"problems", problemsJson(problems)}, {"problemCount", problems.size()},
              {"rowsWithProblems", rows.size()}};
}

// A design's or an asset's name: letters, digits, blanks, '.', '-', '_'.
bool goodName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '-' || c == '_';
  });
}

// Writes a file of the PC user's alone, whole or not at all. `check`,
// when given, reads the written bytes before they take the file's name:
// its answer, when not "", refuses them (in *refused) and nothing is kept.
bool writeFile(const std::string& path, const std::string& bytes,
               const std::function<std::string(const std::string&)>& check = nullptr,
               std::string* refused = nullptr) {
  const std::string temp = path + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0 || (n < 0 && errno == EINTR);
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok && check) *refused = check(temp);
  if (refused && !refused->empty()) ok = false;
  std::error_code ec;
  if (ok) fs::rename(temp, path, ec);
  if (!ok || ec) fs::remove(temp, ec);
  return ok && !ec;
}

// The answer for a request that names a list no longer kept.
HttpResponse listGone() {
  return HttpResponse::error(404, "the list is no longer kept (unused for a while): upload it again");
}

// A list's answer: its columns, the number of rows, the first rows and the
// rows that cannot be used (a bounded number of each: a list of 100,000
// rows is not sent back to the page).
// `from` (0-based) and `count` choose the rows shown.
Json listJson(const std::string& id, const CardList& list, size_t from = 0,
              size_t count = kRowsShown) {
  Json rows = Json::array(), bad = Json::array();
  size_t badRows = 0;
  for (size_t i = 0; i < list.rows.size(); ++i) {
    const ListRow& r = list.rows[i];
    if (i >= from && i - from < count) {
      rows.push_back({{"row", i + 1}, {"line", r.line}, {"fields", r.fields}, {"error", r.error}});
    }
    if (!r.error.empty() && badRows++ < kBadRowsShown) {
      bad.push_back({{"row", i + 1}, {"line", r.line}, {"error", r.error}});
    }
  }
  return Json{{"id", id}, {"columns", list.columns}, {"count", list.rows.size()}, {"rows", rows},
              {"from", from + 1}, {"bad", bad}, {"badRows", badRows}};
}

Json runJson(const RunStatus& s, bool rows) {
  Json j{{"id", s.id}, {"name", s.name}, {"created", s.created}, {"state", s.state},
         {"message", s.message}, {"counts", s.counts}, {"columns", s.columns}};
  // Each module's name when the run started, by the address rows name it.
  Json labels = Json::object();
  for (const ModuleAddress& a : s.moduleAddresses) labels[a.name()] = a.label;
  auto labelOf = [&labels](const std::string& module) {
    return labels.contains(module) ? labels[module] : Json("");
  };
  j["moduleNames"] = labels;
  Json modules = Json::array();
  for (const ModuleView& m : s.modules) {
    modules.push_back({{"module", m.module}, {"label", labelOf(m.module)}, {"state", m.state},
                       {"printed", m.printed}});
  }
  j["modules"] = modules;
  if (rows) {
    Json list = Json::array();
    for (const RowStatus& r : s.rows) {
      list.push_back({{"row", r.index + 1}, {"line", r.line}, {"state", r.state}, {"module", r.module},
                      {"moduleName", labelOf(r.module)},
                      {"message", r.message}, {"attempts", r.attempts}, {"updated", r.updated},
                      {"fields", r.fields}});
    }
    j["rows"] = list;
  }
  return j;
}

// The design in a request body ({"design": {...}}), or a reply.
bool designOf(const Json& body, CardDesign* design, Reply& reply) {
  std::string error;
  if (!body.is_object() || !body.contains("design") ||
      !parseDesign(body["design"].dump(), design, &error)) {
    reply(HttpResponse::json(400, Json{{"error", error.empty() ? "a design is needed" : error}}));
    return false;
  }
  return true;
}

// The preview's panels, named by the card vocabulary's panel words.
unsigned panelsOf(const Json& body) {
  static constexpr struct {
    int panel;
    unsigned shown;
  } kShown[] = {{kPanelColor, prn::kShowColour},
                {kPanelResin, prn::kShowBlack},
                {kPanelFluorescent, prn::kShowFluorescent},
                {kPanelOverlay, prn::kShowOverlay}};
  unsigned panels = 0;
  if (!body.contains("panels") || !body["panels"].is_array()) return prn::kShowAsPrinted;
  for (const Json& p : body["panels"]) {
    int panel = -1;
    if (!p.is_string() || !cardWordValue(CardWordList::kPanel, p.get<std::string>(), &panel)) continue;
    for (const auto& s : kShown) {
      if (s.panel == panel) panels |= s.shown;
    }
  }
  return panels;
}

// The preview's PNG in a JSON answer.
std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// How often the pages hear which runs changed: the changes of a quarter
// of a second go out as one event per run, however many cards moved.
constexpr int kRunEventsMs = 250;

using Service = std::shared_ptr<CardsService>;

// ---------------------------------------------------------------- vocabulary

void vocabulary(const Service&, HttpRequest&, Reply reply) { reply(ok(cardVocabularyJson())); }

// The names of the designs (*.json) in a folder, sorted; none when there
// is no folder.
Json designNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!folder.empty()) {
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().extension() == ".json" && goodName(e.path().stem().string())) {
        names.push_back(e.path().stem().string());
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The saved designs and the examples, and the folders they are in (the
// page says where the saved ones are kept).
void listDesigns(const Service& s, HttpRequest&, Reply reply) {
  reply(ok(Json{{"designs", designNames(s->dir() + "/designs")},
                {"folder", s->dir() + "/designs"},
                {"examples", designNames(s->examplesDir())},
                {"examplesFolder", s->examplesDir()}}));
}

// One design of `folder` by name: a 404 with its name when there is none,
// a 500 with the reason when the file is there but is no design.
void sendDesign(const std::string& folder, const std::string& name, Reply& reply) {
  std::error_code ec;
  const std::string path = folder + "/" + name + ".json";
  if (folder.empty() || !goodName(name) || !fs::is_regular_file(path, ec)) {
    return reply(HttpResponse::error(404, "there is no design \"" + name + "\""));
  }
  CardDesign design;
  std::string error;
  if (!CardProduction::loadDesign(path, &design, &error)) {
    return reply(HttpResponse::error(500, "the design \"" + name + "\" cannot be read: " + error));
  }
  reply(ok(Json{{"name", name}, {"design", Json::parse(designToJson(design))}}));
}

void loadDesign(const Service& s, HttpRequest& req, Reply reply) {
  sendDesign(s->dir() + "/designs", req.params["name"], reply);
}

void loadExample(const Service& s, HttpRequest& req, Reply reply) {
  sendDesign(s->examplesDir(), req.params["name"], reply);
}

// A design file from the person's PC (?name=FILE, the file as the body),
// read as a saved design is read: its design (written as the dashboard
// writes designs) and its problems, or a 400 that says what is wrong with
// it. Nothing is stored: the page saves it when the person says so.
void importDesign(const Service&, HttpRequest& req, Reply reply) {
  const auto named = req.query.find("name");
  std::string file = named == req.query.end() ? "" : named->second;
  if (file.empty() || file.size() > 255 || file.find('/') != std::string::npos) file = "the file";
  if (req.body.empty()) return reply(HttpResponse::error(400, file + " is empty"));
  if (req.body.size() > kMaxDesignFile) {
    return reply(HttpResponse::error(400, file + " is not a card design: a design file is at most " +
                                              std::to_string(kMaxDesignFile / 1024) + " KiB"));
  }
  CardDesign design;
  std::string error;
  if (!parseDesign(req.body, &design, &error)) {
    return reply(HttpResponse::error(400, file + " is not a card design: " + error));
  }
  reply(ok(Json{{"name", design.name}, {"design", Json::parse(designToJson(design))},
                {"problems", problemsJson(checkDesign(design))}}));
}

void saveDesign(const Service& s, HttpRequest& req, Reply reply) {
  const std::string name = req.params["name"];
  if (!goodName(name)) return reply(HttpResponse::error(400, "a design's name is letters, digits, blanks, . - _"));
  CardDesign design;
  if (!designOf(req.jsonBody(), &design, reply)) return;
  std::string error;
  if (!CardProduction::saveDesign(s->dir() + "/designs/" + name + ".json", design, &error)) {
    return reply(HttpResponse::error(500, error));
  }
  reply(ok(Json{{"name", name}, {"problems", problemsJson(checkDesign(design))}}));
}

// ---- fonts and images designs may name
void listAssets(const Service& s, HttpRequest&, Reply reply) {
  Json fonts = Json::array({"default"}), images = Json::array();
  std::error_code ec;
  for (const std::string& folder : {s->dir() + "/assets", std::string(kSystemFontFolder)}) {
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string ext = e.path().extension().string();
      const std::string file = e.path().filename().string();
      if (isFontName(file)) fonts.push_back(file);
      else if (folder != kSystemFontFolder && ext != ".part") images.push_back(file);
    }
  }
  reply(ok(Json{{"fonts", fonts}, {"images", images}, {"photosRoot", s->photosRoot()}}));
}

void storeAsset(const Service& s, HttpRequest& req, Reply reply) {
  const std::string name = req.params["name"];
  if (!goodName(name)) return reply(HttpResponse::error(400, "a file's name is letters, digits, blanks, . - _"));
  if (req.body.empty()) return reply(HttpResponse::error(400, "the file is empty"));
  // Checked on arrival, as the renderer reads it: a design that names a
  // file that does not load fails at every preview and card.
  std::string refused;
  const auto check = [&name](const std::string& path) { return cards::uploadProblem(name, path); };
  if (!writeFile(s->dir() + "/assets/" + name, req.body, check, &refused)) {
    if (!refused.empty()) return reply(HttpResponse::error(400, refused));
    return reply(HttpResponse::error(500, "cannot store " + name));
  }
  reply(ok(Json{{"name", name}, {"bytes", req.body.size()}}));
}

// ---- lists and their photos
// A new list (?photosOf=ID: with the photos of list ID, as when a
// corrected list is loaded for the same photos).
void uploadList(const Service& s, HttpRequest& req, Reply reply) {
  auto body = std::make_shared<std::string>(std::move(req.body));
  const auto of = req.query.find("photosOf");
  const std::string photosOf = of == req.query.end() ? "" : of->second;
  s->work().run([s, body, photosOf, reply] {
    auto list = std::make_shared<CardList>();
    std::string error;
    const bool read = parseCsv(*body, list.get(), &error);
    body->clear();
    body->shrink_to_fit();
    // The upload and the reading took many times the list's own size:
    // given back to the system now, not kept for the next one.
    malloc_trim(0);
    if (!read) return reply(HttpResponse::error(400, error));
    std::string photos;
    const std::string id = s->keepList(list, photosOf, &photos);
    Json answer = listJson(id, *list);
    answer["photos"] = photos;
    reply(ok(answer));
  });
}

// A number in the query (?from=N): `fallback` when not there; false when
// it is not a whole number from `least` to `most`.
bool queryNumber(const HttpRequest& req, const char* key, size_t fallback, size_t least,
                 size_t most, size_t* out) {
  const auto it = req.query.find(key);
  if (it == req.query.end()) {
    *out = fallback;
    return true;
  }
  const std::string& text = it->second;
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *out = std::stoul(text);
  return *out >= least && *out <= most;
}

// A page of a kept list's rows (?from=N, 1 first, and &count=M), with
// what its photos are: what a page shows again after a reload.
void listRows(const Service& s, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  const std::optional<ListInUse> list = s->use(id);
  std::string photos;
  if (!list || !s->photosFrom(id, &photos)) return reply(listGone());
  const size_t last = std::max<size_t>(list->list->rows.size(), 1);
  size_t from = 1, count = kRowsShown;
  if (!queryNumber(req, "from", 1, 1, last, &from)) {
    return reply(HttpResponse::error(400, "from is a row number from 1 to " + std::to_string(last)));
  }
  if (!queryNumber(req, "count", kRowsShown, 1, kMaxRowsPage, &count)) {
    return reply(HttpResponse::error(400, "count is a number of rows from 1 to " +
                                              std::to_string(kMaxRowsPage)));
  }
  Json answer = listJson(id, *list->list, from - 1, count);
  answer["photos"] = photos;
  reply(ok(answer));
}

// The list's photos as a ZIP (?name=FILE: the archive's name, which the
// page shows again after a reload).
void uploadPhotos(const Service& s, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  if (!s->use(id)) return reply(listGone());
  const auto named = req.query.find("name");
  const std::string from = named != req.query.end() && goodName(named->second) ? named->second : "the archive";
  auto body = std::make_shared<std::string>(std::move(req.body));
  s->work().run([s, body, id, from, reply] {
    // Each archive a file of its own: jobs may still read the last one.
    static std::atomic<unsigned> serial{0};
    const std::string path = s->dir() + "/lists/" + id + "-" + std::to_string(++serial) + ".zip";
    const size_t bytes = body->size();
    std::string error;
    const bool stored = writeFile(path, *body);
    body->clear();
    body->shrink_to_fit();
    if (!stored) return reply(HttpResponse::error(500, "cannot store the photos"));
    auto archive = openPhotoArchive(path, s->dir() + "/lists", &error);
    if (!archive) {
      std::error_code ec;
      fs::remove(path, ec);
      return reply(HttpResponse::error(400, error));
    }
    if (!s->setPhotos(id, std::make_shared<UploadedArchive>(std::move(archive), path), from)) {
      return reply(listGone());
    }
    reply(ok(Json{{"id", id}, {"bytes", bytes}}));
  });
}

// Photos the rows name as files on this PC, in a folder under the photo
// root the dashboard was started with (relative names only).
void usePhotoFolder(const Service& s, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  const Json body = req.jsonBody();
  const std::string name = body.is_object() && body.contains("folder") && body["folder"].is_string()
                               ? body["folder"].get<std::string>() : "";
  std::string error;
  const std::string folder = photoFolderUnder(s->photosRoot(), name, &error);
  if (folder.empty()) return reply(HttpResponse::error(400, error));
  if (!s->setPhotos(id, openPhotoFolder(folder, false), name)) return reply(listGone());
  reply(ok(Json{{"id", id}, {"folder", name}}));
}

// ---- preview and checks

// The design a request carries and the list it names (none when it names
// none): false once the reply said what is wrong with them.
bool designAndList(const Service& s, const Json& body, CardDesign* design,
                   std::optional<ListInUse>* list, Reply& reply) {
  if (!designOf(body, design, reply)) return false;
  if (s->listOf(body, list)) return true;
  reply(listGone());
  return false;
}

void preview(const Service& s, HttpRequest& req, Reply reply) {
  auto body = std::make_shared<Json>(req.jsonBody());
  s->work().run([s, body, reply]() mutable {
    CardDesign design;
    std::optional<ListInUse> list;
    if (!designAndList(s, *body, &design, &list, reply)) return;
    PreviewRequest q;
    q.design = &design;
    q.list = list ? list->list.get() : nullptr;
    q.photos = list ? list->photos.get() : nullptr;
    q.row = list ? body->value("row", 1) - 1 : -1;
    q.back = body->value("side", "front") == "back";
    q.panels = panelsOf(*body);
    q.ribbon = body->value("ribbon", kPreviewRibbon);
    PreviewResult r = s->production().preview(q);
    reply(ok(Json{{"ok", r.ok}, {"png", base64(r.png)}, {"width", r.width}, {"height", r.height},
                  {"problems", problemsJson(r.problems)}, {"milliseconds", r.milliseconds}}));
  });
}

void check(const Service& s, HttpRequest& req, Reply reply) {
  auto body = std::make_shared<Json>(req.jsonBody());
  s->checks().run([s, body, reply]() mutable {
    CardDesign design;
    std::optional<ListInUse> list;
    if (!designAndList(s, *body, &design, &list, reply)) return;
    auto problems = s->production().check(design, list ? list->list.get() : nullptr,
                                          list ? list->photos.get() : nullptr);
    reply(ok(rowProblemsJson(problems)));
  });
}

// ---- runs
void listRuns(const Service& s, HttpRequest&, Reply reply) {
  s->work().run([s, reply] {
    Json runs = Json::array();
    for (const RunStatus& r : s->production().runs()) runs.push_back(runJson(r, false));
    reply(ok(Json{{"runs", runs}}));
  });
}

void createRun(const Service& s, HttpRequest& req, Reply reply) {
  auto body = std::make_shared<Json>(req.jsonBody());
  s->work().run([s, body, reply]() mutable {
    CardDesign design;
    std::optional<ListInUse> list;
    if (!designAndList(s, *body, &design, &list, reply)) return;
    if (!list) return reply(HttpResponse::error(400, "a run needs a list"));
    const Json& key = body->contains("request") ? (*body)["request"] : Json();
    if (!key.is_null() && (!key.is_string() || key.get<std::string>().size() > kMaxRequestKey)) {
      return reply(HttpResponse::error(400, "a request key is a text of at most " +
                                                std::to_string(kMaxRequestKey) + " characters"));
    }
    std::vector<ModuleAddress> modules;
    if (body->contains("modules") && (*body)["modules"].is_array()) {
      for (const Json& m : (*body)["modules"]) {
        ModuleAddress a;
        if (m.is_string() && s->moduleAddress(m, &a)) modules.push_back(a);
      }
    }
    if (modules.empty()) return reply(HttpResponse::error(400, "choose the modules to print on"));
    RunRequest r{body->value("name", design.name), design, list->list.get(), list->photos.get(),
                 modules, key.is_string() ? key.get<std::string>() : ""};
    RunCreated created = s->production().createRun(r);
    if (!created.ok) {
      return reply(HttpResponse::json(409, Json{{"error", created.error},
                                                {"problems", problemsJson(created.problems)}}));
    }
    std::string error;
    bool start = body->value("start", true);
    // A repeated request answers the run its first made. A run that the
    // first could not start is still ready: it is started now, so that a
    // retry never answers a run that never began. A start that loses to
    // the same request's twin on the other worker finds the run running.
    if (created.repeated && start) start = s->production().status(created.id).state == "ready";
    if (start && !s->production().startRun(created.id, {}, &error) &&
        s->production().status(created.id).state != "running") {
      return reply(HttpResponse::error(500, error));
    }
    reply(ok(Json{{"id", created.id}, {"rows", created.rows}, {"skipped", created.skipped},
                  {"repeated", created.repeated}, {"problems", problemsJson(created.problems)}}));
  });
}

void runDetail(const Service& s, HttpRequest& req, Reply reply) {
  const int64_t id = std::atoll(req.params["id"].c_str());
  s->work().run([s, id, reply] {
    RunStatus r = s->production().status(id);
    if (!r.found) return reply(HttpResponse::error(404, "there is no such run"));
    reply(ok(runJson(r, true)));
  });
}

void exportRun(const Service& s, HttpRequest& req, Reply reply) {
  const int64_t id = std::atoll(req.params["id"].c_str());
  s->work().run([s, id, reply] {
    const std::string csv = s->production().exportCsv(id);
    if (csv.empty()) return reply(HttpResponse::error(404, "there is no such run"));
    HttpResponse r;
    r.contentType = "text/csv; charset=utf-8";
    r.body = csv;
    r.headers.push_back({"Content-Disposition", "attachment; filename=\"run-" + std::to_string(id) + ".csv\""});
    reply(r);
  });
}

void runAction(const Service& s, HttpRequest& req, Reply reply) {
  const int64_t id = std::atoll(req.params["id"].c_str());
  const std::string action = req.params["action"];
  auto body = std::make_shared<Json>(req.jsonBody());
  s->control().run([s, id, action, body, reply] {
    std::string error;
    bool done = false;
    if (action == "pause") done = s->production().pauseRun(id, &error);
    else if (action == "resume") done = s->production().startRun(id, {}, &error);
    else if (action == "cancel") done = s->production().cancelRun(id, &error);
    else if (action == "reprint") {
      std::vector<int> rows;
      if (body->contains("rows") && (*body)["rows"].is_array()) {
        for (const Json& r : (*body)["rows"]) {
          if (r.is_number_integer()) rows.push_back(r.get<int>() - 1);
        }
      }
      done = s->production().reprint(id, rows, &error) >= 0;
    } else {
      return reply(HttpResponse::error(404, "unknown action " + action));
    }
    if (!done) return reply(HttpResponse::error(409, error));
    reply(ok(runJson(s->production().status(id), false)));
  });
}

// ---------------------------------------------------------------- routes

struct CardsRoute {
  const char* method;
  const char* path;
  void (*handle)(const Service& s, HttpRequest& req, Reply reply);
};

constexpr CardsRoute kRoutes[] = {
    {"GET", "/api/cards/vocabulary", vocabulary},
    {"GET", "/api/cards/designs", listDesigns},
    {"GET", "/api/cards/designs/:name", loadDesign},
    {"GET", "/api/cards/examples/:name", loadExample},
    {"POST", "/api/cards/import", importDesign},
    {"POST", "/api/cards/designs/:name", saveDesign},
    {"GET", "/api/cards/assets", listAssets},
    {"POST", "/api/cards/assets/:name", storeAsset},
    {"POST", "/api/cards/lists", uploadList},
    {"GET", "/api/cards/lists/:id", listRows},
    {"POST", "/api/cards/lists/:id/photos", uploadPhotos},
    {"POST", "/api/cards/lists/:id/folder", usePhotoFolder},
    {"POST", "/api/cards/preview", preview},
    {"POST", "/api/cards/check", check},
    {"GET", "/api/cards/runs", listRuns},
    {"POST", "/api/cards/runs", createRun},
    {"GET", "/api/cards/runs/:id", runDetail},
    {"GET", "/api/cards/runs/:id/export", exportRun},
    {"POST", "/api/cards/runs/:id/:action", runAction},
};

void addRoutes(const Service& s) {
  HttpServer& server = s->app().server();
  // The live run views: "cards-run" {"id": N} on the page's event stream
  // when run N changed (a row, its state, a module's state in words); the
  // page then reads the run. Small events, so a page that falls behind
  // stays far below the stream's bound.
  server.every(kRunEventsMs, [s] {
    for (int64_t id : s->takeChanged()) {
      s->app().server().broadcast("cards-run", Json{{"id", id}}.dump());
    }
  });
  server.every(kListSweepMs, [s] { s->work().run([s] { s->sweep(); }); });
  for (const CardsRoute& r : kRoutes) {
    server.route(r.method, r.path, [s, handle = r.handle](HttpRequest& req, Reply reply) {
      handle(s, req, std::move(reply));
    });
  }
}

}  // namespace

Json cardVocabularyJson() {
  Json out = Json::object();
  for (const CardWordListInfo& info : cardWordLists()) {
    const CardWords words = cardWords(info.list);
    Json list = Json::array();
    for (size_t i = 0; i < words.size(); ++i) {
      if (isCardWordAlias(words, i)) continue;
      Json aliases = Json::array();
      for (size_t j = i + 1; j < words.size(); ++j) {
        if (words[j].value == words[i].value) aliases.push_back(lowerWord(words[j].word));
      }
      Json entry{{"word", lowerWord(words[i].word)}, {"value", words[i].value}, {"aliases", aliases}};
      // The overlay is a panel of the page but never drawn on.
      if (info.list == CardWordList::kPanel) entry["drawable"] = words[i].value != kPanelOverlay;
      list.push_back(std::move(entry));
    }
    out[info.name] = std::move(list);
  }
  Json kinds = Json::array();
  for (ObjectKind k : {ObjectKind::kText, ObjectKind::kRectangle, ObjectKind::kEllipse,
                       ObjectKind::kLine, ObjectKind::kImage, ObjectKind::kBarcode}) {
    kinds.push_back(kindName(k));
  }
  out["kind"] = std::move(kinds);
  return out;
}

void addCardsRoutes(FleetApp& app) {
  auto service = std::make_shared<CardsService>(app, app.options().cardsDir, app.options().photosRoot,
                                                app.options().examplesDir);
  std::string error;
  if (!service->open(&error)) {
    std::fprintf(stderr, "tavik-fleet: card production is off: %s\n", error.c_str());
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(service->photosRoot(), ec)) {
    std::fprintf(stderr, "tavik-fleet: the photo root %s is not a folder: lists take photos from archives only\n",
                 service->photosRoot().c_str());
  }
  addRoutes(service);
}

}  // namespace tavik::fleet
