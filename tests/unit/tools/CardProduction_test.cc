// The API a front end calls, without a module to print on: runs are made
// with their rows checked, paused, cancelled, reprinted and exported; a
// module that does not answer is shown as such; the printer's status
// words decide in words whether a card may be sent.
#include "tools/cards/CardProduction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tools/cards/ModulePrinter.h"

namespace tavik::cards {
namespace {

namespace fs = std::filesystem;

class Production : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("production-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string examples = test::sourceDir() + "/tools/cards/examples";
    std::string error;
    ASSERT_TRUE(CardProduction::loadDesign(examples + "/badge.json", &design_, &error)) << error;
    ASSERT_TRUE(parseCsv("name,number,photo\n"
                         "Jane Doe,0012345,jane.jpg\n"
                         "Sean,0012346\n"
                         "An Extraordinarily Long Name For A Badge,0012347,zoe.jpg\n"
                         "Zoe,0012348,zoe.jpg\n",
                         &list_, &error));
    photos_ = openPhotoFolder(examples, false);
    production_ = CardProduction::open({(dir_ / "data").string(), {}}, &error);
    ASSERT_NE(production_, nullptr) << error;
  }
  void TearDown() override {
    production_.reset();
    fs::remove_all(dir_);
  }

  // A module nobody answers for: connections are refused at once.
  static ModuleAddress nobody() { return {"127.0.0.1", 1, false, "", ""}; }

  fs::path dir_;
  CardDesign design_;
  CardList list_;
  std::unique_ptr<PhotoSource> photos_;
  std::unique_ptr<CardProduction> production_;
};

TEST_F(Production, ARunSkipsTheRowsItCannotPrintAndSaysWhy) {
  RunCreated created = production_->createRun({"badges", design_, &list_, photos_.get(), {nobody()}});
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_EQ(created.rows, 2);
  EXPECT_EQ(created.skipped, 2);
  RunStatus status = production_->status(created.id);
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(status.name, "badges");
  ASSERT_EQ(status.rows.size(), 4u);
  EXPECT_EQ(status.rows[0].state, "waiting");
  EXPECT_EQ(status.rows[1].state, "skipped");
  EXPECT_NE(status.rows[1].message.find("\"photo\" is missing"), std::string::npos);
  EXPECT_EQ(status.rows[2].state, "skipped");
  EXPECT_NE(status.rows[2].message.find("does not fit its box"), std::string::npos);
  EXPECT_EQ(status.rows[3].line, 5);
  // The run keeps its own copies: the photos it prints are in its folder.
  EXPECT_EQ(status.moduleAddresses.at(0).name(), "127.0.0.1:1");
}

TEST_F(Production, ADesignThatCannotBePrintedMakesNoRun) {
  CardDesign bad = design_;
  bad.front[3].font = "Missing.ttf";
  bad.front[2].panel = Panel::kOverlay;
  RunCreated created = production_->createRun({"bad", bad, &list_, photos_.get(), {nobody()}});
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.problems.size(), 3u) << created.error;  // overlay, image panel, font
  CardList other;
  std::string error;
  ASSERT_TRUE(parseCsv("name,number\nJane,1\n", &other, &error));
  created = production_->createRun({"bad", design_, &other, photos_.get(), {nobody()}});
  EXPECT_FALSE(created.ok);
  EXPECT_NE(created.error.find("the list has no column \"photo\""), std::string::npos) << created.error;
  EXPECT_TRUE(production_->runs().empty());
}

