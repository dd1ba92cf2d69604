// The simulated NOR flash behind /dev/mtd3 and /dev/mtd4, reached through
// the firmware's own device-file class as the kernel's MTD device would be.
#include "sim/mtd/MtdSimulator.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/DeviceFile.h"
#include "tests/support/TestSupport.h"

namespace tavik::sim {
namespace {

// The erase block size used throughout; partition 4 is 16 blocks, which is the 65536 bytes the
// state line reports.
constexpr uint32_t kErase = 4096;

class MtdSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two partitions of 8 and 16 erase blocks; the tests open mtd4, whose size is the 16-block
    // one.
    ASSERT_TRUE(mtd_.start(root_.root(), {8 * kErase, kErase}, {16 * kErase, kErase}));
    ASSERT_EQ(flash_.open("/dev/mtd4", O_RDWR | O_SYNC), 0);
  }
  int erase(uint32_t start, uint32_t length) {
    // MEMERASE takes the start offset and length in bytes; failures come back as -1 with errno
    // set.
    erase_info_user e{start, length};
    return flash_.ioctl(MEMERASE, &e, sizeof e);
  }

  test::ScopedSysroot root_;
  MtdSimulator mtd_;
  platform::DeviceFile flash_;
};

TEST_F(MtdSimulatorTest, AnswersTheKernelsInfoRecord) {
  mtd_info_user info{};
  ASSERT_EQ(flash_.ioctl(MEMGETINFO, &info, sizeof info), 0);
  EXPECT_EQ(info.type, MTD_NORFLASH);
  EXPECT_EQ(info.flags, uint32_t(MTD_CAP_NORFLASH));
  EXPECT_EQ(info.size, 16 * kErase);
  EXPECT_EQ(info.erasesize, kErase);
  // A write size of 1 means single bytes may be written.
  EXPECT_EQ(info.writesize, 1u);
  // A new partition is erased flash.
  std::vector<uint8_t> head(64);
  ASSERT_EQ(flash_.read(head.data(), head.size()), 64);
  // A freshly made partition reads as all 0xFF, the state of erased flash.
  EXPECT_EQ(head, std::vector<uint8_t>(64, 0xFF));
}

TEST_F(MtdSimulatorTest, EraseChecksBoundsAsTheKernelDoes) {
  struct Case {
    uint32_t start, length;
    int error;  // 0: accepted
  } cases[] = {
      {0, kErase, 0},
      {kErase, 15 * kErase, 0},
      {0, 16 * kErase, 0},
      {1, kErase, EINVAL},               // start not on a block
      {0, kErase + 1, EINVAL},           // length not whole blocks
      {16 * kErase, kErase, EINVAL},     // starts at the end
      {8 * kErase, 9 * kErase, EINVAL},  // runs past the end
      {kErase, 0xFFFFF000u, EINVAL},     // would wrap around
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
    errno = 0;
    EXPECT_EQ(erase(c.start, c.length), c.error == 0 ? 0 : -1);
    // errno is only compared when a failure is expected.
    EXPECT_EQ(c.error == 0 ? 0 : errno, c.error);
  }
  // Erasing needs a file opened for writing.
  platform::DeviceFile readOnly;
  ASSERT_EQ(readOnly.open("/dev/mtd4", O_RDONLY), 0);
  erase_info_user e{0, kErase};
  errno = 0;
  EXPECT_EQ(readOnly.ioctl(MEMERASE, &e, sizeof e), -1);
  // The erase is refused with EPERM on a file opened read-only.
  EXPECT_EQ(errno, EPERM);
}

TEST_F(MtdSimulatorTest, AWriteCanOnlyClearBits) {
  std::vector<uint8_t> data(100, 0x0F);
  ASSERT_EQ(flash_.write(data.data(), data.size()), 100);
  // Clearing more bits is fine; setting one back needs an erase.
  std::vector<uint8_t> fewer(100, 0x05), more(100, 0x1F);
  ASSERT_EQ(flash_.seek(0, SEEK_SET), 0);
  // 0x05 only clears bits that are set in 0x0F, so the write is accepted.
  EXPECT_EQ(flash_.write(fewer.data(), fewer.size()), 100);
  ASSERT_EQ(flash_.seek(0, SEEK_SET), 0);
  errno = 0;
  // 0x1F would set bit 0x10, which 0x0F had cleared, so the whole write is refused.
  EXPECT_EQ(flash_.write(more.data(), more.size()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(mtd_.counters(4).faults, 1u);
  EXPECT_NE(test::readFile(root_.path("/sim/mtd.log")).find("mtd4 fault: write without erase at 0"),
            std::string::npos);
  // Nothing of the refused write was stored.
  std::vector<uint8_t> back(100);
  ASSERT_EQ(flash_.seek(0, SEEK_SET), 0);
  ASSERT_EQ(flash_.read(back.data(), back.size()), 100);
  // The refused write left the earlier bytes untouched, not even partly overwritten.
  EXPECT_EQ(back, fewer);
  ASSERT_EQ(erase(0, kErase), 0);
  ASSERT_EQ(flash_.seek(0, SEEK_SET), 0);
  // The erase returned block 0 to 0xFF, so 0x1F can now be written.
  EXPECT_EQ(flash_.write(more.data(), more.size()), 100);
}

TEST_F(MtdSimulatorTest, WritesStopAtTheEndOfThePartition) {
  std::vector<uint8_t> data(300, 0);
  ASSERT_EQ(flash_.seek(16 * kErase - 100, SEEK_SET), off_t(16 * kErase - 100));
  // From 100 bytes before the end, only 100 of the 300 bytes fit.
  EXPECT_EQ(flash_.write(data.data(), data.size()), 100);  // cut short
  errno = 0;
  EXPECT_EQ(flash_.write(data.data(), data.size()), -1);
  EXPECT_EQ(errno, ENOSPC);
  // A read at the very end returns 0 bytes; seeking past the end, shown next, is refused with
  // EINVAL.
  EXPECT_EQ(flash_.read(data.data(), data.size()), 0);
  errno = 0;
  EXPECT_EQ(flash_.seek(16 * kErase + 1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(MtdSimulatorTest, ControlLinesInjectFaultsOnce) {
  for (const char* line : {"mtd4 fail erase", "mtd4 fail write", "mtd4 fail read"})
    ASSERT_EQ(controlRequest(root_.path("/sim/mtd.ctl"), line), "ok");
  // Each armed failure hits only the next operation of its kind; the retry right after it
  // succeeds.
  EXPECT_EQ(erase(0, kErase), -1);
  EXPECT_EQ(erase(0, kErase), 0);
  uint8_t byte = 0x12;
  EXPECT_EQ(flash_.write(&byte, 1), -1);
  EXPECT_EQ(flash_.write(&byte, 1), 1);
  ASSERT_EQ(flash_.seek(0, SEEK_SET), 0);
  EXPECT_EQ(flash_.read(&byte, 1), -1);
  EXPECT_EQ(flash_.read(&byte, 1), 1);
  EXPECT_EQ(controlRequest(root_.path("/sim/mtd.ctl"), "mtd9 fail erase"),
            "error: unknown command (try help)");
  // Only the successful erase and the single byte written are counted; the injected failures do
  // not raise the fault counter.
  EXPECT_EQ(controlRequest(root_.path("/sim/mtd.ctl"), "mtd4 state"),
            "mtd4 size=65536 erasesize=4096 erases=1 written=1 faults=0 power=on");
}

}  // namespace
}  // namespace tavik::sim
