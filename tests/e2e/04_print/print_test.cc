// Print images on the spool port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using client::Reply;
using client::TvnpConnection;

TEST(Print, ImageOnTheSpoolPortIsPrintedOnceAndThePrinterIsFreeAfterwards) {
  ServiceConfig s = FirmwareProcess::defaultService();
  s.sdk_ssl = 0;
  FirmwareProcess fw(withService(s));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  auto image = makeTestPrintImage();
  {
    TvnpConnection spool;
    ASSERT_EQ(spool.connect(fw.address(), 9100, false), 0);
    // In small pieces, as a driver's socket may deliver them.
    for (size_t pos = 0; pos < image.size(); pos += 1000)
      ASSERT_EQ(spool.sendAll(image.data() + pos, std::min<size_t>(1000, image.size() - pos)), 0);
    spool.finishSending();
    size_t extra = 99;
    EXPECT_TRUE(spool.waitClosed(20000, &extra));
    EXPECT_EQ(extra, 0u);  // a print stream gets no reply
  }
  ASSERT_TRUE(waitFor([&] { return fw.cardsPrinted() >= 1; }, std::chrono::seconds(30)))
      << fw.printer("state");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fw.cardsPrinted(), 1);

  TvnpConnection sdk;
  ASSERT_EQ(sdk.connect(fw.address(), 11110, false), 0);
  Reply r;
  ASSERT_EQ(sdk.request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &r), 0);
  std::string id = std::string(r.args.at(1).begin(), r.args.at(1).end()).c_str();
  EXPECT_TRUE(waitFor([&] {
    Reply o;
    return sdk.request(tvcid::kIsOpenDevice, {encodeWireText(id)}, &o) == 0 && o.ok();
  }));
}

// Print jobs whose clients close at once, several at a time, take turns on
// the printer; meanwhile the spool port still answers a status request
// promptly (the service must not stall while one job waits for the
// printer that another job's end releases).
TEST(Print, ConcurrentJobsThatCloseAtOnceLeaveTheSpoolPortResponsive) {
  FirmwareProcess fw;
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  std::vector<uint8_t> frame = {'C', 'P', 0x02, 0x00};
  frame.resize(8);
  storeU32(frame.data() + 4, 108);
  frame.resize(108, 0x5A);
  const int kRounds = 3, kJobs = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> jobs;
    for (int i = 0; i < kJobs; ++i) {
      jobs.emplace_back([&] {
        TvnpConnection job;
        if (job.connect(fw.address(), 9100, false) == 0) job.sendAll(frame);
      });  // closed right after the frame
    }
    for (auto& t : jobs) t.join();
    auto t0 = std::chrono::steady_clock::now();
    TvnpConnection status;
    ASSERT_EQ(status.connect(fw.address(), 9100, false), 0) << status.error();
    Reply r;
    ASSERT_EQ(status.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r), 0) << status.error();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.ok());
    // Generous for a loaded machine; a stalled service takes about 10 s.
    EXPECT_LT(took, std::chrono::seconds(2)) << "round " << round;
  }
  // Every job reached the printer, one whole frame (108 bytes) each.
  auto written = [&] {
    int n = 0;
    for (const sim::TranscriptEntry& e : fw.exchanges()) {
      if (e.op == "WRITE" && e.arg == frame.size() && !e.in.empty() &&
          std::equal(e.in.begin(), e.in.end(), frame.begin()))
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(waitFor([&] { return written() == kRounds * kJobs; }, std::chrono::seconds(30)))
      << written() << "\n" << fw.transcript();
}

TEST(Print, SecondRequestOnTheSpoolPortClosesTheConnection) {
  FirmwareProcess fw;
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  TvnpConnection spool;
  ASSERT_EQ(spool.connect(fw.address(), 9100, false), 0);
  Reply r;
  ASSERT_EQ(spool.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r), 0) << spool.error();
  EXPECT_TRUE(r.ok());
  EXPECT_NE(spool.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r), 0);
  EXPECT_TRUE(spool.waitClosed(5000));
}

// tavikctl print follows the card by the printer's status words until it
// is out or a fault stays, and says which in the words' own terms;
// --no-wait ends when the module has taken the image, whatever follows.
struct TavikctlPrintCase {
  const char* name;
  const char* printerSetup;  // control line before printing, "" for none
  const char* flags;
  int exitStatus;
  std::vector<std::string> said;
  std::string notSaid;
  int cardsPrinted;
  bool pageHeld;  // afterwards tavikctl status shows "print data present"
};

class TavikctlPrint : public ::testing::TestWithParam<TavikctlPrintCase> {};

TEST_P(TavikctlPrint, FollowsTheCardUntilItIsOutOrAFaultStays) {
  const TavikctlPrintCase& c = GetParam();
  FirmwareOptions o;
  o.printerTimeScale = 0.2;  // a card keeps the printer busy for about a second
  FirmwareProcess fw(o);
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  if (*c.printerSetup != '\0') {
    ASSERT_EQ(fw.printer(c.printerSetup), "OK");
  }
  std::string file = fw.root() + "/card.prn";
  auto image = makeTestPrintImage(96, 48);
  writeFile(file, std::string(image.begin(), image.end()));
  std::string out;
  EXPECT_EQ(fw.tavikctl("print " + file + " " + c.flags, &out), c.exitStatus) << out;
  for (const std::string& words : c.said) EXPECT_NE(out.find(words), std::string::npos) << out;
  EXPECT_EQ(out.find(c.notSaid), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] { return fw.printer("state").find("\"busy\":false") != std::string::npos; }))
      << fw.printer("state");
  EXPECT_EQ(fw.cardsPrinted(), c.cardsPrinted) << fw.printer("state");
  std::string status;
  ASSERT_EQ(fw.tavikctl("status", &status), 0) << status;
  EXPECT_EQ(status.find("print data present") != std::string::npos, c.pageHeld) << status;
  // At rest the head is lifted and a card may wait in the hopper: idle.
  EXPECT_NE(status.find(": idle"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TavikctlPrint,
    ::testing::Values(
        TavikctlPrintCase{"CardPrinted", "", "", 0,
                          {"taken by the module", "the card is out"}, "fault", 1, false},
        TavikctlPrintCase{"HopperEmptied", "hopper 0", "", 1,
                          {"printer fault: card-in fault, printing fault", "hopper empty"},
                          "the card is out", 0, true},
        TavikctlPrintCase{"RibbonEnded", "ribbon empty", "", 1,
                          {"printer fault: ribbon empty", "card in the printer"}, "the card is out",
                          0, true},
        // As before following: done once the module has the image.
        TavikctlPrintCase{"NoWait", "hopper 0", "--no-wait", 0, {"taken by the module"},
                          "hopper empty", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::test
