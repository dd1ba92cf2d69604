// tavik-cards: card production from the command line, on the library a web
// page's server also uses (CardProduction.h).
//
//   tavik-cards check   DESIGN [LIST OPTIONS]
//   tavik-cards preview DESIGN [LIST OPTIONS] [--row N] [--back] [--panels P] [--ribbon V] -o CARD.png
//   tavik-cards prn     DESIGN [LIST OPTIONS] [--row N] [--ribbon V] -o CARD.prn
//   tavik-cards ocp     DESIGN [LIST OPTIONS] [--row N] [--exit]        (lines on stdout)
//   tavik-cards run     DESIGN --list LIST.csv [--photos P] --module HOST[:PORT]... [--name N]
//   tavik-cards runs | status ID | resume ID | pause ID | cancel ID | reprint ID [ROW...] | export ID
//
// LIST OPTIONS: --list LIST.csv [--photos PHOTOS.zip | PHOTO-FOLDER]. Every
// command takes --data DIR (runs; default ~/.local/share/tavik-cards),
// --fonts DIR and --images DIR (where designs find fonts and images;
// repeatable), and --tls, --user, --password for the modules.
//
// The commands come from one table (kCommands): name, what the command
// needs before it runs (a design with its list, or a run number), handler.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/cards/CardProduction.h"
#include "tools/client/ModuleNames.h"

namespace {

using namespace tavik::cards;
namespace fs = std::filesystem;

void usage() {
  std::fprintf(stderr,
      "usage: tavik-cards check   DESIGN [--list LIST.csv [--photos ZIP|DIR]]\n"
      "       tavik-cards preview DESIGN [LIST] [--row N] [--back] [--panels color,resin,\n"
      "                           fluorescent,overlay] [--ribbon V] -o CARD.png\n"
      "       tavik-cards prn     DESIGN [LIST] [--row N] [--ribbon V] -o CARD.prn\n"
      "       tavik-cards ocp     DESIGN [LIST] [--row N] [--exit]\n"
      "       tavik-cards run     DESIGN --list LIST.csv [--photos ZIP|DIR] --module HOST[:PORT]...\n"
      "                           [--name NAME] [--detach]\n"
      "       tavik-cards runs | status ID | resume ID | pause ID | cancel ID\n"
      "       tavik-cards reprint ID [ROW...] | export ID\n"
      "options for every command: --data DIR (runs; default ~/.local/share/tavik-cards, the\n"
      "  dashboard's too; $XDG_DATA_HOME/tavik-cards when set),\n"
      "  --fonts DIR, --images DIR (where designs find fonts and images), --tls,\n"
      "  --user NAME, --password PW (for modules that ask for an account)\n"
      "rows are numbered from 1, the first row after the header\n");
}

struct Options {
  std::string command;
  std::vector<std::string> words;  // arguments that are not options
  std::string list, photos, out, name, data;
  int row = 1;
  bool back = false, exitAtEnd = false, tls = false, detach = false;
  unsigned panels = tavik::prn::kShowAsPrinted;
  uint32_t ribbon = kPreviewRibbon;
  std::vector<std::string> modules, fonts, images;
  std::string user, password;
};

bool parsePanels(const std::string& text, unsigned* out) {
  *out = 0;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string w = text.substr(start, end - start);
    if (w == "color" || w == "colour") *out |= tavik::prn::kShowColour;
    else if (w == "resin" || w == "black" || w == "k") *out |= tavik::prn::kShowBlack;
    else if (w == "fluorescent" || w == "uv") *out |= tavik::prn::kShowFluorescent;
    else if (w == "overlay") *out |= tavik::prn::kShowOverlay;
    else return false;
    start = end + 1;
  }
  return *out != 0;
}

