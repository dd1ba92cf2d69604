/*
 * Tests CardLink's reader lookup, its retry timing and its reader-options record against files
 * written into a temporary sysroot. findReader joins the USB device listing with the pcscd reader
 * map: the selector chooses ports, the T: lines give the device numbers on those ports, and a map
 * line is taken when its device field is one of them and its name fits the encoder kind. The retry
 * tests run on a clock that only adds up requested sleeps, so their expected totals are exact. The
 * options tests read a flag word and four fixed-size name slots from the record.
 */
#include "smartcard/CardLink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"
#include "sim/printer/VirtualPrinter.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestClock.h"

namespace tavik::test {
namespace {

// The kernel's list as the module shows it: a printer on port 0 and devices
// 4, 5 and 12 on ports 1, 2 and 3.
const char kDevices[] =
    "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 1\n"
    "P:  Vendor=1d6b ProdID=0002 Rev= 2.06\n"
    "\n"
    "T:  Bus=01 Lev=02 Prnt=02 Port=00 Cnt=01 Dev#=  3 Spd=12   MxCh= 0\n"
    "T:  Bus=01 Lev=02 Prnt=02 Port=01 Cnt=02 Dev#=  4 Spd=12   MxCh= 0\n"
    "T:  Bus=01 Lev=02 Prnt=02 Port=02 Cnt=03 Dev#=  5 Spd=12   MxCh= 0\n"
    "P:  Vendor=2a2b ProdID=0001 Rev= 1.00 Port=01 Dev#=  9\n"
    "T:  Bus=01 Lev=02 Prnt=02 Port=03 Cnt=04 Dev#= 12 Spd=12   MxCh= 0\n";

// The reader name is the text before the first colon, and the device number is the field before
// the last colon; device 9 appears only on a P: line, so the second line never matches.
const char kMap[] =
    "Gemalto PC Twin Reader 00 00:usb:08e6/3437:4:0\n"
    "DE-ABCM COMBI 00 07:usb:2a2b/0001:9:0\n"  // right name, device not listed
    "DE-ABCM COMBI 00 00:usb:2a2b/0001:5:0\n"
    "Gemalto PC Twin Reader 00 01:usb:08e6/3437:12:0\n"
    "Some Other Reader 00 00:usb:1234/5678:3:0\n";

// One findReader case: the files to write (nullopt leaves the file absent), the kind and selector
// asked for, and the return code and reader name expected.
struct FindCase {
  const char* why;
  std::optional<std::string> devices;  // nullopt: no such file
  std::optional<std::string> map;
  card::EncoderKind kind;
  card::Selector selector;
  int result;
  const char* name;
};

// gtest prints a failing parameter through this, so a failure shows the case's why text instead of
// raw bytes.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.why; }

class FindReaderTest : public ::testing::TestWithParam<FindCase> {
 protected:
  // The directories must exist before writeFile runs; a case whose file is nullopt then finds the
  // directory but no file.
  void SetUp() override {
    std::filesystem::create_directories(root_.path("/proc/bus/usb"));
    std::filesystem::create_directories(root_.path("/tmp/pcscd"));
  }
  ScopedSysroot root_;
};

TEST_P(FindReaderTest, JoinsDeviceListAndReaderMap) {
  const FindCase& c = GetParam();
  if (c.devices) {
    ASSERT_TRUE(writeFile(root_.path("/proc/bus/usb/devices"), *c.devices));
  }
  if (c.map) {
    ASSERT_TRUE(writeFile(root_.path("/tmp/pcscd/readermap"), *c.map));
  }
  // Starts non-empty so every failing case proves findReader clears the name to "" instead of
  // leaving it as it was.
  std::string name = "left over";
  EXPECT_EQ(CardLink::findReader(c.kind, c.selector, &name), c.result);
  EXPECT_EQ(name, c.name);
}

// The expected codes are -1 with no device list, -2 when the selector is out of range or no device
// sits on its ports, -3 with no reader map, and -4 when no map line fits. Selector 1 covers ports
// 1 and 2, so contact finds device 4 and contactless finds device 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindReaderTest,
    ::testing::Values(
        FindCase{"selector 1 takes port 1", kDevices, kMap, card::EncoderKind::kContact, card::selectorFromWire(1), 0,
                 "Gemalto PC Twin Reader 00 00"},
        FindCase{"selector 1 takes port 2, past a line whose device is not listed", kDevices,
                 kMap, card::EncoderKind::kContactless, card::selectorFromWire(1), 0, "DE-ABCM COMBI 00 00"},
        FindCase{"selector 2 takes only port 3", kDevices, kMap, card::EncoderKind::kContact, card::selectorFromWire(2), 0,
                 "Gemalto PC Twin Reader 00 01"},
        FindCase{"the reader on port 2 is not the external one", kDevices,
                 "DE-ABCM COMBI 00 00:usb:2a2b/0001:5:0\n", card::EncoderKind::kContactless, card::selectorFromWire(2), -4, ""},
        FindCase{"a device number only a P: line names is no candidate", kDevices,
                 "DE-ABCM COMBI 00 07:usb:2a2b/0001:9:0\n", card::EncoderKind::kContactless, card::selectorFromWire(1), -4, ""},
        FindCase{"the number after the next-to-last colon counts, not the last", kDevices,
                 "Gemalto PC Twin Reader 00 00:a:b:77:4\n", card::EncoderKind::kContact, card::selectorFromWire(1), -4, ""},
        FindCase{"a line with one colon has no device number", kDevices,
                 "Gemalto PC Twin Reader 00 00:4\n", card::EncoderKind::kContact, card::selectorFromWire(1), -4, ""},
        FindCase{"selector 0 accepts nothing", kDevices, kMap, card::EncoderKind::kContact, card::selectorFromWire(0), -2, ""},
        FindCase{"selector 3 accepts nothing", kDevices, kMap, card::EncoderKind::kContact, card::selectorFromWire(3), -2, ""},
        FindCase{"no device list", std::nullopt, kMap, card::EncoderKind::kContact, card::selectorFromWire(1), -1, ""},
        FindCase{"no device on the selector's ports",
                 "T:  Bus=01 Lev=02 Prnt=02 Port=00 Cnt=01 Dev#=  3 Spd=12   MxCh= 0\n", kMap,
                 card::EncoderKind::kContact, card::selectorFromWire(1), -2, ""},
        FindCase{"no reader map", kDevices, std::nullopt, card::EncoderKind::kContact, card::selectorFromWire(1), -3, ""},
        FindCase{"no reader of the kind in the map", kDevices,
                 "Some Other Reader 00 00:usb:1234/5678:4:0\n", card::EncoderKind::kContact, card::selectorFromWire(1), -4, ""},
        FindCase{"an unknown kind matches no reader", kDevices, kMap,
                 static_cast<card::EncoderKind>(3), card::Selector::kInternal, -4, ""}));

// The simulated module's files: each encoder and selector finds its reader.
TEST(SysrootReaders, EveryEncoderFindsItsReader) {
  // makeSysroot writes the simulated module's device list and reader map, and the loop checks all
  // four kind and selector pairs against SimulatedUsb's names.
  ScopedSysroot root;
  ASSERT_EQ(sim::makeSysroot(root.root(), nullptr), 0);
  using U = sim::SimulatedUsb;
  struct {
    card::EncoderKind kind;
    card::Selector selector;
    const char* name;
  } cases[] = {{card::EncoderKind::kContact, card::selectorFromWire(1), U::kContactReaderName},
               {card::EncoderKind::kContact, card::selectorFromWire(2), U::kExternalContactReaderName},
               {card::EncoderKind::kContactless, card::selectorFromWire(1), U::kContactlessReaderName},
               {card::EncoderKind::kContactless, card::selectorFromWire(2), U::kExternalContactlessReaderName}};
  for (const auto& c : cases) {
    std::string name;
    EXPECT_EQ(CardLink::findReader(c.kind, c.selector, &name), 0) << c.name;
    EXPECT_EQ(name, c.name);
  }
}

// ---- retries, on a clock that only counts ----

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.path("/proc/bus/usb")); }
  ScopedSysroot root_;
  TestClock clock_;
  // atrLength_ starts at -1 so the test sees power-on set it to 0 on failure.
  uint8_t atr_[card::kMaxAtr] = {};
  int atrLength_ = -1;
};

