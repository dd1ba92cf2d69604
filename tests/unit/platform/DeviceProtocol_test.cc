/*
 * Checks how device requests and replies are framed on a Unix stream socket. Messages from empty
 * to 3 MiB must arrive whole, with their op and arg or result and error fields. A message cut
 * short must fail without the reader setting aside the size its head declares. Any length above
 * kMaxDeviceMessage must be refused, whether it is received or sent.
 */
#include "platform/DeviceProtocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/ByteOrder.h"

namespace tavik::platform {
namespace {

// fds_[0] is the sending end and fds_[1] the receiving end; TearDown closes both.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, MessagesOfEverySizeArriveWhole) {
  for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(200000), size_t(3u << 20)}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 31 + size);
    // Sending runs on its own thread, because the larger messages fill the socket buffer and would
    // block if the reader were not draining it at the same time.
    std::thread writer([&] {
      DeviceReply reply{-7, 5, data};
      EXPECT_TRUE(sendDeviceRequest(fds_[0], 3, 9, data.data(), data.size()));
      EXPECT_TRUE(sendDeviceReply(fds_[0], reply));
    });
    DeviceRequest request;
    ASSERT_TRUE(receiveDeviceRequest(fds_[1], &request)) << size;
    EXPECT_EQ(request.op, 3u);
    EXPECT_EQ(request.arg, 9u);
    EXPECT_EQ(request.data, data) << size;
    DeviceReply reply;
    ASSERT_TRUE(receiveDeviceReply(fds_[1], &reply)) << size;
    EXPECT_EQ(reply.result, -7);
    EXPECT_EQ(reply.error, 5);
    EXPECT_EQ(reply.data, data) << size;
    writer.join();
  }
}

TEST_F(SocketPair, AHeadDeclaringMoreThanArrivesCostsOnlyWhatCame) {
  // 16 MiB declared, ten bytes sent, then the end: the message fails, and
  // the reader never set 16 MiB aside for it.
  uint8_t head[12];
  // A hand-made request head of three 32-bit fields: op 1, arg 0, and the largest length allowed.
  storeU32(head, 1);
  storeU32(head + 4, 0);
  storeU32(head + 8, kMaxDeviceMessage);
  ASSERT_EQ(::write(fds_[0], head, sizeof head), 12);
  ASSERT_EQ(::write(fds_[0], "0123456789", 10), 10);
  ::shutdown(fds_[0], SHUT_WR);
  DeviceRequest request;
  EXPECT_FALSE(receiveDeviceRequest(fds_[1], &request));
  // A capacity of at most 64 KiB shows that the buffer grew only with the ten bytes that actually
  // came.
  EXPECT_LE(request.data.capacity(), 64u * 1024);
}

TEST_F(SocketPair, AHeadDeclaringMoreThanTheLimitIsRefused) {
  // A reply head is 16 bytes with its length field at offset 12. The other fields are left zero,
  // since only the length is being judged.
  uint8_t head[16] = {};
  storeU32(head + 12, kMaxDeviceMessage + 1);
  ASSERT_EQ(::write(fds_[0], head, sizeof head), 16);
  DeviceReply reply;
  EXPECT_FALSE(receiveDeviceReply(fds_[1], &reply));
  EXPECT_TRUE(reply.data.empty());
  std::vector<uint8_t> tooBig(kMaxDeviceMessage + 1);
  // The sender refuses an oversized message as well.
  EXPECT_FALSE(sendDeviceRequest(fds_[0], 1, 0, tooBig.data(), tooBig.size()));
}

}  // namespace
}  // namespace tavik::platform
