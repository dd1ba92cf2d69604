// The printer's encoders over TVNP: magnetic stripe on the virtual printer,
// contact and contactless smart cards through the module's real pcscd with
// virtual readers and cards, and the reader-options record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/WireText.h"
#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/PcscdProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using client::Reply;
using client::TvnpConnection;
using Bytes = std::vector<uint8_t>;
using tvnp::encodeU32;

const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const Bytes kOk = {0x90, 0x00};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

FirmwareOptions plainSdk(bool pcscd) {
  ServiceConfig s = FirmwareProcess::defaultService();
  s.sdk_ssl = 0;
  FirmwareOptions o = withService(s);
  o.startPcscd = pcscd;
  return o;
}

// A connection that has opened the printer.
class Client {
 public:
  explicit Client(const FirmwareProcess& fw) {
    EXPECT_EQ(c_.connect(fw.address(), 11110, false), 0) << c_.error();
    Reply r;
    EXPECT_EQ(c_.request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &r), 0);
    std::string id = std::string(r.args.at(1).begin(), r.args.at(1).end()).c_str();
    EXPECT_EQ(c_.request(tvcid::kOpenDevice, {encodeWireText(id)}, &r), 0);
    uint32_t h = 0;
    EXPECT_TRUE(r.ok() && r.u32(1, &h)) << r.header.flags;
    handle_ = encodeU32(h);
  }
  Reply call(uint16_t id, std::vector<Bytes> args) {
    args.insert(args.begin(), handle_);
    Reply r;
    EXPECT_EQ(c_.request(id, args, &r), 0) << c_.error();
    return r;
  }
  Reply callNoHandle(uint16_t id, const std::vector<Bytes>& args) {
    Reply r;
    EXPECT_EQ(c_.request(id, args, &r), 0) << c_.error();
    return r;
  }
  void drop() { c_.close(); }

 private:
  TvnpConnection c_;
  Bytes handle_;
};

class Encoders : public ::testing::Test {
 protected:
  void start(bool pcscd) {
    fw_ = std::make_unique<FirmwareProcess>(plainSdk(pcscd));
    std::string error;
    ASSERT_TRUE(fw_->start(&error)) << error;
  }
  void insert(PcscdProcess::Reader reader, int slot) {
    std::string error;
    ASSERT_TRUE(fw_->pcscd()->insertCard(reader, slot, &error)) << error;
  }
  std::unique_ptr<FirmwareProcess> fw_;
};

TEST_F(Encoders, ContactCardPowerOnApduAndPowerOff) {
  start(true);
  insert(PcscdProcess::kContact, 0);
  Client c(*fw_);
  Reply r = c.call(tvcid::kIcInput, {encodeU32(0), kSelectMf});
  EXPECT_EQ(r.header.flags, 0x0402);  // nothing powered yet
  EXPECT_EQ(r.result(), 0x80000048u);

  r = c.call(tvcid::kIcPowerOn, {encodeU32(1)});
  ASSERT_TRUE(r.ok()) << std::hex << r.header.flags << " " << r.result();
  ASSERT_EQ(r.args.size(), 2u);  // result and the answer to reset
  EXPECT_GT(r.args[1].size(), 1u);
  EXPECT_EQ(r.args[1][0], 0x3B);
  for (uint16_t id : {tvcid::kIcInput, tvcid::kIcOutput}) {
    r = c.call(id, {encodeU32(0), kSelectMf});
    ASSERT_TRUE(r.ok()) << id;
    ASSERT_EQ(r.args.size(), 2u);
    EXPECT_EQ(r.args[1], kOk);
  }
  r = c.call(tvcid::kIcPowerOff, {encodeU32(0)});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.args.size(), 1u);
  r = c.call(tvcid::kIcPowerOff, {encodeU32(0)});
  EXPECT_EQ(r.header.flags, 0x0402);
  EXPECT_EQ(r.result(), 0x80000048u);
  EXPECT_TRUE(fw_->waitForLog("TVCID_ICOUTPUT"));
}