TEST_F(RetryTest, NoReaderIsReportedAfterEveryAttempt) {
  // No reader map: the search fails every time; nothing reaches PC/SC.
  ASSERT_TRUE(writeFile(root_.path("/proc/bus/usb/devices"), kDevices));
  // Without a reader map every search fails, so the call gives up after all attempts without ever
  // reaching PC/SC.
  CardLink link(clock_);
  // Contact: two searches 500 ms apart per attempt, three attempts 1 s apart.
  EXPECT_EQ(link.icPowerOn(card::Selector::kInternal, atr_, &atrLength_), rc::kErrPcscListReaders);
  // The expected 5000 ms is 2000 ms for the two gaps between three attempts plus 3000 ms spent
  // inside them on the repeated searches.
  EXPECT_EQ(clock_.sleptMs(), 3 * 1000 + 2 * 1000);
  EXPECT_EQ(atrLength_, 0);
  // Contactless: one search per attempt.
  clock_.reset();
  EXPECT_EQ(link.rfPowerOn(card::Selector::kInternal, atr_, &atrLength_), rc::kErrPcscListReaders);
  // Only the 2000 ms between the three attempts remains, because contactless makes a single search
  // per attempt.
  EXPECT_EQ(clock_.sleptMs(), 2 * 1000);
  EXPECT_FALSE(link.connected());
}

