// The bridge against the real pcscd with virtual readers (vpcd) and virtual
// ISO 7816 cards (vicc). Retries sleep on a counting clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sysroot/Sysroot.h"
#include "smartcard/CardLink.h"
#include "tests/support/PcscdProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestClock.h"

namespace tavik::test {
namespace {

using Bytes = std::vector<uint8_t>;
// SELECT of the master file, no answer data wanted.
const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
constexpr ResultCode kRemovedCard = 0x80100069;  // the PC/SC status for a card taken out

class PcscBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim::makeSysroot(root_.root(), nullptr), 0);
    pcscd_ = std::make_unique<PcscdProcess>(root_.root());
    std::string error;
    ASSERT_TRUE(pcscd_->start(&error)) << error;
    ASSERT_TRUE(pcscd_->serveThisProcess(&error)) << error;
  }
  void TearDown() override {
    pcscd_.reset();
  }

  void insert(PcscdProcess::Reader reader, int slot) {
    std::string error;
    ASSERT_TRUE(pcscd_->insertCard(reader, slot, &error)) << error;
  }

  Bytes powerOn(CardLink& link, bool contactless, card::Selector selector,
                ResultCode expect = 0) {
    uint8_t atr[card::kMaxAtr];
    int length = -1;
    ResultCode r = contactless ? link.rfPowerOn(selector, atr, &length)
                               : link.icPowerOn(selector, atr, &length);
    EXPECT_EQ(r, expect);
    return Bytes(atr, atr + (r == 0 ? length : 0));
  }

  ResultCode transmit(CardLink& link, const Bytes& apdu, Bytes* response) {
    uint8_t buffer[card::kTransmitCapacity];
    int length = sizeof buffer;
    ResultCode r = link.icTransmit(card::Selector::kInternal, apdu.data(), int(apdu.size()), buffer, &length);
    response->assign(buffer, buffer + length);
    return r;
  }

  ScopedSysroot root_;
  std::unique_ptr<PcscdProcess> pcscd_;
  TestClock clock_;
};

TEST_F(PcscBridgeTest, PowerOnAnswersTheAtrAndAnApduGetsTheCardsAnswer) {
  insert(PcscdProcess::kContact, 0);
  CardLink link(clock_);
  Bytes atr = powerOn(link, false, card::Selector::kInternal);
  ASSERT_FALSE(atr.empty());
  EXPECT_EQ(atr, Bytes(pcscd_->lastAtr()));
  Bytes response;
  ASSERT_EQ(transmit(link, kSelectMf, &response), rc::kSuccess);
  EXPECT_EQ(response, (Bytes{0x90, 0x00}));
  // An instruction the card does not know: its status word, not a failure.
  ASSERT_EQ(transmit(link, {0x00, 0xEE, 0x00, 0x00}, &response), rc::kSuccess);
  ASSERT_EQ(response.size(), 2u);
  EXPECT_NE(response, (Bytes{0x90, 0x00}));
  EXPECT_EQ(link.icPowerOff(), rc::kSuccess);
  EXPECT_EQ(transmit(link, kSelectMf, &response), rc::kErrPcscRelease);
  EXPECT_EQ(link.icPowerOff(), rc::kErrPcscRelease);
}

TEST_F(PcscBridgeTest, ContactlessPowerOnOnBothSelectors) {
  insert(PcscdProcess::kContactless, 0);
  insert(PcscdProcess::kContactless, 1);
  CardLink link(clock_);
  for (card::Selector selector : {card::Selector::kInternal, card::Selector::kExternal}) {
    Bytes atr = powerOn(link, true, selector);
    EXPECT_FALSE(atr.empty()) << int(selector);
    Bytes response;
    uint8_t buffer[64];
    int length = sizeof buffer;
    ASSERT_EQ(link.rfTransmit(selector, kSelectMf.data(), int(kSelectMf.size()), buffer, &length),
              rc::kSuccess);
    response.assign(buffer, buffer + length);
    EXPECT_EQ(response, (Bytes{0x90, 0x00}));
  }
  EXPECT_EQ(link.rfPowerOff(), rc::kSuccess);
  EXPECT_EQ(clock_.sleptMs(), 0);  // nothing needed a retry
}

TEST_F(PcscBridgeTest, ASecondPowerOnUnpowersTheFirstCard) {
  insert(PcscdProcess::kContact, 0);
  insert(PcscdProcess::kContactless, 0);
  CardLink link(clock_);
  powerOn(link, false, card::Selector::kInternal);
  size_t powered = pcscd_->cardLog(PcscdProcess::kContact, 0).size();
  powerOn(link, true, card::Selector::kInternal);
  // The contact card was let go: with nobody holding it, it is powered down.
  EXPECT_TRUE(waitFor([&] {
    return pcscd_->cardLog(PcscdProcess::kContact, 0).find("Power Down", powered) !=
           std::string::npos;
  })) << pcscd_->cardLog(PcscdProcess::kContact, 0);
  // The link now talks to the contactless card: taking the contact card out
  // does not disturb it.
  ASSERT_TRUE(pcscd_->removeCard(PcscdProcess::kContact, 0));
  Bytes response;
  EXPECT_EQ(transmit(link, kSelectMf, &response), rc::kSuccess);
  EXPECT_EQ(response, (Bytes{0x90, 0x00}));
}

TEST_F(PcscBridgeTest, TwoClientsShareOneReader) {
  insert(PcscdProcess::kContact, 0);
  CardLink first(clock_), second(clock_);
  powerOn(first, false, card::Selector::kInternal);
  powerOn(second, false, card::Selector::kInternal);
  Bytes response;
  EXPECT_EQ(transmit(second, kSelectMf, &response), rc::kSuccess);
}

TEST_F(PcscBridgeTest, NoReaderOnTheSelector) {
  insert(PcscdProcess::kContact, 0);
  // The device list has no reader of the external encoder any more.
  const std::string line =
      std::string(sim::SimulatedUsb::kContactReaderName).append(":usb:08e6/3437:4:0\n");
  ASSERT_TRUE(writeFile(root_.path("/tmp/pcscd/readermap"), line));
  CardLink link(clock_);
  powerOn(link, false, card::Selector::kExternal, rc::kErrPcscListReaders);
  EXPECT_EQ(clock_.sleptMs(), 5000);  // three attempts of two searches, 1 s apart
  EXPECT_FALSE(link.connected());
  powerOn(link, false, card::Selector::kInternal);  // the internal one is still there
}

TEST_F(PcscBridgeTest, AnEmptyReaderIsAConnectFailure) {
  CardLink link(clock_);
  powerOn(link, false, card::Selector::kInternal, rc::kErrPcscConnect);
  powerOn(link, true, card::Selector::kInternal, rc::kErrContactlessConnect);
  EXPECT_FALSE(link.connected());
}

TEST_F(PcscBridgeTest, ACardTakenOutMidSessionGivesThePcscStatus) {
  insert(PcscdProcess::kContact, 0);
  CardLink link(clock_);
  powerOn(link, false, card::Selector::kInternal);
  ASSERT_TRUE(pcscd_->removeCard(PcscdProcess::kContact, 0));
  Bytes response;
  EXPECT_EQ(transmit(link, kSelectMf, &response), kRemovedCard);
  EXPECT_TRUE(response.empty());
  EXPECT_TRUE(link.connected());  // the caller decides whether to power off
  EXPECT_EQ(link.icPowerOff(), rc::kSuccess);
  // The card back: a new power-on works at once.
  insert(PcscdProcess::kContact, 0);
  powerOn(link, false, card::Selector::kInternal);
}

}  // namespace
}  // namespace tavik::test
