// The card production routes: designs saved and loaded by name, fonts and
// images for them, lists (CSV) with their photos (ZIP), the preview as the
// printer will print it, the checks, and runs printed across the fleet's
// modules. The work is tools/cards' CardProduction; this is its thin web
// layer. Rendering and everything that touches the disk runs on the
// group's own workers, never on the server's loop.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <utility>

#include "tools/cards/CardProduction.h"
#include "tools/fleet/FleetApp.h"

namespace tavik::fleet {
namespace {

namespace fs = std::filesystem;
using Reply = HttpServer::Reply;
using namespace tavik::cards;

// A list uploaded for a design: the rows, and the photos once they came.
struct UploadedList {
  CardList list;
  std::unique_ptr<PhotoSource> photos;
};

// What the routes share; lives as long as the server's routes.
class CardsService {
 public:
  CardsService(FleetApp& app, std::string dir)
      : app_(app), dir_(std::move(dir)), work_(2), control_(1), checks_(1) {}
  ~CardsService() {
    if (production_) production_->onChange(nullptr);
  }

  bool open(std::string* error) {
    std::error_code ec;
    for (const char* sub : {"designs", "assets", "lists"}) fs::create_directories(dir_ + "/" + sub, ec);
    ProductionOptions o;
    o.dataDir = dir_ + "/runs";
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

  // Keeps an uploaded list; its id.
  std::string keepList(UploadedList list) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = std::to_string(++lastList_);
    lists_[id] = std::make_shared<UploadedList>(std::move(list));
    return id;
  }
  // The list a request's body names ({"list": id}), or null.
  std::shared_ptr<UploadedList> listOf(const Json& body) {
    return body.is_object() && body.contains("list") && body["list"].is_string()
               ? list(body["list"].get<std::string>()) : nullptr;
  }
  std::shared_ptr<UploadedList> list(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lists_.find(id);
    return it == lists_.end() ? nullptr : it->second;
  }