// The files name a reader, so the lookup succeeds and the failure moves on to opening the PC/SC
// context.
TEST_F(RetryTest, NoPcscDaemonIsAContextFailure) {
  ASSERT_EQ(sim::makeSysroot(root_.root(), nullptr), 0);
  // The reader exists by the files, but no daemon answers on this socket.
  ::setenv("PCSCLITE_CSOCK_NAME", root_.path("/run/pcscd/pcscd.comm").c_str(), 1);
  CardLink link(clock_);
  EXPECT_EQ(link.icPowerOn(card::Selector::kInternal, atr_, &atrLength_), rc::kErrPcscContext);
  EXPECT_EQ(clock_.sleptMs(), 3 * 1000 + 2 * 1000);  // two context tries per attempt
  clock_.reset();
  EXPECT_EQ(link.rfPowerOn(card::Selector::kExternal, atr_, &atrLength_), rc::kErrPcscContext);
  EXPECT_EQ(clock_.sleptMs(), 2 * 1000);
  EXPECT_FALSE(link.connected());
}

// With nothing powered on, each call fails at once: no sleep, length set to 0, and releaseCard
// still reports success.
TEST_F(RetryTest, WithoutConnectionTransmitAndPowerOffAreRefused) {
  CardLink link(clock_);
  uint8_t apdu[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  uint8_t response[64];
  // Iterates over pointers to member functions so the contact and contactless transmit paths are
  // checked with the same arguments.
  for (auto transmit : {&CardLink::icTransmit, &CardLink::rfTransmit}) {
    int length = sizeof response;
    EXPECT_EQ((link.*transmit)(card::Selector::kInternal, apdu, sizeof apdu, response, &length),
              rc::kErrPcscRelease);
    EXPECT_EQ(length, 0);
  }
  EXPECT_EQ(link.icPowerOff(), rc::kErrPcscRelease);
  EXPECT_EQ(link.rfPowerOff(), rc::kErrPcscRelease);
  EXPECT_EQ(link.releaseCard(), rc::kSuccess);
  EXPECT_EQ(clock_.sleptMs(), 0);
}

// ---- the reader-options record ----

std::string slotName(const uint8_t* record, int slot) {
  std::string s;
  // The record begins with a 4-byte flag word, followed by 128-byte slots of 64 two-byte units;
  // slot 2, for example, starts at byte 4 + 256 = 260. The name is read from the first byte of
  // each unit up to the first unit that is all zero.
  const uint8_t* p = record + 4 + 128 * slot;
  for (int i = 0; i < 64 && (p[2 * i] | p[2 * i + 1]) != 0; ++i) s += char(p[2 * i]);
  return s;
}

// Checks that every byte after the first units two-byte units of the slot is zero, up to byte 127
// of the slot.
bool slotTailZero(const uint8_t* record, int slot, size_t units) {
  const uint8_t* p = record + 4 + 128 * slot;
  for (size_t i = 2 * units; i < 128; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The flag word is read least significant byte first.
uint32_t flagWord(const uint8_t* r) {
  return uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24;
}

TEST(ReaderOptions, FlagFromTheStatusAndTheFourReaderNames) {
  ScopedSysroot root;
  ASSERT_EQ(sim::makeSysroot(root.root(), nullptr), 0);
  sim::PrinterConfig pc;
  pc.timeScale = 0.01;
  sim::VirtualPrinter printer(pc);
  ASSERT_TRUE(printer.start(root.root()));
  TestClock clock;
  PrinterPort port(clock);
  PrinterApi api(port);
  CardLink link(clock);

  uint8_t record[card::kOptionsSize];
  // Fills the record with 0xEE so any byte readerOptions leaves unwritten shows up as neither a
  // name nor zero.
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(link.readerOptions(api, record), rc::kSuccess);
  EXPECT_EQ(flagWord(record), 1u);  // the virtual printer reports its encoder
  using U = sim::SimulatedUsb;
  const char* names[] = {U::kContactReaderName, U::kExternalContactReaderName,
                         U::kContactlessReaderName, U::kExternalContactlessReaderName};
  for (int slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(slotName(record, slot), names[slot]);
    EXPECT_TRUE(slotTailZero(record, slot, std::strlen(names[slot]))) << slot;
  }

  // Without the external readers and with a contact reader name of 70
  // characters: the name is cut to 63 units and a zero; the others are zero.
  std::string longName = "Gemalto PC Twin Reader " + std::string(47, 'x');
  // The map now holds only a contact reader named "Gemalto PC Twin Reader " plus 47 x's, 70
  // characters in all, so slot 0 is cut to 63 units followed by a zero unit, filling bytes 0 to
  // 127, and slots 1 to 3 must be entirely zero.
  ASSERT_TRUE(writeFile(root.path("/tmp/pcscd/readermap"), longName + ":usb:08e6/3437:4:0\n"));
  EXPECT_EQ(link.readerOptions(api, record), rc::kSuccess);
  EXPECT_EQ(slotName(record, 0), longName.substr(0, 63));
  EXPECT_TRUE(slotTailZero(record, 0, 63));
  for (int slot = 1; slot < 4; ++slot) EXPECT_TRUE(slotTailZero(record, slot, 0)) << slot;
}

// The printer's status fails, but the call still returns success with the flag cleared, and the
// names still come from the sysroot files.
TEST(ReaderOptions, PrinterThatDoesNotAnswerClearsTheFlag) {
  ScopedSysroot root;
  ASSERT_EQ(sim::makeSysroot(root.root(), nullptr), 0);
  TestClock clock;
  PrinterPort port(clock);  // no printer behind /dev/usblp0
  PrinterApi api(port);
  CardLink link(clock);
  uint8_t record[card::kOptionsSize];
  EXPECT_EQ(link.readerOptions(api, record), rc::kSuccess);
  EXPECT_EQ(flagWord(record), 0u);
  EXPECT_EQ(slotName(record, 0), sim::SimulatedUsb::kContactReaderName);
}

}  // namespace
}  // namespace tavik::test
