// The smart-card requests of the USB side against the real pcscd with the
// encoders' virtual readers and cards: each request keeps its result and
// answer, and the query that follows (any other device-to-host wValue)
// returns them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "config/ConfigStore.h"
#include "platform/UsbGadget.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/PcscdProcess.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "usb/LocalRequests.h"

namespace tavik::test {
namespace {

using Bytes = std::vector<uint8_t>;
using usb::LocalRequests;

const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
constexpr uint16_t kQuery = 0x1234;

// The frame of a host-to-device smart-card request: head, encoder byte and,
// for a transmit, the APDU's length and the APDU.
Bytes frame(uint16_t value, const Bytes& data) {
  Bytes f = {0xF0, uint8_t(value >> 8), uint8_t(value & 0xFF)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}
Bytes transmitData(uint8_t encoder, const Bytes& apdu, uint32_t length) {
  Bytes d = {encoder, 0, 0, 0, 0};
  storeU32(&d[1], length);
  d.insert(d.end(), apdu.begin(), apdu.end());
  return d;
}
Bytes le(int32_t v) {
  Bytes b(4);
  storeU32(b.data(), uint32_t(v));
  return b;
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LocalCards : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sim::makeSysroot(root_.root(), &error), 0) << error;
    pcscd_ = std::make_unique<PcscdProcess>(root_.root());
    ASSERT_TRUE(pcscd_->start(&error)) << error;
    ASSERT_TRUE(pcscd_->serveThisProcess(&error)) << error;
    store_ = std::make_unique<ConfigStore>();
    local_ = std::make_unique<LocalRequests>(*store_, nullptr, clock_);
  }
  void TearDown() override {
    local_.reset();
    pcscd_.reset();
  }

  void insert(PcscdProcess::Reader reader, int slot) {
    std::string error;
    ASSERT_TRUE(pcscd_->insertCard(reader, slot, &error)) << error;
  }
  int send(uint16_t value, const Bytes& data) {
    Bytes reply;
    return local_->handle(false, value, frame(value, data), gadget::kReplySize, &reply);
  }
  Bytes query() {
    Bytes reply;
    EXPECT_EQ(local_->handle(true, kQuery, frame(kQuery, {}), gadget::kReplySize, &reply), 0);
    return reply;
  }

  ScopedSysroot root_;
  // Retries sleep on nothing: a failed search is not waited for.
  TestClock clock_{{.realTime = true, .skip = false}};
  std::unique_ptr<PcscdProcess> pcscd_;
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<LocalRequests> local_;
};

TEST_F(LocalCards, PowerOnThenTheQueryAnswersResultAndAtr) {
  insert(PcscdProcess::kContact, 0);
  ASSERT_EQ(send(0x1000, {1}), 0);
  Bytes atr = Bytes(pcscd_->lastAtr());
  ASSERT_FALSE(atr.empty());
  EXPECT_EQ(query(), concat(le(0), atr));
  EXPECT_EQ(query(), concat(le(0), atr));  // kept until the next card request

  ASSERT_EQ(send(0x1002, transmitData(1, kSelectMf, uint32_t(kSelectMf.size()))), 0);
  EXPECT_EQ(query(), concat(le(0), {0x90, 0x00}));
  ASSERT_EQ(send(0x1001, {1}), 0);
  EXPECT_EQ(query(), le(0));
  // Powered off: the transmit fails with the bridge's code.
  EXPECT_EQ(send(0x1002, transmitData(1, kSelectMf, uint32_t(kSelectMf.size()))),
            int32_t(rc::kErrPcscRelease));
  EXPECT_EQ(query(), le(int32_t(rc::kErrPcscRelease)));
}

TEST_F(LocalCards, ATooShortTransmitFailsWithAnEmptyAnswer) {
  insert(PcscdProcess::kContactless, 1);
  ASSERT_EQ(send(0x1100, {2}), 0);
  ASSERT_GT(query().size(), 4u);  // the ATR
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"no length", {2, 7, 0}},
      {"APDU shorter than its length", transmitData(2, kSelectMf, 8)},
      {"a length beyond any request", transmitData(2, kSelectMf, 0xFFFFFFFF)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(0x1102, c.data), -1) << c.what;
    EXPECT_EQ(query(), le(-1)) << c.what;
  }
  // The card is still powered: a whole request gets its answer.
  ASSERT_EQ(send(0x1102, transmitData(2, kSelectMf, uint32_t(kSelectMf.size()))), 0);
  EXPECT_EQ(query(), concat(le(0), {0x90, 0x00}));
}

TEST_F(LocalCards, TheBridgeLetsGoOfItsCard) {
  insert(PcscdProcess::kContact, 0);
  ASSERT_EQ(send(0x1000, {1}), 0);
  size_t powered = pcscd_->cardLog(PcscdProcess::kContact, 0).size();
  local_.reset();
  EXPECT_TRUE(waitFor([&] {
    return pcscd_->cardLog(PcscdProcess::kContact, 0).find("Power Down", powered) !=
           std::string::npos;
  })) << pcscd_->cardLog(PcscdProcess::kContact, 0);
}

}  // namespace
}  // namespace tavik::test
