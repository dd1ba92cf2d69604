// The backend's job bookkeeping: the progress record that keeps a job
// cupsd runs again from printing a card twice (same job and data: skipped;
// other data: printed again from where it differs; a damaged or foreign
// record: not trusted; written privately and removed at the end), and the
// job's options read as the filters read them (PPD choices marked in any
// case, "noEjectCard").
#include <cups/cups.h>
#include <cups/ppd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tools/cups/JobOptions.h"
#include "tools/cups/JobProgress.h"
#include "tools/cups/SideChannel.h"

namespace tavik::cups {
namespace {

Card cardOf(uint8_t fill, bool twoSided = false) {
  Card c;
  c.sides.push_back(std::vector<uint8_t>(64, fill));
  if (twoSided) c.sides.push_back(std::vector<uint8_t>(64, uint8_t(fill + 1)));
  return c;
}

class JobProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::buildDir() + "/tools-cups-progress-" + std::to_string(getpid());
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // One run of job 7 over `cards`, confirming the first `printed` of those
  // it does not skip; returns which cards it skipped.
  std::vector<bool> run(const std::vector<Card>& cards, int printed, std::string job = "7") {
    JobProgress p(folder_, "Card", job);
    p.load();
    std::vector<bool> skipped;
    for (const Card& c : cards) {
      skipped.push_back(p.next(c));
      if (!skipped.back() && printed-- > 0) {
        EXPECT_EQ(p.confirm(), 0) << p.note();
      }
    }
    return skipped;
  }