TEST_F(Encoders, ContactlessPowerOnAnswersATagBeforeTheAtr) {
  start(true);
  insert(PcscdProcess::kContactless, 1);
  Client c(*fw_);
  Reply r = c.call(tvcid::kRfPowerOn, {encodeU32(1)});  // nothing on the internal one
  EXPECT_EQ(r.header.flags, 0x0402);
  EXPECT_EQ(r.result(), 0x8000004Bu);
  r = c.call(tvcid::kRfPowerOn, {encodeU32(2)});
  ASSERT_TRUE(r.ok()) << std::hex << r.header.flags << " " << r.result();
  ASSERT_EQ(r.args.size(), 3u);
  EXPECT_EQ(r.args[1], (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(r.args[2].at(0), 0x3B);
  for (uint16_t id : {tvcid::kRfInput, tvcid::kRfOutput}) {
    r = c.call(id, {encodeU32(0), kSelectMf});
    ASSERT_TRUE(r.ok()) << id;
    EXPECT_EQ(r.args.at(1), kOk);
  }
  EXPECT_TRUE(c.call(tvcid::kRfPowerOff, {encodeU32(0)}).ok());
  // The output command logs its own name.
  EXPECT_TRUE(fw_->waitForLog("TVCID_RFOUTPUT"));
  // Wrong argument counts never reach the reader.
  EXPECT_EQ(c.call(tvcid::kRfInput, {kSelectMf}).header.flags, 0x0202);
  EXPECT_EQ(c.call(tvcid::kRfPowerOn, {}).header.flags, 0x0202);
}

TEST_F(Encoders, ADroppedConnectionReleasesItsCard) {
  start(true);
  insert(PcscdProcess::kContact, 0);
  {
    Client a(*fw_);
    ASSERT_TRUE(a.call(tvcid::kIcPowerOn, {encodeU32(1)}).ok());
    ASSERT_TRUE(a.call(tvcid::kIcInput, {encodeU32(0), kSelectMf}).ok());
    size_t powered = fw_->pcscd()->cardLog(PcscdProcess::kContact, 0).size();
    a.drop();
    // The module unpowers the card when the connection ends: nobody else
    // holds it, so the daemon powers it down.
    EXPECT_TRUE(waitFor([&] {
      return fw_->pcscd()->cardLog(PcscdProcess::kContact, 0).find("Power Down", powered) !=
             std::string::npos;
    })) << fw_->pcscd()->cardLog(PcscdProcess::kContact, 0);
  }
  Client b(*fw_);  // the printer is free again, and so is the card
  Reply r = b.call(tvcid::kIcPowerOn, {encodeU32(1)});
  EXPECT_TRUE(r.ok()) << std::hex << r.result();
  EXPECT_EQ(b.call(tvcid::kIcInput, {encodeU32(0), kSelectMf}).args.at(1), kOk);
}

TEST_F(Encoders, ACardTakenOutAnswersThePcscStatus) {
  start(true);
  insert(PcscdProcess::kContact, 0);
  Client c(*fw_);
  ASSERT_TRUE(c.call(tvcid::kIcPowerOn, {encodeU32(1)}).ok());
  ASSERT_TRUE(fw_->pcscd()->removeCard(PcscdProcess::kContact, 0));
  Reply r = c.call(tvcid::kIcInput, {encodeU32(0), kSelectMf});
  EXPECT_EQ(r.header.flags, 0x0402);
  EXPECT_EQ(r.result(), 0x80100069u);
}

TEST_F(Encoders, MagneticWriteThenRead) {
  start(false);
  Client c(*fw_);
  ASSERT_TRUE(c.call(tvcid::kCardIn, {}).ok());
  // Tracks 1 and 2 into the printer's buffer, then onto the card.
  Reply r = c.call(tvcid::kMagSetAllBuffer,
                   {encodeU32(0x3), text("TAVIK TEST"), text("1234567890"), Bytes{}});
  ASSERT_TRUE(r.ok()) << std::hex << r.result();
  ASSERT_TRUE(c.call(tvcid::kMagWriteAction, {encodeU32(0x3), encodeU32(0)}).ok());
  EXPECT_NE(fw_->printer("card").find("\"tracks\":[\"TAVIK TEST\",\"1234567890\""),
            std::string::npos)
      << fw_->printer("card");
  // Overwrite the buffer so that the read below must come from the card.
  ASSERT_TRUE(c.call(tvcid::kMagSetBuffer, {encodeU32(0x2), text("999")}).ok());
  ASSERT_TRUE(c.call(tvcid::kMagReadAction, {encodeU32(0x3)}).ok());
  r = c.call(tvcid::kMagGetAllBuffer, {encodeU32(0x3)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.args.size(), 4u);
  EXPECT_EQ(r.args[1], text("TAVIK TEST"));
  EXPECT_EQ(r.args[2], text("1234567890"));
  EXPECT_TRUE(r.args[3].empty());
  // Only track 2 asked for: tracks 1 and 3 come back empty.
  r = c.call(tvcid::kMagGetAllBuffer, {encodeU32(0x2)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.args.size(), 4u);
  EXPECT_TRUE(r.args[1].empty());
  EXPECT_EQ(r.args[2], text("1234567890"));
  EXPECT_TRUE(r.args[3].empty());
  r = c.call(tvcid::kMagGetBuffer, {encodeU32(0x1)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.args.at(1), text("TAVIK TEST"));
  // One track and no track are the printer's codes.
  EXPECT_EQ(c.call(tvcid::kMagGetBuffer, {encodeU32(0x3)}).result(), 0x80000023u);
  EXPECT_EQ(c.call(tvcid::kMagGetAllBuffer, {encodeU32(0)}).result(), 0x80000022u);
}

TEST_F(Encoders, SecondWriteActionTakesFiveIntegers) {
  start(false);
  Client c(*fw_);
  ASSERT_TRUE(c.call(tvcid::kCardIn, {}).ok());
  ASSERT_TRUE(c.call(tvcid::kMagSetBuffer, {encodeU32(0x1), text("A")}).ok());
  size_t from = fw_->commandWrites().size();
  Reply r = c.call(tvcid::kMagWriteAction2, {encodeU32(0x1), encodeU32(0x80), encodeU32(75),
                                             encodeU32(210), encodeU32(300)});
  EXPECT_TRUE(r.ok()) << std::hex << r.result();
  // The densities in argument order, rounded to the printer's steps.
  std::vector<Bytes> frames = fw_->commandWrites();
  EXPECT_NE(std::find(frames.begin() + long(std::min(from, frames.size())), frames.end(),
                      Bytes{0x40, 0x40, 0x81, 76, 210, 210}),
            frames.end())
      << fw_->transcript();
  r = c.call(tvcid::kMagWriteAction2,
             {encodeU32(0x1), encodeU32(0x80), encodeU32(75), encodeU32(210)});
  EXPECT_EQ(r.header.flags, 0x0202);
  EXPECT_EQ(r.result(), 0xFFFFFFFFu);
}

std::string slot(const Bytes& record, int n) {
  std::string s;
  for (size_t i = 4 + 128 * size_t(n); i + 1 < record.size() && record[i] != 0; i += 2)
    s += char(record[i]);
  return s;
}

TEST_F(Encoders, OptionsRecordWithAndWithoutReaders) {
  start(false);
  TvnpConnection c;
  ASSERT_EQ(c.connect(fw_->address(), 11110, false), 0);
  Reply r;
  ASSERT_EQ(c.request(tvcid::kNetGetOptions, {encodeU32(0)}, &r), 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.args.size(), 2u);
  const Bytes& record = r.args[1];
  ASSERT_EQ(record.size(), 516u);
  EXPECT_EQ(record[0], 1);  // the virtual printer has its encoder
  EXPECT_EQ(slot(record, 0), "Gemalto PC Twin Reader 00 00");
  EXPECT_EQ(slot(record, 1), "Gemalto PC Twin Reader 00 01");
  EXPECT_EQ(slot(record, 2), "DE-ABCM COMBI 00 00");
  EXPECT_EQ(slot(record, 3), "DE-ABCM COMBI 00 01");

  // No reader map: still 516 bytes, every slot empty.
  std::remove(fw_->path("/tmp/pcscd/readermap").c_str());
  ASSERT_EQ(c.request(tvcid::kNetGetOptions, {encodeU32(0)}, &r), 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.args.at(1).size(), 516u);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(slot(r.args[1], n), "") << n;
  // One argument exactly, but no handle or account needed.
  ASSERT_EQ(c.request(tvcid::kNetGetOptions, {}, &r), 0);
  EXPECT_EQ(r.header.flags, 0x0202);
}

// What a new user types, against the default module (SDK over TLS, found by
// discovery).
TEST_F(Encoders, TavikctlDrivesTheEncoders) {
  fw_ = std::make_unique<FirmwareProcess>([] {
    FirmwareOptions o;
    o.startPcscd = true;
    return o;
  }());
  std::string error;
  ASSERT_TRUE(fw_->start(&error)) << error;
  insert(PcscdProcess::kContact, 0);
  insert(PcscdProcess::kContactless, 0);
  std::string out;
  EXPECT_EQ(fw_->tavikctl("ic on ic apdu 00A4000C023F00 ic off", &out), 0) << out;
  EXPECT_NE(out.find("card answered to reset: 3B"), std::string::npos) << out;
  EXPECT_NE(out.find("ic apdu: SW 9000"), std::string::npos) << out;
  EXPECT_EQ(fw_->tavikctl("rf on in rf apdu 00A4000C023F00", &out), 0) << out;
  EXPECT_NE(out.find("rf apdu: SW 9000"), std::string::npos) << out;
  // On its own connection an APDU finds no powered card, and says why.
  EXPECT_EQ(fw_->tavikctl("ic apdu 00A4000C023F00", &out), 1) << out;
  EXPECT_NE(out.find("0x80000048"), std::string::npos) << out;
  EXPECT_NE(out.find("put `ic on` before it"), std::string::npos) << out;
  EXPECT_EQ(fw_->tavikctl("ic apdu 0", &out), 2) << out;

  // The stripe: written in one run, read back in the next (the card stays
  // in the printer between them).
  EXPECT_EQ(fw_->tavikctl("mag write T1=HELLO T2=12345 --hi", &out), 0) << out;
  EXPECT_NE(out.find("mag write T1,T2 (high coercivity): ok"), std::string::npos) << out;
  EXPECT_NE(fw_->printer("card").find("\"highCoercivity\":true"), std::string::npos);
  EXPECT_EQ(fw_->tavikctl("mag read T1,T2", &out), 0) << out;
  EXPECT_NE(out.find("T1: \"HELLO\""), std::string::npos) << out;
  EXPECT_NE(out.find("T2: \"12345\""), std::string::npos) << out;
  EXPECT_EQ(fw_->tavikctl("--json mag read T2", &out), 0) << out;
  EXPECT_NE(out.find("\"tracks\":{\"T2\":\"12345\"}"), std::string::npos) << out;

  EXPECT_EQ(fw_->tavikctl("options", &out), 0) << out;
  EXPECT_NE(out.find("contact internal      Gemalto PC Twin Reader 00 00"), std::string::npos)
      << out;
  EXPECT_EQ(fw_->tavikctl("--json options", &out), 0) << out;
  EXPECT_NE(out.find("\"contactlessExternal\":\"DE-ABCM COMBI 00 01\""), std::string::npos)
      << out;
}

}  // namespace
}  // namespace tavik::test