bool parseArgs(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--list") { if (!value(&o->list)) return false; }
    else if (a == "--photos") { if (!value(&o->photos)) return false; }
    else if (a == "-o") { if (!value(&o->out)) return false; }
    else if (a == "--name") { if (!value(&o->name)) return false; }
    else if (a == "--data") { if (!value(&o->data)) return false; }
    else if (a == "--user") { if (!value(&o->user)) return false; }
    else if (a == "--password") { if (!value(&o->password)) return false; }
    else if (a == "--module") { if (!value(&v)) return false; o->modules.push_back(v); }
    else if (a == "--fonts") { if (!value(&v)) return false; o->fonts.push_back(v); }
    else if (a == "--images") { if (!value(&v)) return false; o->images.push_back(v); }
    else if (a == "--row") { if (!value(&v)) return false; o->row = std::atoi(v.c_str()); }
    else if (a == "--ribbon") { if (!value(&v)) return false; o->ribbon = uint32_t(std::strtoul(v.c_str(), nullptr, 0)); }
    else if (a == "--panels") { if (!value(&v) || !parsePanels(v, &o->panels)) return false; }
    else if (a == "--back") o->back = true;
    else if (a == "--exit") o->exitAtEnd = true;
    else if (a == "--tls") o->tls = true;
    else if (a == "--detach") o->detach = true;
    else if (a.rfind("--", 0) == 0) return false;
    else o->words.push_back(a);
  }
  return true;
}

void printProblems(const std::vector<Problem>& problems) {
  for (const Problem& p : problems) {
    if (p.row >= 0) {
      std::printf("row %d: %s\n", p.row + 1, p.message.c_str());
    } else {
      std::printf("%s\n", p.message.c_str());
    }
  }
}

// The list and its photos, when the options name them.
struct LoadedList {
  CardList list;
  std::unique_ptr<PhotoSource> photos;
  bool present = false;
};