  std::string folder_;
};

TEST_F(JobProgressTest, ARunAgainSkipsOnlyTheCardsConfirmedWithTheSameData) {
  const std::vector<Card> job = {cardOf(1), cardOf(2, true), cardOf(3)};
  struct Case {
    const char* why;
    std::vector<Card> again;
    std::vector<bool> skipped;
  } cases[] = {
      {"the same data: the first card printed is skipped", job, {true, false, false}},
      {"other data from the first card: printed from the start",
       {cardOf(9), cardOf(2, true), cardOf(3)}, {false, false, false}},
      {"the same first card, another second: only the first is skipped",
       {cardOf(1), cardOf(8), cardOf(3)}, {true, false, false}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder_);
    EXPECT_EQ(run(job, 1), (std::vector<bool>{false, false, false})) << c.why;  // jams after 1
    EXPECT_EQ(run(c.again, 0), c.skipped) << c.why;
  }
  // Two runs that each print one card: the third run skips both.
  std::filesystem::remove_all(folder_);
  run(job, 1);
  EXPECT_EQ(run(job, 1), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(run(job, 0), (std::vector<bool>{true, true, false}));
  // Another job of the queue has a record of its own.
  EXPECT_EQ(run(job, 0, "8"), (std::vector<bool>{false, false, false}));
}

// The module stopped answering while card 2 was on its way: nobody can say
// whether it came out. Printing it again could make a second badge, so the
// job run again skips it, says so, and does not count it as printed.
TEST_F(JobProgressTest, ACardLeftUnknownIsNeverPrintedAgainNorCounted) {
  const std::vector<Card> job = {cardOf(1), cardOf(2), cardOf(3)};
  {
    JobProgress first(folder_, "Card", "7");
    first.load();
    ASSERT_FALSE(first.next(job[0]));
    ASSERT_EQ(first.confirm(), 0) << first.note();
    ASSERT_FALSE(first.next(job[1]));
    ASSERT_EQ(first.markUnknown(), 0) << first.note();
    EXPECT_EQ(first.cardsConfirmed(), 1);
    EXPECT_EQ(first.cardsUnknown(), 1);
  }
  JobProgress again(folder_, "Card", "7");
  EXPECT_EQ(again.load(), 1) << "only the card confirmed out counts as printed";
  EXPECT_TRUE(again.next(job[0]));
  EXPECT_FALSE(again.lastWasUnknown());
  EXPECT_TRUE(again.next(job[1])) << "not printed a second time";
  EXPECT_TRUE(again.lastWasUnknown());
  EXPECT_FALSE(again.next(job[2]));
  ASSERT_EQ(again.confirm(), 0);
  EXPECT_EQ(again.cardsConfirmed(), 2);
  EXPECT_EQ(again.cardsUnknown(), 1);

  // Other data at the unknown card's place: that card is this job's no more.
  std::filesystem::remove_all(folder_);
  run({job[0]}, 1);
  {
    JobProgress p(folder_, "Card", "7");
    p.load();
    p.next(job[0]);
    p.next(job[1]);
    ASSERT_EQ(p.markUnknown(), 0);
  }
  EXPECT_EQ(run({job[0], cardOf(7), job[2]}, 0), (std::vector<bool>{true, false, false}));
  // An unknown line with a damaged digest makes the record untrusted.
  JobProgress probe(folder_, "Card", "7");
  std::vector<std::string> digests;
  std::vector<bool> unknown;
  ASSERT_TRUE(JobProgress::parseRecord(test::readFile(probe.path()), "Card", "7", &digests,
                                       &unknown));
  EXPECT_EQ(unknown, (std::vector<bool>{false, true}));
  std::string text = test::readFile(probe.path());
  text[text.find("unknown ") + 9] = 'x';
  EXPECT_FALSE(JobProgress::parseRecord(text, "Card", "7", &digests));
}

TEST_F(JobProgressTest, ADamagedOrForeignRecordIsNotTrusted) {
  const std::vector<Card> job = {cardOf(1), cardOf(2)};
  run(job, 2);
  JobProgress probe(folder_, "Card", "7");
  const std::string path = probe.path();
  const std::string good = test::readFile(path);
  ASSERT_EQ(probe.load(), 2);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // private to CUPS's user

  std::string flipped = good;
  flipped[good.find("card ") + 7] ^= 1;
  std::string otherJob = good;
  otherJob.replace(otherJob.find("job 7"), 5, "job 9");
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"a digest changed", flipped},
      {"cut short", good.substr(0, good.size() / 2)},
      {"without its check line", good.substr(0, good.find("check "))},
      {"written for another job", otherJob},
      {"empty", ""},
      {"not a record", std::string(300, '\xff')},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(test::writeFile(path, c.text)) << c.why;
    JobProgress p(folder_, "Card", "7");
    EXPECT_EQ(p.load(), 0) << c.why;
    EXPECT_NE(p.note().find("not trusted"), std::string::npos) << c.why << ": " << p.note();
    EXPECT_FALSE(p.next(job[0])) << c.why;  // printed again rather than lost
  }
  // The end of the job removes the record.
  ASSERT_TRUE(test::writeFile(path, good));
  JobProgress done(folder_, "Card", "7");
  EXPECT_EQ(done.load(), 2);
  done.finish();
  EXPECT_FALSE(test::fileExists(path));
  // A job id that is not a number, or no folder: nothing is kept.
  EXPECT_EQ(JobProgress(folder_, "Card", "../7").path(), "");
  EXPECT_EQ(JobProgress("", "Card", "7").path(), "");
}