  // The module's command port as the fleet knows it: address, port, TLS.
  bool moduleAddress(const std::string& id, ModuleAddress* out) {
    for (const Json& v : app_.fleet().views()) {
      if (v.value("id", "") != id) continue;
      out->host = v.value("address", id);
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
  FleetApp& app_;
  std::string dir_;
  std::mutex changedMutex_;
  std::set<int64_t> changed_;  // guarded by changedMutex_; outlives production_
  std::unique_ptr<CardProduction> production_;
  WorkQueue work_;
  WorkQueue control_;
  WorkQueue checks_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UploadedList>> lists_;  // guarded by mutex_
  int lastList_ = 0;                                             // guarded by mutex_
};

HttpResponse ok(Json body = Json::object()) { return HttpResponse::json(200, std::move(body)); }

Json problemsJson(const std::vector<Problem>& problems) {
  Json out = Json::array();
  for (const Problem& p : problems) {
    out.push_back({{"row", p.row}, {"side", p.side}, {"object", p.object}, {"message", p.message}});
  }
  return out;
}

// A design's or an asset's name: letters, digits, blanks, '.', '-', '_'.
bool goodName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '-' || c == '_';
  });
}

bool writeFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

Json runJson(const RunStatus& s, bool rows) {
  Json j{{"id", s.id}, {"name", s.name}, {"created", s.created}, {"state", s.state},
         {"message", s.message}, {"counts", s.counts}, {"columns", s.columns}};
  Json modules = Json::array();
  for (const ModuleView& m : s.modules) {
    modules.push_back({{"module", m.module}, {"state", m.state}, {"printed", m.printed}});
  }
  j["modules"] = modules;
  if (rows) {
    Json list = Json::array();
    for (const RowStatus& r : s.rows) {
      list.push_back({{"row", r.index + 1}, {"line", r.line}, {"state", r.state}, {"module", r.module},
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

unsigned panelsOf(const Json& body) {
  unsigned panels = 0;
  if (!body.contains("panels") || !body["panels"].is_array()) return sim::kShowAsPrinted;
  for (const Json& p : body["panels"]) {
    const std::string w = p.is_string() ? p.get<std::string>() : "";
    if (w == "color") panels |= sim::kShowColour;
    if (w == "resin") panels |= sim::kShowBlack;
    if (w == "fluorescent") panels |= sim::kShowFluorescent;
    if (w == "overlay") panels |= sim::kShowOverlay;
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

void addRoutes(const std::shared_ptr<CardsService>& s) {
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

  // ---- designs
  server.route("GET", "/api/cards/designs", [s](HttpRequest&, Reply reply) {
    Json names = Json::array();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s->dir() + "/designs", ec)) {
      if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    reply(ok(Json{{"designs", names}}));
  });
  server.route("GET", "/api/cards/designs/:name", [s](HttpRequest& req, Reply reply) {
    const std::string name = req.params["name"];
    CardDesign design;
    std::string error;
    if (!goodName(name) ||
        !CardProduction::loadDesign(s->dir() + "/designs/" + name + ".json", &design, &error)) {
      return reply(HttpResponse::error(404, "there is no design \"" + name + "\""));
    }
    reply(ok(Json{{"name", name}, {"design", Json::parse(designToJson(design))}}));
  });
  server.route("POST", "/api/cards/designs/:name", [s](HttpRequest& req, Reply reply) {
    const std::string name = req.params["name"];
    if (!goodName(name)) return reply(HttpResponse::error(400, "a design's name is letters, digits, blanks, . - _"));
    CardDesign design;
    if (!designOf(req.jsonBody(), &design, reply)) return;
    std::string error;
    if (!CardProduction::saveDesign(s->dir() + "/designs/" + name + ".json", design, &error)) {
      return reply(HttpResponse::error(500, error));
    }
    reply(ok(Json{{"name", name}, {"problems", problemsJson(checkDesign(design))}}));
  });

  // ---- fonts and images designs may name
  server.route("GET", "/api/cards/assets", [s](HttpRequest&, Reply reply) {
    Json fonts = Json::array({"default"}), images = Json::array();
    std::error_code ec;
    for (const std::string& folder : {s->dir() + "/assets", std::string(kSystemFontFolder)}) {
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string ext = e.path().extension().string();
        const std::string file = e.path().filename().string();
        if (ext == ".ttf" || ext == ".otf" || ext == ".TTF" || ext == ".OTF") fonts.push_back(file);
        else if (folder != kSystemFontFolder && ext != ".part") images.push_back(file);
      }
    }
    reply(ok(Json{{"fonts", fonts}, {"images", images}}));
  });
  server.route("POST", "/api/cards/assets/:name", [s](HttpRequest& req, Reply reply) {
    const std::string name = req.params["name"];
    if (!goodName(name)) return reply(HttpResponse::error(400, "a file's name is letters, digits, blanks, . - _"));
    if (req.body.empty()) return reply(HttpResponse::error(400, "the file is empty"));
    if (!writeFile(s->dir() + "/assets/" + name, req.body)) {
      return reply(HttpResponse::error(500, "cannot store " + name));
    }
    reply(ok(Json{{"name", name}, {"bytes", req.body.size()}}));
  });

  // ---- lists and their photos
  server.route("POST", "/api/cards/lists", [s](HttpRequest& req, Reply reply) {
    UploadedList uploaded;
    std::string error;
    if (!parseCsv(req.body, &uploaded.list, &error)) return reply(HttpResponse::error(400, error));
    Json rows = Json::array();
    for (size_t i = 0; i < uploaded.list.rows.size(); ++i) {
      const ListRow& r = uploaded.list.rows[i];
      rows.push_back({{"row", i + 1}, {"line", r.line}, {"fields", r.fields}, {"error", r.error}});
    }
    const Json columns = uploaded.list.columns;
    const std::string id = s->keepList(std::move(uploaded));
    reply(ok(Json{{"id", id}, {"columns", columns}, {"rows", rows}}));
  });
  server.route("POST", "/api/cards/lists/:id/photos", [s](HttpRequest& req, Reply reply) {
    auto list = s->list(req.params["id"]);
    if (!list) return reply(HttpResponse::error(404, "there is no such list"));
    auto body = std::make_shared<std::string>(std::move(req.body));
    const std::string id = req.params["id"];
    s->work().run([s, list, body, id, reply] {
      const std::string path = s->dir() + "/lists/" + id + ".zip";
      std::string error;
      if (!writeFile(path, *body)) return reply(HttpResponse::error(500, "cannot store the photos"));
      auto photos = openPhotoArchive(path, s->dir() + "/lists", &error);
      if (!photos) return reply(HttpResponse::error(400, error));
      list->photos = std::move(photos);
      reply(ok(Json{{"id", id}, {"bytes", body->size()}}));
    });
  });

  // Photos the rows name as files on this PC: relative to a folder, or
  // absolute paths.
  server.route("POST", "/api/cards/lists/:id/folder", [s](HttpRequest& req, Reply reply) {
    auto list = s->list(req.params["id"]);
    if (!list) return reply(HttpResponse::error(404, "there is no such list"));
    const Json body = req.jsonBody();
    const std::string folder = body.is_object() ? body.value("folder", "") : "";
    std::error_code ec;
    if (folder.empty() || folder[0] != '/' || !fs::is_directory(folder, ec)) {
      return reply(HttpResponse::error(400, "\"" + folder + "\" is not a folder on this PC (a full path is needed)"));
    }
    list->photos = openPhotoFolder(folder, true);
    reply(ok(Json{{"id", req.params["id"]}, {"folder", folder}}));
  });

  // ---- preview and checks
  server.route("POST", "/api/cards/preview", [s](HttpRequest& req, Reply reply) {
    auto body = std::make_shared<Json>(req.jsonBody());
    s->work().run([s, body, reply]() mutable {
      CardDesign design;
      if (!designOf(*body, &design, reply)) return;
      std::shared_ptr<UploadedList> list = s->listOf(*body);
      PreviewRequest q;
      q.design = &design;
      q.list = list ? &list->list : nullptr;
      q.photos = list ? list->photos.get() : nullptr;
      q.row = list ? body->value("row", 1) - 1 : -1;
      q.back = body->value("side", "front") == "back";
      q.panels = panelsOf(*body);
      q.ribbon = body->value("ribbon", kPreviewRibbon);
      PreviewResult r = s->production().preview(q);
      reply(ok(Json{{"ok", r.ok}, {"png", base64(r.png)}, {"width", r.width}, {"height", r.height},
                    {"problems", problemsJson(r.problems)}, {"milliseconds", r.milliseconds}}));
    });
  });
  server.route("POST", "/api/cards/check", [s](HttpRequest& req, Reply reply) {
    auto body = std::make_shared<Json>(req.jsonBody());
    s->checks().run([s, body, reply]() mutable {
      CardDesign design;
      if (!designOf(*body, &design, reply)) return;
      std::shared_ptr<UploadedList> list = s->listOf(*body);
      auto problems = s->production().check(design, list ? &list->list : nullptr,
                                            list ? list->photos.get() : nullptr);
      reply(ok(Json{{"problems", problemsJson(problems)}}));
    });
  });

  // ---- runs
  server.route("GET", "/api/cards/runs", [s](HttpRequest&, Reply reply) {
    s->work().run([s, reply] {
      Json runs = Json::array();
      for (const RunStatus& r : s->production().runs()) runs.push_back(runJson(r, false));
      reply(ok(Json{{"runs", runs}}));
    });
  });
  server.route("POST", "/api/cards/runs", [s](HttpRequest& req, Reply reply) {
    auto body = std::make_shared<Json>(req.jsonBody());
    s->work().run([s, body, reply]() mutable {
      CardDesign design;
      if (!designOf(*body, &design, reply)) return;
      auto list = s->listOf(*body);
      if (!list) return reply(HttpResponse::error(400, "a run needs a list"));
      std::vector<ModuleAddress> modules;
      if (body->contains("modules") && (*body)["modules"].is_array()) {
        for (const Json& m : (*body)["modules"]) {
          ModuleAddress a;
          if (m.is_string() && s->moduleAddress(m, &a)) modules.push_back(a);
        }
      }
      if (modules.empty()) return reply(HttpResponse::error(400, "choose the modules to print on"));
      RunRequest r{body->value("name", design.name), design, &list->list, list->photos.get(), modules};
      RunCreated created = s->production().createRun(r);
      if (!created.ok) {
        return reply(HttpResponse::json(409, Json{{"error", created.error},
                                                  {"problems", problemsJson(created.problems)}}));
      }
      std::string error;
      if (!body->value("start", true) || s->production().startRun(created.id, {}, &error)) {
        return reply(ok(Json{{"id", created.id}, {"rows", created.rows}, {"skipped", created.skipped},
                             {"problems", problemsJson(created.problems)}}));
      }
      reply(HttpResponse::error(500, error));
    });
  });
  server.route("GET", "/api/cards/runs/:id", [s](HttpRequest& req, Reply reply) {
    const int64_t id = std::atoll(req.params["id"].c_str());
    s->work().run([s, id, reply] {
      RunStatus r = s->production().status(id);
      if (!r.found) return reply(HttpResponse::error(404, "there is no such run"));
      reply(ok(runJson(r, true)));
    });
  });
  server.route("GET", "/api/cards/runs/:id/export", [s](HttpRequest& req, Reply reply) {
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
  });
  server.route("POST", "/api/cards/runs/:id/:action", [s](HttpRequest& req, Reply reply) {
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
  });
}

}  // namespace

void addCardsRoutes(FleetApp& app) {
  auto service = std::make_shared<CardsService>(app, app.options().cardsDir);
  std::string error;
  if (!service->open(&error)) {
    std::fprintf(stderr, "tavik-fleet: card production is off: %s\n", error.c_str());
    return;
  }
  addRoutes(service);
}

}  // namespace tavik::fleet