bool loadList(const Options& o, LoadedList* out) {
  if (o.list.empty()) return true;
  std::ifstream in(o.list, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tavik-cards: cannot read %s\n", o.list.c_str());
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  if (!parseCsv(text, &out->list, &error)) {
    std::fprintf(stderr, "tavik-cards: %s: %s\n", o.list.c_str(), error.c_str());
    return false;
  }
  const std::string photos = o.photos.empty() ? fs::path(o.list).parent_path().string() : o.photos;
  std::error_code ec;
  if (fs::is_directory(photos.empty() ? "." : photos, ec)) {
    out->photos = openPhotoFolder(photos.empty() ? "." : photos, true);
  } else {
    out->photos = openPhotoArchive(photos, fs::temp_directory_path().string(), &error);
    if (!out->photos) {
      std::fprintf(stderr, "tavik-cards: %s\n", error.c_str());
      return false;
    }
  }
  out->present = true;
  return true;
}

// The name a person gave the module on this PC, found by the Ethernet
// address and key its admin port shows ("" when it has none, shows another
// key, or does not answer there): the run keeps it beside the address.
std::string moduleLabel(const std::string& host) {
  tavik::client::ModuleIdentity who;
  tavik::client::NameFound found;
  std::string error;
  if (tavik::client::identifyModule(host, 2000, &who, &error) < 0 ||
      tavik::client::ModuleNames().find(who, &found, &error) < 0)
    return "";
  return found.state == tavik::client::NameState::kNamed ? found.label.name : "";
}

std::vector<ModuleAddress> moduleAddresses(const Options& o) {
  std::vector<ModuleAddress> out;
  for (const std::string& m : o.modules) {
    ModuleAddress a;
    const size_t colon = m.rfind(':');
    a.host = colon == std::string::npos ? m : m.substr(0, colon);
    a.port = colon == std::string::npos ? 0 : std::atoi(m.c_str() + colon + 1);
    a.tls = o.tls;
    a.user = o.user;
    a.password = o.password;
    a.label = moduleLabel(a.host);
    out.push_back(a);
  }
  return out;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void printStatus(const RunStatus& s, bool rows) {
  std::printf("run %lld \"%s\": %s", static_cast<long long>(s.id), s.name.c_str(), s.state.c_str());
  for (const auto& [state, n] : s.counts) std::printf(", %d %s", n, state.c_str());
  std::printf("%s%s\n", s.message.empty() ? "" : " - ", s.message.c_str());
  // Each module by the name it had when the run started, and its address.
  auto moduleText = [&s](const std::string& module) {
    for (const ModuleAddress& a : s.moduleAddresses)
      if (a.name() == module && !a.label.empty()) return "\"" + a.label + "\" (" + module + ")";
    return module;
  };
  for (const ModuleView& m : s.modules) {
    std::printf("  module %s: %s (%d printed)\n", moduleText(m.module).c_str(), m.state.c_str(),
                m.printed);
  }
  if (!rows) return;
  for (const RowStatus& r : s.rows) {
    std::printf("  row %d: %s%s%s\n", r.index + 1, r.state.c_str(), r.message.empty() ? "" : " - ",
                r.message.c_str());
  }
}

int64_t runId(const Options& o) {
  return o.words.empty() ? 0 : std::atoll(o.words[0].c_str());
}

// Follows a run until it ends, printing each change of its counts.
int follow(CardProduction& p, int64_t id) {
  std::string last;
  for (;;) {
    RunStatus s = p.status(id);
    std::string now = s.state;
    for (const auto& [state, n] : s.counts) now += " " + std::to_string(n) + " " + state;
    if (now != last) {
      printStatus(s, false);
      std::fflush(stdout);
      last = now;
    }
    if (s.state != "running") {
      printStatus(s, true);
      return s.state == "complete" && s.counts["done"] == static_cast<int>(s.rows.size()) ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// What a command works with: the options, the production library, and for
// a design command the design with its list.
struct Context {
  const Options& o;
  CardProduction& production;
  const CardDesign& design;
  const CardList* list;  // null without --list
  const PhotoSource* photos;
  int row;  // 0-based row of the list; -1 without one
};

// A run's command fails with the library's reason.
int failed(const std::string& error) {
  std::fprintf(stderr, "tavik-cards: %s\n", error.c_str());
  return 1;
}

int check(Context& c) {
  std::vector<Problem> problems = c.production.check(c.design, c.list, c.photos);
  printProblems(problems);
  if (problems.empty()) {
    std::printf("no problems%s\n", c.list ? (" in " + std::to_string(c.list->rows.size()) + " rows").c_str() : "");
  }
  return problems.empty() ? 0 : 1;
}

int preview(Context& c) {
  PreviewRequest r{&c.design, c.list, c.photos, c.row, c.o.back, c.o.panels, c.o.ribbon};
  PreviewResult p = c.production.preview(r);
  printProblems(p.problems);
  if (!p.ok) return 1;
  const std::string out = c.o.out.empty() ? "card.png" : c.o.out;
  if (!writeBytes(out, p.png)) {
    std::fprintf(stderr, "tavik-cards: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s: %d x %d, made in %.0f ms\n", out.c_str(), p.width, p.height, p.milliseconds);
  return 0;
}

int prn(Context& c) {
  std::vector<std::vector<uint8_t>> sides;
  std::vector<Problem> problems;
  if (!c.production.printImages(c.design, c.list, c.photos, c.row, c.o.ribbon, &sides, &problems)) {
    printProblems(problems);
    return 1;
  }
  const std::string out = c.o.out.empty() ? "card.prn" : c.o.out;
  for (size_t i = 0; i < sides.size(); ++i) {
    std::string path = out;
    if (i == 1) path = (fs::path(out).parent_path() / (fs::path(out).stem().string() + "-back" +
                                                      fs::path(out).extension().string())).string();
    if (!writeBytes(path, sides[i])) {
      std::fprintf(stderr, "tavik-cards: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes (%s)\n", path.c_str(), sides[i].size(), i ? "back" : "front");
  }
  return 0;
}

int ocp(Context& c) {
  std::vector<Problem> problems;
  std::string script = c.production.ocpScript(c.design, c.list, c.photos, c.row, c.o.exitAtEnd, &problems);
  if (script.empty()) {
    printProblems(problems);
    return 1;
  }
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}

int run(Context& c) {
  if (!c.list || c.o.modules.empty()) {
    usage();
    return 2;
  }
  RunRequest request{c.o.name, c.design, c.list, c.photos, moduleAddresses(c.o)};
  RunCreated created = c.production.createRun(request);
  if (!created.ok) {
    printProblems(created.problems);
    return failed(created.error);
  }
  std::printf("run %lld: %d cards to print, %d rows skipped\n", static_cast<long long>(created.id),
              created.rows, created.skipped);
  printProblems(created.problems);
  std::string error;
  if (!c.production.startRun(created.id, request.modules, &error)) return failed(error);
  if (c.o.detach) return 0;
  return follow(c.production, created.id);
}

int runs(Context& c) {
  for (const RunStatus& s : c.production.runs()) printStatus(s, false);
  return 0;
}

int noSuchRun(int64_t id) {
  std::fprintf(stderr, "tavik-cards: there is no run %lld\n", static_cast<long long>(id));
  return 1;
}

int status(Context& c) {
  const int64_t id = runId(c.o);
  RunStatus s = c.production.status(id);
  if (!s.found) return noSuchRun(id);
  printStatus(s, true);
  return 0;
}

int resume(Context& c) {
  const int64_t id = runId(c.o);
  // A run that was running when the last program stopped goes on by itself.
  if (c.production.status(id).state == "running") return follow(c.production, id);
  std::string error;
  if (!c.production.startRun(id, moduleAddresses(c.o), &error)) return failed(error);
  return follow(c.production, id);
}

// pause and cancel: the run's counts afterwards.
int changed(Context& c, bool (CardProduction::*change)(int64_t, std::string*)) {
  const int64_t id = runId(c.o);
  std::string error;
  if (!(c.production.*change)(id, &error)) return failed(error);
  printStatus(c.production.status(id), false);
  return 0;
}

int pause(Context& c) { return changed(c, &CardProduction::pauseRun); }
int cancel(Context& c) { return changed(c, &CardProduction::cancelRun); }

int reprint(Context& c) {
  const int64_t id = runId(c.o);
  std::vector<int> rows;
  for (size_t i = 1; i < c.o.words.size(); ++i) rows.push_back(std::atoi(c.o.words[i].c_str()) - 1);
  std::string error;
  const int n = c.production.reprint(id, rows, &error);
  if (n < 0) return failed(error);
  std::printf("%d rows wait to be printed again\n", n);
  return follow(c.production, id);
}

int exportRun(Context& c) {
  const int64_t id = runId(c.o);
  const std::string csv = c.production.exportCsv(id);
  if (csv.empty()) return noSuchRun(id);
  std::fwrite(csv.data(), 1, csv.size(), stdout);
  return 0;
}

// What a command needs before it runs.
enum class Needs {
  kNothing,
  kDesign,  // DESIGN as its first word, read with its list
  kRun,     // a run number as its first word
};

struct Command {
  const char* name;
  Needs needs;
  int (*run)(Context& c);
};

constexpr Command kCommands[] = {
    {"check", Needs::kDesign, check},     {"preview", Needs::kDesign, preview},
    {"prn", Needs::kDesign, prn},         {"ocp", Needs::kDesign, ocp},
    {"run", Needs::kDesign, run},         {"runs", Needs::kNothing, runs},
    {"status", Needs::kRun, status},      {"resume", Needs::kRun, resume},
    {"pause", Needs::kRun, pause},        {"cancel", Needs::kRun, cancel},
    {"reprint", Needs::kRun, reprint},    {"export", Needs::kRun, exportRun},
};

const Command* findCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // A tool on the PC: its file names are this machine's, never a module
  // sysroot's.
  unsetenv("TAVIK_ROOT");
  Options o;
  const Command* command = nullptr;
  if (!parseArgs(argc, argv, &o) || (command = findCommand(o.command)) == nullptr ||
      (command->needs == Needs::kDesign && o.words.empty()) ||
      (command->needs == Needs::kRun && runId(o) <= 0)) {
    usage();
    return 2;
  }
  ProductionOptions po;
  po.dataDir = o.data.empty() ? defaultDataFolder() : o.data;
  po.assets.fonts = o.fonts;
  po.assets.images = o.images;
  const bool designCommand = command->needs == Needs::kDesign;
  CardDesign design;
  std::string error;
  if (designCommand) {
    // Fonts and images beside the design are found too.
    const std::string beside = fs::path(o.words[0]).parent_path().string();
    po.assets.fonts.push_back(beside.empty() ? "." : beside);
    po.assets.images.push_back(beside.empty() ? "." : beside);
    if (!CardProduction::loadDesign(o.words[0], &design, &error)) return failed(error);
  }
  auto production = CardProduction::open(po, &error);
  if (!production) return failed(error);
  LoadedList list;
  if (designCommand && !loadList(o, &list)) return 1;
  Context c{o, *production, design, list.present ? &list.list : nullptr, list.photos.get(),
            list.present ? o.row - 1 : -1};
  return command->run(c);
}