TEST(JobOptions, ChoicesAreReadAsTheFiltersReadThem) {
  const std::string ppd = test::buildDir() + "/tools/cups/tavik-card.ppd";
  struct Case {
    const char* options;
    const char* ppd;  // "" none
    bool eject;
  } cases[] = {
      {"", "ppd", true},  // the queue's default
      {"noEjectCard", "ppd", false},  // how cupsd passes -o EjectCard=False
      {"EjectCard=false", "ppd", false},
      {"ejectcard=FALSE", "ppd", false},
      {"EjectCard=True", "ppd", true},
      {"EjectCard=sideways", "ppd", true},  // no such choice: the default
      {"EjectCard=No", "", false},
      {"noEjectCard", "", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    const auto got = markedChoices(*c.ppd ? ppd.c_str() : nullptr, c.options, {"EjectCard"});
    const std::string choice = got.count("EjectCard") ? got.at("EjectCard") : "";
    EXPECT_EQ(!choiceIsNo(choice), c.eject) << c.options << " " << c.ppd << ": " << choice;
  }
  EXPECT_EQ(choiceNumber("48", 0, 128, 24), 48);
  EXPECT_EQ(choiceNumber("480", 0, 128, 24), 24);
  EXPECT_EQ(choiceNumber("4x", 0, 128, 24), 24);
}

// The card is ISO ID-1 under PWG self-describing names: libcups reads the
// name back to the card's size, the queue's PPD has the size by that name,
// and a job from a queue made before (PageSize=CR80) prints on the default.
TEST(CardPpd, TheCardIsIsoId1UnderItsPwgName) {
  const std::string path = test::buildDir() + "/tools/cups/tavik-card.ppd";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ppd_file_t* ppd = ppdOpenFile(path.c_str());
  ASSERT_NE(ppd, nullptr) << path;
  struct Case {
    const char* name;
    int width, length;  // hundredths of a millimetre
  } cases[] = {
      {"om_cr80_85.6x53.98mm", 8560, 5398},  // landscape, the default
      {"om_cr80_53.98x85.6mm", 5398, 8560},
  };
  for (const Case& c : cases) {
    const pwg_media_t* media = pwgMediaForPWG(c.name);
    ASSERT_NE(media, nullptr) << c.name;
    EXPECT_EQ(media->width, c.width) << c.name;
    EXPECT_EQ(media->length, c.length) << c.name;
    const ppd_size_t* size = ppdPageSize(ppd, c.name);
    ASSERT_NE(size, nullptr) << c.name;
    EXPECT_NEAR(size->width, c.width * 72.0 / 2540.0, 0.01) << c.name;
    EXPECT_NEAR(size->length, c.length * 72.0 / 2540.0, 0.01) << c.name;
    EXPECT_EQ(size->left, 0.0f) << c.name;  // edge to edge
  }
  ppdClose(ppd);
#pragma GCC diagnostic pop
  for (const char* options : {"", "PageSize=CR80", "media=om_cr80_85.6x53.98mm"})
    EXPECT_EQ(markedChoices(path.c_str(), options, {"PageSize"})["PageSize"],
              "om_cr80_85.6x53.98mm")
        << options;
}

// The device ID the backend answers on the side channel carries the
// loaded ribbon; the filter reads it back, and nothing else, as the ribbon.
TEST(SideChannel, TheDeviceIdCarriesTheRibbon) {
  EXPECT_EQ(sideChannelDeviceId("TAVIK TC-D200", "KO"),
            "MFG:TAVIK;MDL:TC-D200;CMD:CP;CLS:PRINTER;RIBBON:KO;");
  struct Case {
    const char* deviceId;
    const char* ribbon;
  } cases[] = {
      {"MFG:TAVIK;MDL:TC-D200;CMD:CP;CLS:PRINTER;RIBBON:KO;", "KO"},
      {"MFG:TAVIK;MDL:TC-D200;RIBBON:YMCKO", "YMCKO"},       // no closing ';'
      {"MFG:TAVIK;MDL:TC-D200;CMD:CP;CLS:PRINTER;", ""},     // not told
      {"MFG:TAVIK;MDL:XRIBBON:K;", ""},                       // inside another value
  };
  for (const Case& c : cases) EXPECT_EQ(ribbonOfDeviceId(c.deviceId), c.ribbon) << c.deviceId;
  EXPECT_EQ(ribbonByName("ko"), ribbonByCode(3));
  EXPECT_EQ(ribbonByName("KOX"), nullptr);
}

}  // namespace
}  // namespace tavik::cups