TEST_F(Production, ARunIsPausedCancelledReprintedAndExported) {
  RunCreated created = production_->createRun({"badges", design_, &list_, photos_.get(), {nobody()}});
  ASSERT_TRUE(created.ok) << created.error;
  // Whoever shows the run live hears of each change: the run's id.
  std::mutex heardMutex;
  std::vector<int64_t> heard;
  auto heardSince = [&](size_t from) {
    std::lock_guard<std::mutex> lock(heardMutex);
    return std::count(heard.begin() + static_cast<std::ptrdiff_t>(std::min(from, heard.size())),
                      heard.end(), created.id);
  };
  auto heardSoFar = [&] {
    std::lock_guard<std::mutex> lock(heardMutex);
    return heard.size();
  };
  production_->onChange([&](int64_t id) {
    std::lock_guard<std::mutex> lock(heardMutex);
    heard.push_back(id);
  });
  std::string error;
  ASSERT_TRUE(production_->startRun(created.id, {}, &error)) << error;
  EXPECT_FALSE(production_->startRun(created.id, {}, &error));
  EXPECT_EQ(error, "the run is running already");
  // Nothing answers on the module's port: it waits, and says why.
  ASSERT_TRUE(test::waitFor([&] {
    auto modules = production_->status(created.id).modules;
    return modules.size() == 1 && modules[0].state.rfind("waiting: not answering", 0) == 0;
  }));
  EXPECT_EQ(production_->status(created.id).counts["waiting"], 2);
  EXPECT_GE(heardSince(0), 2);  // started, and the module's state in words
  size_t mark = heardSoFar();
  ASSERT_TRUE(production_->pauseRun(created.id, &error)) << error;
  EXPECT_GE(heardSince(mark), 1);
  EXPECT_EQ(production_->status(created.id).state, "paused");
  EXPECT_TRUE(production_->status(created.id).modules.empty());
  mark = heardSoFar();
  ASSERT_TRUE(production_->cancelRun(created.id, &error)) << error;
  EXPECT_GE(heardSince(mark), 1);
  RunStatus status = production_->status(created.id);
  EXPECT_EQ(status.state, "cancelled");
  EXPECT_EQ(status.counts["cancelled"], 2);
  EXPECT_EQ(status.counts["skipped"], 2);
  // Cancelled rows come back with a reprint, and the run goes on.
  mark = heardSoFar();
  EXPECT_EQ(production_->reprint(created.id, {3}, &error), 1) << error;
  EXPECT_GE(heardSince(mark), 1);
  status = production_->status(created.id);
  EXPECT_EQ(status.state, "running");
  EXPECT_EQ(status.rows[3].state, "waiting");
  EXPECT_EQ(status.rows[0].state, "cancelled");
  ASSERT_TRUE(production_->pauseRun(created.id, &error));

  const std::string csv = production_->exportCsv(created.id);
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "name,number,photo,state,result,module,attempts,updated");
  EXPECT_NE(csv.find("\r\nJane Doe,0012345,jane.jpg,cancelled,,,0,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\nSean,0012346,,skipped,\"the row has 2 of the 3 columns: \"\"photo\"\" is "
                     "missing\",,0,"), std::string::npos) << csv;
  production_->onChange(nullptr);
  EXPECT_EQ(production_->exportCsv(99), "");
  EXPECT_EQ(production_->reprint(99, {}, &error), -1);
}

TEST_F(Production, ARunThatWasRunningGoesOnWhenTheDataFolderIsOpenedAgain) {
  RunCreated created = production_->createRun({"badges", design_, &list_, photos_.get(), {nobody()}});
  ASSERT_TRUE(created.ok) << created.error;
  std::string error;
  ASSERT_TRUE(production_->startRun(created.id, {}, &error)) << error;
  production_.reset();  // the program stops with the run running
  production_ = CardProduction::open({(dir_ / "data").string(), {}}, &error);
  ASSERT_NE(production_, nullptr) << error;
  EXPECT_EQ(production_->status(created.id).state, "running");
  EXPECT_TRUE(test::waitFor([&] { return production_->status(created.id).modules.size() == 1; }));
}

// tavik-cards and the dashboard find one data folder by themselves.
TEST(DataFolder, TheDefaultIsTheUsersDataHomeAndXdgDataHomeIsHonoured) {
  struct Case {
    const char* xdg;  // null: unset
    const char* home;
    const char* folder;
  };
  const Case cases[] = {
      {nullptr, "/home/ann", "/home/ann/.local/share/tavik-cards"},
      {"", "/home/ann", "/home/ann/.local/share/tavik-cards"},
      {"/srv/shop", "/home/ann", "/srv/shop/tavik-cards"},
  };
  const std::string xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const bool hadXdg = std::getenv("XDG_DATA_HOME") != nullptr;
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Case& c : cases) {
    if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(defaultDataFolder(), c.folder) << (c.xdg ? c.xdg : "(unset)");
  }
  if (hadXdg) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", home.c_str(), 1);
}

// Two programs on one data folder (the dashboard and tavik-cards): each
// sees the other's runs, and a run one of them prints is not taken up by
// the other when it opens the folder.
TEST_F(Production, TwoProgramsOnOneDataFolderSeeEachOthersRuns) {
  RunCreated first = production_->createRun({"badges", design_, &list_, photos_.get(), {nobody()}});
  ASSERT_TRUE(first.ok) << first.error;
  std::string error;
  ASSERT_TRUE(production_->startRun(first.id, {}, &error)) << error;
  auto other = CardProduction::open({(dir_ / "data").string(), {}}, &error);
  ASSERT_NE(other, nullptr) << error;
  RunCreated second = other->createRun({"visitors", design_, &list_, photos_.get(), {nobody()}});
  ASSERT_TRUE(second.ok) << second.error;
  for (CardProduction* p : {production_.get(), other.get()}) {
    std::vector<std::string> names;
    for (const RunStatus& r : p->runs()) names.push_back(r.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"badges", "visitors"}));
  }
  EXPECT_EQ(other->status(first.id).state, "running");
  EXPECT_EQ(other->rowsInDoubtAtOpen(), 0);
}

