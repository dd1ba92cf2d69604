// The simulated gadget driver as the bridge sees it through a device file,
// and the PC side as the tool and the tests see it.
#include "sim/gadget/GadgetSimulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "platform/DeviceFile.h"
#include "tests/support/TestSupport.h"
#include "platform/UsbGadget.h"

namespace tavik::sim {
namespace {

using Result = GadgetSimulator::TransferResult;

class GadgetSimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gadget_.start(root_.root())); }
  // What the stub insmod and rmmod do to the module list.
  void load(bool loaded) {
    test::writeFile(root_.path("/sim/modules"), loaded ? "g_usbtavik\n" : "");
    if (loaded) {
      test::writeFile(root_.path("/sim/commands.log"),
                      "insmod /etc/drivers/g_usbtavik.ko idVendor=0x0016 iProduct=TC-D200\n");
    }
  }
  int openGadget() { return dev_.open("/dev/usbtavik", O_RDWR | O_NONBLOCK); }

  test::ScopedSysroot root_;
  GadgetSimulator gadget_;
  platform::DeviceFile dev_;
};

TEST_F(GadgetSimTest, OpensOnlyWhileTheDriverIsLoaded) {
  EXPECT_EQ(openGadget(), -1);
  EXPECT_EQ(errno, ENODEV);
  load(true);
  ASSERT_EQ(openGadget(), 0);
  EXPECT_EQ(gadget_.params(), "idVendor=0x0016 iProduct=TC-D200");
  // Unloaded under an open file: every request on it fails from then on.
  load(false);
  EXPECT_TRUE(test::waitFor([&] { return !gadget_.loaded(); }));
  std::vector<uint8_t> block(gadget::kBlockSize);
  EXPECT_EQ(dev_.ioctl(gadget::kGetRequest, block.data(), block.size()), -1);
  EXPECT_EQ(errno, ENODEV);
  load(true);
  EXPECT_EQ(dev_.poll(POLLPRI, 0), -1);  // still the old file
}

TEST_F(GadgetSimTest, ControlTransferRoundTrip) {
  load(true);
  ASSERT_EQ(openGadget(), 0);
  std::vector<uint8_t> block(gadget::kBlockSize);
  EXPECT_EQ(dev_.poll(POLLPRI, 0), 0);
  EXPECT_EQ(dev_.ioctl(gadget::kGetRequest, block.data(), block.size()), -1);
  EXPECT_EQ(errno, EAGAIN);

  auto pc = std::async(std::launch::async, [&] {
    GadgetSimulator::Transfer t;
    Result r = gadget_.controlTransfer(0xC0, 0x50, 0x0100, {}, 2, 5000, &t);
    return std::make_pair(r, t);
  });
  ASSERT_EQ(dev_.poll(POLLPRI, 5000) & POLLPRI, POLLPRI);
  // The driver copies the whole block: a short buffer is refused.
  std::vector<uint8_t> small(16);
  EXPECT_EQ(dev_.ioctl(gadget::kGetRequest, small.data(), small.size()), -1);
  ASSERT_EQ(dev_.ioctl(gadget::kGetRequest, block.data(), block.size()), 0);
  gadget::ControlRequest request;
  ASSERT_TRUE(gadget::decodeRequest(block, &request));
  EXPECT_EQ(request.request, 0x50);
  EXPECT_EQ(request.value, 0x0100);
  EXPECT_EQ(request.frameLength, 3u);
  EXPECT_EQ(dev_.poll(POLLPRI, 0), 0);  // fetched: nothing waits now

  const uint8_t reply[] = {'V', '1', '.', '0'};
  gadget::encodeCompletion(gadget::kStatusSuccess, 4, reply, 4, &block);
  ASSERT_EQ(dev_.ioctl(gadget::kCompleteRequest, block.data(), block.size()), 0);
  auto [result, transfer] = pc.get();
  EXPECT_EQ(result, Result::kDone);
  EXPECT_EQ(transfer.status, gadget::kStatusSuccess);
  EXPECT_EQ(transfer.reply, (std::vector<uint8_t>{'V', '1'}));  // the PC asked for 2

  // A completion with nothing delivered is refused; a notice is recorded.
  EXPECT_EQ(dev_.ioctl(gadget::kCompleteRequest, block.data(), block.size()), -1);
  EXPECT_EQ(errno, EINVAL);
  gadget::encodeCompletion(gadget::kNoticeOpened, 0, nullptr, 0, &block);
  EXPECT_EQ(dev_.ioctl(gadget::kCompleteRequest, block.data(), block.size()), 0);
  EXPECT_EQ(gadget_.notices(), (std::vector<uint32_t>{gadget::kNoticeOpened}));
}

TEST_F(GadgetSimTest, BulkBothWays) {
  GadgetSimulator::Transfer t;
  EXPECT_EQ(gadget_.controlTransfer(0xC0, 0, 0, {}, 64, 100, &t), Result::kNoDevice);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(gadget_.sendBulk(data, 3, 100), -1);  // no gadget yet
  load(true);
  ASSERT_EQ(openGadget(), 0);
  EXPECT_EQ(gadget_.sendBulk(data, 3, 1000), 3);
  EXPECT_EQ(dev_.poll(POLLIN, 0) & POLLIN, POLLIN);
  uint8_t got[8];
  EXPECT_EQ(dev_.read(got, sizeof got), 3);
  EXPECT_EQ(dev_.read(got, sizeof got), -1);
  EXPECT_EQ(errno, EAGAIN);

  EXPECT_EQ(dev_.write(data, 3), 3);
  gadget_.setStalled(true);
  EXPECT_EQ(dev_.write(data, 3), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(gadget_.receiveBulk(100), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(gadget_.bytesToPc(), 3u);
  EXPECT_EQ(gadget_.bytesFromPc(), 3u);
  // The PC side over its control socket.
  EXPECT_EQ(controlRequest(root_.path("/sim/gadget.ctl"), "bulk 0a0b"), "OK 2");
  EXPECT_EQ(controlRequest(root_.path("/sim/gadget.ctl"), "vendor 0x40 1 2 zz"),
            "ERR bad hex data");
}

TEST_F(GadgetSimTest, FaultsOfADriverWithoutAHost) {
  load(true);
  ASSERT_EQ(openGadget(), 0);
  const std::string ctl = root_.path("/sim/gadget.ctl");
  std::vector<uint8_t> block(gadget::kBlockSize);
  // Error and hang-up come whatever was asked, at once.
  EXPECT_EQ(controlRequest(ctl, "fault hangup on"), "OK");
  EXPECT_EQ(dev_.poll(POLLIN, 5000), POLLERR | POLLHUP);
  EXPECT_EQ(dev_.poll(POLLPRI, 5000), POLLERR | POLLHUP);
  EXPECT_EQ(controlRequest(ctl, "fault hangup off"), "OK");
  EXPECT_EQ(dev_.poll(POLLPRI, 0), 0);
  // A request is announced but cannot be fetched.
  EXPECT_EQ(controlRequest(ctl, "fault fetch on"), "OK");
  EXPECT_EQ(dev_.poll(POLLPRI, 5000), POLLPRI);
  EXPECT_EQ(dev_.ioctl(gadget::kGetRequest, block.data(), block.size()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(controlRequest(ctl, "fault fetch off"), "OK");
  EXPECT_EQ(dev_.poll(POLLPRI, 0), 0);
  EXPECT_EQ(controlRequest(ctl, "fault stall on"), "ERR unknown command (try help)");
}

}  // namespace
}  // namespace tavik::sim
