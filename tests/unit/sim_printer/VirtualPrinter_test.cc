/*
 * Drives the virtual printer through a DeviceFile on /dev/usblp0 the way a driver would, with
 * ioctl requests for the device id, command writes and command reads, and checks the replies, the
 * two status words and the fault bits. Control lines, sent through ctl or printer_.control, first
 * set up conditions such as hopper count, cover, injected faults, short or failing replies, chaos
 * and plugging. Mechanism actions run on timers, so tests wait on word A through waitIdle before
 * they read results. A parameter table pairs each setup and frame with the word B bits it must
 * raise.
 */
#include "sim/printer/VirtualPrinter.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/unit/sim_printer/PrinterLink.h"

namespace tavik {
namespace {

using sim::word_a::kActivity;
using test::PrinterLink;
using test::VirtualPrinterTest;
using test::waitFor;

// ------------------------------------------------------------ driver requests

TEST_F(VirtualPrinterTest, DeviceIdCarriesBigEndianLengthThatCountsItself) {
  // Filled with 0xEE so bytes the printer did not write stand out.
  std::vector<uint8_t> buffer(1024, 0xEE);
  int r = link_.file().ioctl(test::withSize(test::kDeviceIdRequest, 1024), buffer.data(), 1024);
  ASSERT_GT(r, 2);
  // Big-endian length in the first two bytes, counting those two as well: a length of 40 means 38
  // bytes of id text.
  size_t length = static_cast<size_t>(buffer[0] << 8 | buffer[1]);
  EXPECT_EQ(length, static_cast<size_t>(r));
  std::string id(buffer.begin() + 2, buffer.begin() + r);
  EXPECT_EQ(id.rfind("MFG:TAVIK;MDL:TC-D200;CMD:", 0), 0u) << id;
  EXPECT_EQ(id.back(), ';');
}

TEST_F(VirtualPrinterTest, IdentificationAnswersTheIdText) {
  auto id = link_.ask({0x50, 0x06, 0x00});
  EXPECT_EQ(std::string(id.begin(), id.end()), "TAVIK TC-D200");
  // The identification can be rewritten: model field first, then vendor.
  std::vector<uint8_t> set(19, 0);
  set[0] = 0x50;
  set[1] = 0x06;
  std::memcpy(&set[3], "CD", 2);
  std::memcpy(&set[11], "AB", 2);
  EXPECT_EQ(link_.send(set), 19);
  id = link_.ask({0x50, 0x06, 0x00});
  EXPECT_EQ(std::string(id.begin(), id.end()), "AB CD");
}

TEST_F(VirtualPrinterTest, RequestNumberSizeMustMatchTheBuffer) {
  std::vector<uint8_t> buffer(32, 0);
  errno = 0;
  // Request size 16 against a 32-byte buffer is rejected with EINVAL.
  EXPECT_EQ(link_.file().ioctl(test::withSize(test::kCommandReadRequest, 16), buffer.data(), 32), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // A request number the printer does not serve gives ENOTTY.
  EXPECT_EQ(link_.file().ioctl(0x80205077, buffer.data(), 32), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST_F(VirtualPrinterTest, UnknownReadAnswersNothingAndUnknownWriteIsIgnored) {
  int result = -2;
  // An unknown query still succeeds, with an empty reply.
  auto reply = link_.ask({0x50, 0x7E, 0x00}, 32, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(link_.send({0x40, 0x99, 0x00}), 3);
  // A write returns the frame length even when the frame is unknown or too short to carry a
  // command.
  EXPECT_EQ(link_.send({0x77}), 1);  // short frame: no crash, no effect
  EXPECT_EQ(link_.wordB(), 0u);
}

// ------------------------------------------------------------ status

TEST_F(VirtualPrinterTest, StatusRoundTrip) {
  // Word A at byte 0, word B at byte 4, hopper count at byte 8; at rest there is no activity bit
  // and no fault.
  auto s = link_.ask({0x00, 0x00, 0x00});
  ASSERT_EQ(s.size(), 12u);
  uint32_t a = loadU32(s.data());
  EXPECT_EQ(a & kActivity, 0u);
  EXPECT_NE(a & sim::word_a::kDualSide, 0u);
  EXPECT_NE(a & sim::word_a::kHopperCard, 0u);
  EXPECT_NE(a & sim::word_a::kHeadLifted, 0u);
  EXPECT_EQ(a & (sim::word_a::kCardInside | sim::word_a::kCardAtStation), 0u);
  EXPECT_EQ(loadU32(s.data() + 4), 0u);
  EXPECT_EQ(s[8], 5);  // hopper count

  // Bytes 10 and 11 hold the ribbon remaining low byte first, so 0x1234 reads back as 0x34, 0x12;
  // byte 8 gives the second argument.
  printer_.model().setRibbon(0x1234, 3);
  auto x = link_.ask({0x02, 0x00, 0x00});
  ASSERT_EQ(x.size(), 16u);
  EXPECT_EQ(x[8], 3);
  EXPECT_EQ(x[10], 0x34);
  EXPECT_EQ(x[11], 0x12);
}

TEST_F(VirtualPrinterTest, QueriesAnswerWithTheirLayouts) {
  auto t = link_.ask({0x50, 0x10, 0x00});
  EXPECT_EQ(t.size(), 4u);
  EXPECT_FALSE(link_.ask({0x50, 0x01, 0x00}).empty());
  EXPECT_EQ(link_.ask({0x50, 0x11, 0x00}).size(), 4u);
  EXPECT_FALSE(link_.ask({0x50, 0x03, 0x00}, 1024).empty());
  // Serial: long field of 16 bytes.
  std::vector<uint8_t> serial(19, 0);
  serial[0] = 0x50;
  serial[1] = 0x02;
  std::memcpy(&serial[3], "SN-0042", 7);
  link_.send(serial);
  auto sn = link_.ask({0x50, 0x02, 0x00}, 256);
  EXPECT_EQ(std::string(sn.begin(), sn.end()), "SN-0042");
  // Data banks: select, then write and read the value.
  link_.send({0x50, 0x21, 0x00, 0x07, 0x00, 0x00, 0x00});
  link_.send({0x50, 0x22, 0x00, 0xDE, 0xAD, 0xBE, 0xEF});
  link_.send({0x50, 0x21, 0x00, 0x08, 0x00, 0x00, 0x00});
  EXPECT_EQ(link_.ask({0x50, 0x22, 0x00}, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  link_.send({0x50, 0x21, 0x00, 0x07, 0x00, 0x00, 0x00});
  EXPECT_EQ(link_.ask({0x50, 0x22, 0x00}, 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(VirtualPrinterTest, ModeFramesSetTheirWordABits) {
  link_.send({0x40, 0x0C, 0x00});
  EXPECT_NE(link_.wordA() & sim::word_a::kSbsMode, 0u);
  link_.send({0x40, 0x0D, 0x00});
  EXPECT_EQ(link_.wordA() & sim::word_a::kSbsMode, 0u);
  link_.send({0x40, 0x1D, 0x00});
  EXPECT_NE(link_.wordA() & sim::word_a::kTestMode, 0u);
  // Bytes 3 and 4 come before 16 characters of space-padded text; the state shows it as the second
  // LCD line with the spaces gone.
  std::vector<uint8_t> lcd = {0x40, 0x20, 0x00, 0x00, 0x01};
  for (char c : std::string("HELLO           ")) lcd.push_back(static_cast<uint8_t>(c));
  link_.send(lcd);
  EXPECT_NE(printer_.model().stateJson().find("\"lcd\":[\"\",\"HELLO\"]"), std::string::npos);
}

// ------------------------------------------------------------ mechanism

TEST_F(VirtualPrinterTest, CardInMoveOutRaiseAndDropActivityBits) {
  // 0.5 turns the 1200 ms feed into 600 ms, so the read right after the send still finds the
  // taking-in bit.
  printer_.model().setTimeScale(0.5);  // 600 ms feed: long enough to see
  link_.send({0x40, 0x01, 0x00});
  EXPECT_NE(link_.wordA() & sim::word_a::kTakingIn, 0u);
  ASSERT_TRUE(link_.waitIdle());
  uint32_t a = link_.wordA();
  EXPECT_NE(a & sim::word_a::kCardInside, 0u);
  EXPECT_EQ(link_.wordB(), 0u);

  link_.send({0x40, 0x07, 0x00});  // to the contact station
  EXPECT_NE(link_.wordA() & sim::word_a::kToContact, 0u);
  ASSERT_TRUE(link_.waitIdle());
  EXPECT_NE(link_.wordA() & sim::word_a::kCardAtStation, 0u);
  // A contact frame at the station finishes without a fault.
  link_.send({0x40, 0x12, 0x00});
  ASSERT_TRUE(link_.waitIdle());
  EXPECT_EQ(link_.wordB(), 0u);

  link_.send({0x40, 0x02, 0x00});
  EXPECT_NE(link_.wordA() & sim::word_a::kEjecting, 0u);
  ASSERT_TRUE(link_.waitIdle());
  EXPECT_EQ(link_.wordA() & sim::word_a::kCardInside, 0u);
  EXPECT_EQ(link_.wordB(), 0u);
  EXPECT_EQ(printer_.model().ejectedCards().size(), 1u);
  // Byte 8 of the status: the hopper's 5 cards less the one taken in.
  EXPECT_EQ(link_.ask({0x00, 0x00, 0x00})[8], 4);  // one card fewer in the hopper
}

// One row of the fault table: a control line, the frame sent after it, and the word B bits that
// frame must raise.
struct FaultCase {
  const char* name;
  const char* setup;  // control line run first ("" for none)
  std::vector<uint8_t> frame;
  uint32_t fault;
};

class ActionFaults : public VirtualPrinterTest,
                     public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ActionFaults, ImpossibleActionSetsItsFaultBitAndClearStatusClearsIt) {
  const FaultCase& c = GetParam();
  // An empty setup string means no control line.
  if (*c.setup) {
    // Sent straight to the printer object rather than over the control socket.
    ASSERT_EQ(printer_.control(c.setup), "OK");
  }
  link_.send(c.frame);
  ASSERT_TRUE(link_.waitIdle());
  // Only the expected bits are checked; others may be set too.
  EXPECT_EQ(link_.wordB() & c.fault, c.fault) << c.name;
  // This frame clears word B entirely.
  link_.send({0x40, 0xF0, 0x00});
  EXPECT_EQ(link_.wordB(), 0u);
}

// Test names use the row index, since the descriptive names contain spaces and commas that gtest
// does not accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Table, ActionFaults,
    ::testing::Values(
        FaultCase{"card in, empty hopper", "hopper 0", {0x40, 0x01, 0x00}, 0x01},
        FaultCase{"card in, card already inside", "place print", {0x40, 0x01, 0x00}, 0x01},
        FaultCase{"card in, cover open", "cover open", {0x40, 0x01, 0x00}, 0x01},
        FaultCase{"card out without card", "", {0x40, 0x02, 0x00}, 0x04},
        FaultCase{"card out back without card", "", {0x40, 0x03, 0x00}, 0x400000},
        FaultCase{"move to print without card", "", {0x40, 0x05, 0x00}, 0x02},
        FaultCase{"move to magnetic without card", "", {0x40, 0x06, 0x00}, 0x08},
        FaultCase{"move to device without card", "", {0x40, 0x0A, 0x00}, 0x80},
        FaultCase{"move from in without card", "", {0x40, 0x14, 0xC2}, 0x20},
        FaultCase{"move from out without card", "", {0x40, 0x15, 0x7F}, 0x10},
        FaultCase{"rotate without card", "", {0x40, 0x1C, 0x00}, 0x40},
        FaultCase{"contact away from the station", "place print", {0x40, 0x12, 0x00}, 0x800},
        FaultCase{"magnetic read without card", "", {0x40, 0x30, 0x01}, 0x08},
        FaultCase{"injected eject fault", "failnext 0x4", {0x40, 0x02, 0x00}, 0x04},
        FaultCase{"injected magnetic fault", "failnext 0x8000", {0x40, 0x30, 0x01}, 0x8000}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Each control line shows at once, with no wait: cover and busy in word A, fault as exactly that
// word B value, and an empty hopper as the hopper bit cleared.
TEST_F(VirtualPrinterTest, InjectedConditionsShowInTheWords) {
  EXPECT_EQ(ctl("cover open"), "OK");
  EXPECT_NE(link_.wordA() & sim::word_a::kCoverOpen, 0u);
  EXPECT_EQ(ctl("cover closed"), "OK");
  EXPECT_EQ(link_.wordA() & sim::word_a::kCoverOpen, 0u);
  EXPECT_EQ(ctl("busy on"), "OK");
  EXPECT_NE(link_.wordA() & sim::word_a::kSbsBusy, 0u);
  EXPECT_EQ(ctl("busy off"), "OK");
  EXPECT_EQ(link_.wordA() & sim::word_a::kSbsBusy, 0u);
  EXPECT_EQ(ctl("fault 0x4000"), "OK");
  EXPECT_EQ(link_.wordB(), 0x4000u);
  EXPECT_EQ(ctl("hopper 0"), "OK");
  EXPECT_EQ(link_.wordA() & sim::word_a::kHopperCard, 0u);
  EXPECT_EQ(ctl("bogus"), "ERR unknown command");
}

TEST_F(VirtualPrinterTest, StateIsSetAndReadAsJson) {
  // set takes a JSON object here and key=value pairs below.
  EXPECT_EQ(ctl(R"(set {"hopper":2, "cover":"open", "ribbonRemaining":9, "sbs":true})"), "OK");
  std::string state = ctl("state");
  for (const char* part : {"\"hopper\":2", "\"cover\":\"open\"", "\"ribbonRemaining\":9",
                           "\"sbs\":true", "\"plugged\":true"}) {
    EXPECT_NE(state.find(part), std::string::npos) << part << " in " << state;
  }
  EXPECT_NE(link_.wordA() & sim::word_a::kSbsMode, 0u);
  // One wrong key: nothing changes.
  EXPECT_EQ(ctl("set hopper=4 colour=blue").rfind("ERR", 0), 0u);
  EXPECT_EQ(ctl("set {\"hopper\":-1}").rfind("ERR", 0), 0u);
  EXPECT_NE(ctl("state").find("\"hopper\":2"), std::string::npos);
  EXPECT_EQ(ctl("set hopper=4 cover=closed"), "OK");
  // The trailing comma keeps a value such as 40 from matching.
  EXPECT_NE(ctl("state").find("\"hopper\":4,"), std::string::npos);
}

TEST_F(VirtualPrinterTest, CleaningNeedsCoverOpenAndEmptyHopper) {
  // With the cover closed and cards in the hopper, cleaning does not start.
  link_.send({0x40, 0x1E, 0x00});
  EXPECT_EQ(link_.wordA() & sim::word_a::kTestMode, 0u);
  ctl("cover open");
  ctl("hopper 0");
  // At scale 1.0 the 5 s cleaning is still running when word A is read.
  printer_.model().setTimeScale(1.0);  // 5 s: stays visible
  link_.send({0x40, 0x1E, 0x00});
  EXPECT_NE(link_.wordA() & sim::word_a::kTestMode, 0u);
}

TEST_F(VirtualPrinterTest, DriverFaultInjection) {
  // short 1 cuts the next reply by one byte, 11 instead of 12; the reply after it is whole again.
  ctl("short 1");
  EXPECT_EQ(link_.ask({0x00, 0x00, 0x00}).size(), 11u);
  EXPECT_EQ(link_.ask({0x00, 0x00, 0x00}).size(), 12u);
  // ioerror 1 fails the next request with EIO, then replies return to normal.
  ctl("ioerror 1");
  int result = 0;
  errno = 0;
  link_.ask({0x00, 0x00, 0x00}, 32, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(link_.ask({0x00, 0x00, 0x00}).size(), 12u);
}

TEST_F(VirtualPrinterTest, ChaosFromASeedRepeatsItself) {
  auto run = [&] {
    std::string pattern;
    for (int i = 0; i < 40; ++i) {
      int result = 0;
      auto s = link_.ask({0x00, 0x00, 0x00}, 32, &result);
      // E for a failed read, S for a short reply, . for a whole one.
      pattern += result < 0 ? 'E' : s.size() == 11 ? 'S' : '.';
    }
    return pattern;
  };
  // The same seed twice must give the same 40-character pattern; this seed and value give both
  // failures and whole replies.
  ASSERT_EQ(ctl("chaos 7 30"), "OK");
  std::string first = run();
  ASSERT_EQ(ctl("chaos 7 30"), "OK");
  EXPECT_EQ(run(), first);
  EXPECT_NE(first.find('E'), std::string::npos) << first;
  EXPECT_NE(first.find('.'), std::string::npos) << first;
  // With 0 as the second value no reply is disturbed.
  ASSERT_EQ(ctl("chaos 7 0"), "OK");
  EXPECT_EQ(run(), std::string(40, '.'));
}

// ------------------------------------------------------------ plug and unplug

TEST_F(VirtualPrinterTest, UnplugFailsOpenFilesAndNewOpensUntilPluggedAgain) {
  // Unplugging makes requests on the open file, and any new open, fail with ENODEV.
  ASSERT_EQ(ctl("unplug"), "OK");
  int result = 0;
  errno = 0;
  link_.ask({0x00, 0x00, 0x00}, 32, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ENODEV);
  PrinterLink second;
  errno = 0;
  EXPECT_EQ(second.open(), -1);
  EXPECT_EQ(errno, ENODEV);

  // Plugging back lets new opens work; the old file is not revived.
  ASSERT_EQ(ctl("plug"), "OK");
  link_.ask({0x00, 0x00, 0x00}, 32, &result);
  EXPECT_EQ(result, -1) << "a file opened before the unplug stays dead";
  PrinterLink third;
  ASSERT_EQ(third.open(), 0);
  EXPECT_EQ(third.ask({0x00, 0x00, 0x00}).size(), 12u);
  // The unplug is recorded in the transcript.
  EXPECT_NE(test::readFile(root_.path("/sim/printer/transcript.log")).find("UNPLUG"),
            std::string::npos);
}

}  // namespace
}  // namespace tavik