TEST_F(Production, ARepeatedRequestKeyAnswersTheRunItsFirstRequestMade) {
  // A double click: the same request twice at once, on two threads.
  RunRequest request{"badges", design_, &list_, photos_.get(), {nobody()}, "5f0c7a1e-key"};
  RunCreated answers[2];
  std::thread second([&] { answers[1] = production_->createRun(request); });
  answers[0] = production_->createRun(request);
  second.join();
  ASSERT_TRUE(answers[0].ok) << answers[0].error;
  ASSERT_TRUE(answers[1].ok) << answers[1].error;
  EXPECT_EQ(answers[0].id, answers[1].id);
  EXPECT_NE(answers[0].repeated, answers[1].repeated);  // one made it, one was answered
  for (const RunCreated& a : answers) {
    EXPECT_EQ(a.rows, 2);
    EXPECT_EQ(a.skipped, 2);
  }
  EXPECT_EQ(production_->runs().size(), 1u);
  // The key holds after a restart; another key, or none, makes a run.
  std::string error;
  production_.reset();
  production_ = CardProduction::open({(dir_ / "data").string(), {}}, &error);
  ASSERT_NE(production_, nullptr) << error;
  RunCreated again = production_->createRun(request);
  EXPECT_TRUE(again.repeated);
  EXPECT_EQ(again.id, answers[0].id);
  request.requestKey = "another-key";
  EXPECT_NE(production_->createRun(request).id, answers[0].id);
  request.requestKey = "";
  EXPECT_FALSE(production_->createRun(request).repeated);
  EXPECT_EQ(production_->runs().size(), 3u);
}

TEST_F(Production, TheExportKeepsCellsThatLookLikeFormulasAsText) {
  CardList list;
  std::string error;
  ASSERT_TRUE(parseCsv("name,number,photo\n"
                       "\"=HYPERLINK(\"\"http://x\"\",\"\"open\"\")\",+4122,@SUM(A1)\n"
                       "-1,0012,jane.jpg\n",
                       &list, &error)) << error;
  RunCreated created = production_->createRun({"x", design_, &list, photos_.get(), {nobody()}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string csv = production_->exportCsv(created.id);
  EXPECT_NE(csv.find("\r\n\"'=HYPERLINK(\"\"http://x\"\",\"\"open\"\")\",\"'+4122\",\"'@SUM(A1)\","),
            std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n\"'-1\",0012,jane.jpg,"), std::string::npos) << csv;
}

TEST_F(Production, TheRunsAndTheirPhotosAreThePcUsersAlone) {
  const mode_t previous = ::umask(022);  // what a shell usually has
  const std::string data = (dir_ / "private").string();
  std::string error;
  auto production = CardProduction::open({data, {}}, &error);
  ASSERT_NE(production, nullptr) << error;
  RunCreated created = production->createRun({"badges", design_, &list_, photos_.get(), {nobody()}});
  ASSERT_TRUE(created.ok) << created.error;
  ASSERT_TRUE(CardProduction::saveDesign(data + "/badge.json", design_, &error)) << error;
  production.reset();
  ::umask(previous);
  int files = 0, folders = 0;
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(modeOf(data), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_directory()) {
      ++folders;
      EXPECT_EQ(modeOf(e.path()), 0700u) << e.path();
    } else {
      ++files;
      EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_GE(folders, 4);  // runs, the run's folder, its assets and photos
  EXPECT_GE(files, 4);    // the database, its journal, the photos, the design
}

TEST(ModuleStatus, TheStatusWordsSayWhetherACardMayBeSent) {
  const uint32_t hopper = status_a::kCardInHopper;
  struct Case {
    uint32_t a, b, ribbon;
    const char* says;
  } cases[] = {
      {hopper, 0, 100, ""},
      {hopper | status_a::kCoverOpen, 0, 100, "the cover is open"},
      {hopper | status_a::kCardInPrinter, 0, 100, "a card is left in the printer"},
      {hopper | status_a::kNoCardShown, 0, 100, "a card is left in the printer"},
      {0, 0, 100, "out of cards (the hopper is empty)"},
      {hopper, 0, 0, "out of ribbon"},
      {hopper, status_b::kRibbonEmpty, 100, "out of ribbon"},
      {hopper, status_b::kLocked, 100, "the printer is locked"},
      {hopper, 0x00004000, 100, "printer fault: printing fault"},
      {hopper | 0x00001000, 0, 100, "the printer is busy: printing"},
      // The cover comes first: it explains an empty-looking hopper too.
      {status_a::kCoverOpen, 0, 0, "the cover is open"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notReadyReason(c.a, c.b, c.ribbon), c.says) << std::hex << c.a << " " << c.b;
  }
}

TEST(ModuleStatus, AnImageTooLargeForAPrintRequestIsNotSent) {
  // Such a request could not be built: without this check the row would
  // read as sent and lost ("unknown").
  ModulePrinter printer({"127.0.0.1", 1, false, "", ""});
  CardResult r = printer.print({std::vector<uint8_t>(7u << 20, 0)});
  EXPECT_EQ(r.outcome, CardOutcome::kFailed);
  EXPECT_NE(r.message.find("nothing was sent"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace tavik::cards
