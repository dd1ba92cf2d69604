// The runs kept on disk: which state changes a row may make, and what a
// program that dies in the middle of a run leaves for the next one (run in
// a child process that ends without closing anything).
#include "tools/cards/RunStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace tavik::cards {
namespace {

namespace fs = std::filesystem;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("runstore-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string db() const { return (dir_ / "runs.sqlite").string(); }

  std::unique_ptr<RunStore> open() {
    std::string error;
    auto store = RunStore::open(db(), &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  // A run of `n` rows, the last one skipped.
  int64_t makeRun(RunStore& store, int n) {
    RunRecord run;
    run.name = "badges";
    run.design = "{}";
    run.columns = {"name", "number"};
    run.folder = dir_.string();
    ModuleAddress m{"10.0.0.2", 11110, true, "clerk", "secret-pw", "Front desk"};
    run.modules = {m};
    std::vector<RowRecord> rows;
    for (int i = 0; i < n; ++i) {
      RowRecord r;
      r.index = i;
      r.line = i + 2;
      r.fields = {"Name " + std::to_string(i), std::to_string(1000 + i)};
      if (i == n - 1) {
        r.state = RowState::kSkipped;
        r.message = "the text does not fit its box";
      }
      rows.push_back(r);
    }
    EXPECT_TRUE(store.createRun(&run, rows)) << store.lastError();
    return run.id;
  }

  fs::path dir_;
};

RowRecord rowOf(RunStore& store, int64_t run, int index) {
  for (RowRecord& r : store.rows(run)) {
    if (r.index == index) return r;
  }
  return {};
}

TEST_F(Store, RowsMoveOnlyAlongTheirWay) {
  auto store = open();
  const int64_t run = makeRun(*store, 5);
  EXPECT_EQ(store->waitingRows(run), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(rowOf(*store, run, 4).state, RowState::kSkipped);
  EXPECT_EQ(rowOf(*store, run, 1).fields, (std::vector<std::string>{"Name 1", "1001"}));

  // A row is sent once: the second worker to ask is refused.
  EXPECT_TRUE(store->markPrinting(run, 0, "10.0.0.2"));
  EXPECT_FALSE(store->markPrinting(run, 0, "10.0.0.3"));
  EXPECT_FALSE(store->markPrinting(run, 4, "10.0.0.3"));  // skipped rows are never sent
  EXPECT_TRUE(store->finishRow(run, 0, RowState::kDone, "printed on 10.0.0.2"));
  EXPECT_FALSE(store->finishRow(run, 0, RowState::kFailed, "late"));  // done stays done
  EXPECT_EQ(rowOf(*store, run, 0).module, "10.0.0.2");
  EXPECT_EQ(rowOf(*store, run, 0).attempts, 1);

  // The printer took no card: the row waits again, for any module.
  ASSERT_TRUE(store->markPrinting(run, 1, "10.0.0.2"));
  EXPECT_TRUE(store->putBack(run, 1, "out of cards"));
  EXPECT_EQ(rowOf(*store, run, 1).state, RowState::kWaiting);
  ASSERT_TRUE(store->markPrinting(run, 1, "10.0.0.3"));
  EXPECT_EQ(rowOf(*store, run, 1).attempts, 2);
  EXPECT_TRUE(store->finishRow(run, 1, RowState::kFailed, "ribbon empty"));

  ASSERT_TRUE(store->markPrinting(run, 2, "10.0.0.3"));
  EXPECT_EQ(store->cancelWaiting(run), 1);  // row 3; row 2 is on its way
  EXPECT_EQ(rowOf(*store, run, 3).state, RowState::kCancelled);
  EXPECT_TRUE(store->finishRow(run, 2, RowState::kDone, "printed"));

  auto counts = store->counts(run);
  EXPECT_EQ(counts[RowState::kDone], 2);
  EXPECT_EQ(counts[RowState::kFailed], 1);
  EXPECT_EQ(counts[RowState::kCancelled], 1);
  EXPECT_EQ(counts[RowState::kSkipped], 1);

  // A reprint brings back failed and cancelled rows, never done or skipped ones.
  EXPECT_EQ(store->reprint(run, {0, 1}), 1);
  EXPECT_EQ(store->waitingRows(run), (std::vector<int>{1}));
  EXPECT_EQ(store->reprint(run, {}), 1);
  EXPECT_EQ(store->waitingRows(run), (std::vector<int>{1, 3}));
}

TEST_F(Store, ARunAndItsModulesReadBackWithoutThePassword) {
  int64_t id = 0;
  {
    auto store = open();
    id = makeRun(*store, 2);
    EXPECT_TRUE(store->setRunState(id, RunState::kPaused, "paused by the clerk"));
  }
  auto store = open();
  auto run = store->run(id);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->name, "badges");
  EXPECT_EQ(run->state, RunState::kPaused);
  EXPECT_EQ(run->message, "paused by the clerk");
  EXPECT_EQ(run->columns, (std::vector<std::string>{"name", "number"}));
  ASSERT_EQ(run->modules.size(), 1u);
  EXPECT_EQ(run->modules[0].name(), "10.0.0.2:11110");
  EXPECT_TRUE(run->modules[0].tls);
  EXPECT_EQ(run->modules[0].user, "clerk");
  EXPECT_EQ(run->modules[0].password, "");
  // The module's name when the run was made, beside its address; a run
  // started again on another module takes that one's.
  EXPECT_EQ(run->modules[0].label, "Front desk");
  ModuleAddress other{"10.0.0.3", 11110, true, "", "", ""};
  ASSERT_TRUE(store->setModules(id, {run->modules[0], other}));
  run = store->run(id);
  ASSERT_EQ(run->modules.size(), 2u);
  EXPECT_EQ(run->modules[0].label, "Front desk");
  EXPECT_EQ(run->modules[1].label, "");
  store.reset();
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(test::readFile(entry.path().string()).find("secret-pw"), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(open()->runs().size(), 1u);
}

// A run whose module list was damaged on disk (a hand edit, another
// program's bug) reads with the damaged fields empty: no exception reaches
// the dashboard or tavik-cards.
TEST_F(Store, ADamagedModuleListReadsAsEmptyFields) {
  const int64_t id = makeRun(*open(), 1);
  sqlite3* sql = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &sql), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(sql,
                         "UPDATE runs SET modules='[{\"host\":5,\"port\":\"x\",\"tls\":\"yes\","
                         "\"user\":[],\"label\":7},{\"host\":\"10.0.0.9\",\"port\":70000}]'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(sql);
  auto store = open();
  auto run = store->run(id);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->modules.size(), 2u);
  EXPECT_EQ(run->modules[0].host, "");
  EXPECT_EQ(run->modules[0].port, 0);
  EXPECT_FALSE(run->modules[0].tls);
  EXPECT_EQ(run->modules[0].label, "");
  EXPECT_EQ(run->modules[1].name(), "10.0.0.9");
  EXPECT_EQ(store->runs().size(), 1u);
}

TEST_F(Store, AProgramKilledInTheMiddleOfARunLeavesNoRowToBePrintedTwice) {
  int64_t id = 0;
  {
    auto store = open();
    id = makeRun(*store, 6);
    store->setRunState(id, RunState::kRunning);
  }
  // The child prints rows 0 and 1, sends row 2 and row 3 to modules, and
  // is killed before either answers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto store = RunStore::open(db(), &error);
    bool ok = store != nullptr;
    for (int r : {0, 1}) {
      ok = ok && store->markPrinting(id, r, "10.0.0.2") &&
           store->finishRow(id, r, RowState::kDone, "printed on 10.0.0.2");
    }
    ok = ok && store->markPrinting(id, 2, "10.0.0.2") && store->markPrinting(id, 3, "10.0.0.3");
    if (!ok) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto store = open();
  EXPECT_EQ(store->rowsInDoubtAtOpen(), 2);
  EXPECT_EQ(rowOf(*store, id, 0).state, RowState::kDone);
  EXPECT_EQ(rowOf(*store, id, 1).state, RowState::kDone);
  for (int r : {2, 3}) {
    const RowRecord row = rowOf(*store, id, r);
    EXPECT_EQ(row.state, RowState::kUnknown) << r;
    EXPECT_EQ(row.message, "unknown, check the output tray") << r;
    EXPECT_EQ(row.attempts, 1) << r;
  }
  EXPECT_EQ(rowOf(*store, id, 2).module, "10.0.0.2");
  EXPECT_EQ(rowOf(*store, id, 3).module, "10.0.0.3");
  // Rows in doubt are not handed out again by themselves; the run goes on.
  EXPECT_EQ(store->waitingRows(id), (std::vector<int>{4}));
  EXPECT_EQ(store->run(id)->state, RunState::kRunning);
  EXPECT_FALSE(store->markPrinting(id, 2, "10.0.0.2"));
  // A second open finds nothing more in doubt.
  store.reset();
  EXPECT_EQ(open()->rowsInDoubtAtOpen(), 0);
}

// The dashboard and tavik-cards keep one data folder: while one program
// prints, another that opens the store takes nothing of its for left
// over, and both write to it at once without losing a change.
TEST_F(Store, TwoProgramsShareOneStoreWithoutTakingTheOthersCardsForLost) {
  auto printing = open();
  const int64_t id = makeRun(*printing, 41);
  ASSERT_TRUE(printing->setRunState(id, RunState::kRunning));
  ASSERT_TRUE(printing->markPrinting(id, 0, "10.0.0.2"));
  EXPECT_TRUE(printing->aloneAtOpen());

  auto other = open();
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->aloneAtOpen());
  EXPECT_EQ(other->rowsInDoubtAtOpen(), 0);
  EXPECT_EQ(rowOf(*other, id, 0).state, RowState::kPrinting);

  // A second program prints rows 1..20 while this one makes runs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto store = RunStore::open(db(), &error);
    bool ok = store != nullptr && !store->aloneAtOpen();
    for (int r = 1; ok && r <= 20; ++r) {
      ok = store->markPrinting(id, r, "10.0.0.3") &&
           store->finishRow(id, r, RowState::kDone, "printed on 10.0.0.3");
    }
    ::_exit(ok ? 0 : 3);
  }
  for (int i = 0; i < 10; ++i) makeRun(*other, 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(printing->runs().size(), 11u);
  for (int r = 1; r <= 20; ++r) EXPECT_EQ(rowOf(*printing, id, r).state, RowState::kDone) << r;
  EXPECT_TRUE(printing->finishRow(id, 0, RowState::kDone, "printed on 10.0.0.2"));

  // The last program gone, a card left on its way is in doubt again.
  ASSERT_TRUE(printing->markPrinting(id, 21, "10.0.0.2"));
  printing.reset();
  other.reset();
  auto next = open();
  EXPECT_TRUE(next->aloneAtOpen());
  EXPECT_EQ(next->rowsInDoubtAtOpen(), 1);
  EXPECT_EQ(rowOf(*next, id, 21).state, RowState::kUnknown);
  EXPECT_EQ(rowOf(*next, id, 0).state, RowState::kDone);
}

TEST_F(Store, ARequestKeyNamesOneRun) {
  auto store = open();
  RunRecord run;
  run.name = "badges";
  run.design = "{}";
  run.folder = dir_.string();
  RowRecord row;
  row.fields = {"Jane"};
  ASSERT_TRUE(store->createRun(&run, {row}, "key-1")) << store->lastError();
  EXPECT_EQ(store->runOfRequest("key-1"), run.id);
  EXPECT_EQ(store->runOfRequest("key-2"), std::nullopt);
  // The run and its key are one transaction: a second run with the key is
  // not stored at all, rows included.
  RunRecord second = run;
  EXPECT_FALSE(store->createRun(&second, {row, row}, "key-1"));
  EXPECT_EQ(store->runs().size(), 1u);
  EXPECT_EQ(store->runOfRequest("key-1"), run.id);
  RunRecord third = run;
  ASSERT_TRUE(store->createRun(&third, {row}, "")) << store->lastError();
  EXPECT_EQ(store->rows(third.id).size(), 1u);
  EXPECT_EQ(store->runs().size(), 2u);
}

TEST_F(Store, TheDatabaseIsThePcUsersAloneWhateverTheUmask) {
  const mode_t previous = ::umask(022);
  // A store an older program left readable by everyone is closed too.
  ASSERT_TRUE(test::writeFile(db() + "-wal", ""));
  ::chmod((db() + "-wal").c_str(), 0644);
  auto store = open();
  ::umask(previous);
  ASSERT_NE(store, nullptr);
  makeRun(*store, 2);
  for (const std::string& file : {db(), db() + "-wal", db() + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
}

}  // namespace
}  // namespace tavik::cards
