// Card production against running modules: a list printed across two
// modules (each card exactly once, found by comparing the virtual
// printers' card pictures with the previews of the rows), a module whose
// hopper runs empty handing its rows to the other, the same two-sided card
// printed through the OCP shell and over TVNP, and tavik-cards killed in
// the middle of a run and started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "render/PageDraw.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TextConnection.h"
#include "tools/cards/CardProduction.h"
#include "tools/cards/ModulePrinter.h"
#include "tools/cards/OcpScript.h"
#include "tools/client/KnownModules.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;
using namespace cards;

// A work folder with the example design, a list of `rows` people and
// their photos in a ZIP archive.
class Work {
 public:
  explicit Work(int rows) {
    dir_ = fs::temp_directory_path() / ("cards-e2e-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The PC's known modules (the module keys a run met over TLS) belong to
    // this work folder: test modules get new keys at addresses earlier runs
    // used. tavik-cards started from here inherits it.
    ::setenv("XDG_CONFIG_HOME", path("pc-config").c_str(), 1);
    std::string error;
    EXPECT_TRUE(CardProduction::loadDesign(sourceDir() + "/tools/cards/examples/badge.json",
                                           &design, &error)) << error;
    std::string csv = "name,number,photo\r\n";
    int code = 0;
    zip_t* z = zip_open(path("photos.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    for (int i = 0; i < rows; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "00%05d", 100 + i);
      csv += "Person " + std::to_string(i + 1) + "," + number + ",photos/p" + std::to_string(i) +
             ".jpg\r\n";
      // Each photo its own colour, so that no two cards look alike.
      cv::Mat photo(160, 120, CV_8UC3, cv::Scalar(30 + 17 * i, 200 - 13 * i, 90 + 11 * i));
      cv::circle(photo, {60, 70}, 30 + i, cv::Scalar(20, 40, 160), cv::FILLED);
      std::vector<uint8_t> jpg;
      cv::imencode(".jpg", photo, jpg);
      void* copy = malloc(jpg.size());
      memcpy(copy, jpg.data(), jpg.size());
      zip_file_add(z, ("photos/p" + std::to_string(i) + ".jpg").c_str(),
                   zip_source_buffer(z, copy, jpg.size(), 1), 0);
    }
    EXPECT_EQ(zip_close(z), 0);
    EXPECT_TRUE(writeFile(path("list.csv"), csv));
    EXPECT_TRUE(parseCsv(csv, &list, &error)) << error;
    photos = openPhotoArchive(path("photos.zip"), dir_.string(), &error);
    EXPECT_NE(photos, nullptr) << error;
  }
  ~Work() { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  CardDesign design;
  CardList list;
  std::unique_ptr<PhotoSource> photos;

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

ModuleAddress moduleOf(const FirmwareProcess& fw) {
  ModuleAddress m;
  m.host = fw.address();
  m.port = 11110;
  m.tls = true;  // the command port's default
  return m;
}

std::unique_ptr<CardProduction> openProduction(const std::string& dataDir) {
  std::string error;
  auto p = CardProduction::open({dataDir, {}}, &error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

// Whether `file` is a card picture of `side`: "card-NNNN-SIDE.png" or
// "card-NNNN-SIDE-N.png".
bool isCardPicture(const std::string& file, const std::string& side) {
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view t(file);
  const std::string head = "-" + side;
  if (t.size() < 9 || t.substr(0, 5) != "card-" || !digits(t.substr(5, 4))) return false;
  t.remove_prefix(9);
  if (t.substr(0, head.size()) != head) return false;
  t.remove_prefix(head.size());
  if (t.size() < 4 || t.substr(t.size() - 4) != ".png") return false;
  t.remove_suffix(4);
  return t.empty() || (t[0] == '-' && digits(t.substr(1)));
}

// The card pictures a virtual printer wrote (one per printed side).
std::vector<std::string> cardPictures(const FirmwareProcess& fw, const std::string& side = "front") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fw.path("/sim/printer/cards"), ec)) {
    if (isCardPicture(e.path().filename().string(), side)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Which row each printed card shows: the row whose preview is the same
// picture, pixel for pixel (-1 for none).
class RowFinder {
 public:
  RowFinder(CardProduction& p, const Work& w) {
    for (int r = 0; r < static_cast<int>(w.list.rows.size()); ++r) {
      PreviewRequest q{&w.design, &w.list, w.photos.get(), r};
      PreviewResult shown = p.preview(q);
      EXPECT_TRUE(shown.ok) << r;
      previews_.push_back(cv::imdecode(shown.png, cv::IMREAD_COLOR));
    }
  }
  int rowOf(const std::string& picture) const {
    const cv::Mat printed = cv::imread(picture, cv::IMREAD_COLOR);
    for (size_t r = 0; r < previews_.size(); ++r) {
      if (printed.size() == previews_[r].size() && cv::norm(printed, previews_[r], cv::NORM_INF) == 0) {
        return static_cast<int>(r);
      }
    }
    return -1;
  }

 private:
  std::vector<cv::Mat> previews_;
};

TEST(Cards, AListPrintsAcrossTwoModulesAndAnEmptyHopperHandsItsRowsToTheOther) {
  FirmwareProcess a, b;
  std::string error;
  ASSERT_TRUE(a.start(&error)) << error;
  ASSERT_TRUE(b.start(&error)) << error;
  Work work(12);
  auto production = openProduction(work.path("data"));
  RunRequest request{"badges", work.design, &work.list, work.photos.get(),
                     {moduleOf(a), moduleOf(b)}};
  RunCreated created = production->createRun(request);
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_EQ(created.rows, 12);
  EXPECT_EQ(created.skipped, 0);
  ASSERT_TRUE(production->startRun(created.id, {}, &error)) << error;

  // Both modules print at once; then one runs out of cards.
  ASSERT_TRUE(waitFor([&] { return b.cardsPrinted() >= 2; }, std::chrono::seconds(60)))
      << b.printer("state");
  EXPECT_EQ(b.printer("hopper 0").rfind("OK", 0), 0u);
  EXPECT_TRUE(waitFor(
      [&] {
        for (const ModuleView& m : production->status(created.id).modules) {
          if (m.module == moduleOf(b).name() && m.state.find("out of cards") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(waitFor([&] { return production->status(created.id).state == "complete"; },
                      std::chrono::seconds(120)));
  RunStatus status = production->status(created.id);
  EXPECT_EQ(status.counts["done"], 12);
  const int onA = a.cardsPrinted(), onB = b.cardsPrinted();
  EXPECT_EQ(onA + onB, 12) << onA << " + " << onB;
  EXPECT_GE(onB, 2);
  EXPECT_GE(onA, 6);
  int rowsOnB = 0;
  for (const RowStatus& r : status.rows) rowsOnB += r.module == moduleOf(b).name();
  EXPECT_EQ(rowsOnB, onB);

  // Every row's card came out once, and looks as its preview did.
  ASSERT_TRUE(waitFor([&] { return cardPictures(a).size() + cardPictures(b).size() == 12; }));
  RowFinder finder(*production, work);
  std::map<int, int> seen;
  for (const FirmwareProcess* fw : {&a, &b}) {
    for (const std::string& picture : cardPictures(*fw)) {
      const int row = finder.rowOf(picture);
      EXPECT_GE(row, 0) << picture << " matches no row's preview";
      ++seen[row];
    }
  }
  EXPECT_EQ(seen.size(), 12u);
  for (const auto& [row, times] : seen) EXPECT_EQ(times, 1) << "row " << row;

  // The results export with the list.
  const std::string csv = production->exportCsv(created.id);
  EXPECT_EQ(csv.rfind("name,number,photo,state,result,module,attempts,updated\r\n", 0), 0u) << csv;
  EXPECT_NE(csv.find("Person 12,0000111,photos/p11.jpg,done,printed on "), std::string::npos) << csv;
}

// Runs over TLS check the module's key against the PC's known modules, as
// tavikctl does: a key other than the one stored for the address is refused
// before the account or a card goes out; a first key is stored.
TEST(Cards, AModuleWhoseKeyChangedTakesNoCards) {
  FirmwareProcess fw;
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  Work work(1);
  const std::string known = work.path("pc-config/tavik/known_modules");
  fs::create_directories(fs::path(known).parent_path());
  ASSERT_TRUE(writeFile(known, fw.address() + " SHA256:" + std::string(43, 'A') + "\n"));
  ModuleAddress address = moduleOf(fw);
  address.user = "clerk";
  address.password = "secret";
  uint32_t ribbon = 0;
  {
    ModulePrinter printer(address);
    const CardResult refused = printer.prepare(&ribbon);
    EXPECT_EQ(refused.outcome, CardOutcome::kNotReady);
    EXPECT_NE(refused.message.find("the module's key has changed"), std::string::npos) << refused.message;
    EXPECT_NE(refused.message.find("nothing was sent"), std::string::npos) << refused.message;
  }

  // Met for the first time: its key is stored and the printer opens.
  fs::remove(known);
  ModulePrinter printer(address);
  const CardResult ready = printer.prepare(&ribbon);
  EXPECT_EQ(ready.outcome, CardOutcome::kPrinted) << ready.message;
  EXPECT_NE(readFile(known).find(fw.address() + " SHA256:"), std::string::npos) << readFile(known);
  printer.release();
}

// A module whose key the PC holds is reached over TLS even when the run
// was told its command port is plain (as discovery, or anyone answering in
// its place, may say): the account's password never goes out in clear.
TEST(Cards, AKnownKeyMeansTlsWhateverTheModuleWasSaidToSpeak) {
  FirmwareProcess fw;  // its command port speaks TLS
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  Work work(1);
  client::TlsCheck show;
  show.mode = client::TlsCheck::Mode::kShow;
  client::TvnpConnection look;
  ASSERT_EQ(look.connect(fw.address(), 11110, show, 5000), 0) << look.error();
  look.close();
  ASSERT_EQ(client::KnownModules().store(fw.address(), look.keySeen().fingerprint, &error), 0) << error;
  ModuleAddress address = moduleOf(fw);
  address.tls = false;  // what a plain answer would have made of it
  address.user = "clerk";
  address.password = "secret";
  uint32_t ribbon = 0;
  ModulePrinter printer(address);
  const CardResult ready = printer.prepare(&ribbon);
  EXPECT_EQ(ready.outcome, CardOutcome::kPrinted) << ready.message;
  printer.release();
}

FirmwareOptions withShell() {
  FirmwareOptions o;
  OcpConfig c = defaultOcpConfig();
  c.enabled = 1;
  c.echo = 0;
  c.login = 0;
  o.ocp = c;
  return o;
}

TEST(Cards, ATwoSidedCardPrintsTheSameThroughTheShellAndOverTvnp) {
  FirmwareProcess fw(withShell());
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  Work work(1);
  CardDesign design = work.design;
  DesignObject number;
  number.panel = Panel::kResin;
  number.sx = 40, number.sy = 40, number.ex = 980, number.ey = 120;
  number.font = "DejaVuSans.ttf";
  number.size = 14;
  number.align = kAlignRight;
  number.text = "Karte Nr. {number} — Zoë";
  DesignObject qr;
  qr.kind = ObjectKind::kBarcode;
  qr.panel = Panel::kResin;
  qr.symbology = "QRCODE";
  qr.size = 8;
  qr.sx = 40, qr.sy = 200, qr.ex = 400, qr.ey = 600;
  qr.text = "{name}";
  design.back = std::vector<DesignObject>{number, qr};
  auto production = openProduction(work.path("data"));

  // Through the shell: the lines tavik-cards ocp writes.
  std::vector<Problem> problems;
  const std::string script =
      production->ocpScript(design, &work.list, work.photos.get(), 0, true, &problems);
  ASSERT_FALSE(script.empty()) << (problems.empty() ? "" : problems[0].message);
  TextConnection shell;
  ASSERT_TRUE(shell.connect(fw.address(), 23));
  shell.readUntil("OCP> ");
  ASSERT_TRUE(shell.send(script));
  std::string answers;
  EXPECT_TRUE(shell.waitClosed(&answers, 120000));
  int commands = 0;
  for (size_t at = 0; (at = script.find("\r\n", at)) != std::string::npos; at += 2) {
    const size_t start = script.rfind("\r\n", at - 1);
    const char first = script[start == std::string::npos ? 0 : start + 2];
    commands += first >= 'A' && first <= 'Z';
  }
  size_t successes = 0;
  for (size_t at = 0; (at = answers.find("00000000 - Success", at)) != std::string::npos; ++at) {
    ++successes;
  }
  EXPECT_EQ(successes, static_cast<size_t>(commands)) << answers;
  // The printer counts printed sides.
  ASSERT_TRUE(waitFor([&] { return fw.cardsPrinted() == 2; }, std::chrono::seconds(60)));

  // Over TVNP, as a run prints it.
  ModulePrinter printer(moduleOf(fw));
  uint32_t ribbon = 99;
  CardResult ready = printer.prepare(&ribbon);
  ASSERT_EQ(ready.outcome, CardOutcome::kPrinted) << ready.message;
  std::vector<std::vector<uint8_t>> sides;
  ASSERT_TRUE(production->printImages(design, &work.list, work.photos.get(), 0, ribbon, &sides,
                                      &problems));
  ASSERT_EQ(sides.size(), 2u);
  CardResult printed = printer.print(sides);
  ASSERT_EQ(printed.outcome, CardOutcome::kPrinted) << printed.message;
  ASSERT_TRUE(waitFor([&] { return fw.cardsPrinted() == 4; }, std::chrono::seconds(30)));

  // The same card both ways, panel by panel, and as the preview showed it.
  const std::string cards = fw.path("/sim/printer/cards/");
  ASSERT_TRUE(waitFor([&] { return fileExists(cards + "card-0002-back.png"); }));
  for (const char* side : {"front", "back"}) {
    for (const char* panel : {"", "-Y", "-M", "-C", "-K", "-O"}) {
      const std::string one = cards + "card-0001-" + side + panel + ".png";
      const std::string two = cards + "card-0002-" + side + panel + ".png";
      cv::Mat shell1 = cv::imread(one, cv::IMREAD_UNCHANGED);
      cv::Mat tvnp2 = cv::imread(two, cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(shell1.empty()) << one;
      ASSERT_FALSE(tvnp2.empty()) << two;
      EXPECT_EQ(cv::norm(shell1, tvnp2, cv::NORM_INF), 0) << side << panel;
    }
    PreviewRequest q{&design, &work.list, work.photos.get(), 0, std::string(side) == "back"};
    q.ribbon = ribbon;
    PreviewResult preview = production->preview(q);
    ASSERT_TRUE(preview.ok);
    cv::Mat shown = cv::imdecode(preview.png, cv::IMREAD_COLOR);
    cv::Mat printedPicture = cv::imread(cards + "card-0002-" + side + ".png", cv::IMREAD_COLOR);
    EXPECT_EQ(cv::norm(shown, printedPicture, cv::NORM_INF), 0) << side;
  }
}

// tavik-cards as a person runs it; its exit status.
pid_t startTool(const std::string& args, const std::string& output) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string command = buildDir() + "/tools/cards/tavik-cards " + args + " >" + output + " 2>&1";
    ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int runTool(const std::string& args, const std::string& output) {
  const pid_t pid = startTool(args, output);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Cards, ARunKilledInTheMiddleGoesOnWithoutPrintingARowTwice) {
  FirmwareOptions slow;
  // A card keeps the printer busy for about a second. Much faster, and a
  // card can be printed and gone before the module's first look for its
  // data (200 ms after sending it): on a loaded machine the module then
  // waits its 30 s for data the printer has already used.
  slow.printerTimeScale = 0.2;
  FirmwareProcess fw(slow);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  Work work(6);
  const std::string design = sourceDir() + "/tools/cards/examples/badge.json";
  // An account given for a module that asks for none is not held against it.
  const std::string common = "--data " + work.path("data") + " --module " + fw.address() +
                             ":11110 --tls --user clerk --password secret";
  const pid_t tool = startTool("run " + design + " --list " + work.path("list.csv") +
                                   " --photos " + work.path("photos.zip") + " " + common,
                               work.path("first.out"));
  ASSERT_TRUE(waitFor([&] { return fw.cardsPrinted() >= 2; }, std::chrono::seconds(60)))
      << readFile(work.path("first.out"));
  // In the middle of a card: the printer is busy with the next one.
  ASSERT_TRUE(waitFor([&] { return fw.printer("state").find("\"busy\":true") != std::string::npos; },
                      std::chrono::seconds(10)));
  ::kill(tool, SIGKILL);
  int status = 0;
  ::waitpid(tool, &status, 0);

  const int rc = runTool("resume 1 " + common, work.path("second.out"));
  const std::string second = readFile(work.path("second.out"));
  auto production = openProduction(work.path("data"));
  RunStatus run = production->status(1);
  EXPECT_EQ(run.state, "complete") << second;
  const int done = run.counts["done"], unknown = run.counts["unknown"];
  EXPECT_EQ(done + unknown, 6) << second;
  EXPECT_LE(unknown, 1) << second;
  EXPECT_EQ(rc, unknown == 0 ? 0 : 1) << second;
  for (const RowStatus& r : run.rows) {
    if (r.state == "unknown") {
      EXPECT_EQ(r.message.rfind("unknown, check the output tray", 0), 0u) << r.message;
    }
  }
  ASSERT_TRUE(waitFor([&] { return static_cast<int>(cardPictures(fw).size()) == fw.cardsPrinted(); }));
  RowFinder finder(*production, work);
  std::map<int, int> seen;
  for (const std::string& picture : cardPictures(fw)) ++seen[finder.rowOf(picture)];
  for (const RowStatus& r : run.rows) {
    if (r.state == "done") {
      EXPECT_EQ(seen[r.index], 1) << "row " << r.index;
    } else {
      EXPECT_LE(seen[r.index], 1) << "row " << r.index;
    }
  }
  EXPECT_EQ(seen.count(-1), 0u);
  EXPECT_LE(fw.cardsPrinted(), 6);
}

}  // namespace
}  // namespace tavik::test
