// The encoder commands' argument checks and their level-0 dumps, on the
// real engine in front of the virtual printer (no card reader: the reader
// search fails fast here, and the card paths run end to end in
// tests/e2e/05_encoders).
#include <gtest/gtest.h>

#include "protocol/TvnpCommands.h"
#include "tests/unit/net/EngineFixture.h"

namespace tavik::test {
namespace {

using tvnp::encodeU32;
using Bytes = std::vector<uint8_t>;

class EncoderHandlersTest : public EngineFixture {};

size_t after(const std::string& log, const std::string& what, size_t from) {
  size_t at = log.find(what, from);
  return at == std::string::npos ? at : at + what.size();
}

TEST_F(EncoderHandlersTest, WrongArgumentCountsAreRefusedBeforeTheOperation) {
  auto e = newEngine();
  uint32_t h = openDevice(*e);
  Bytes H = encodeU32(h), I = encodeU32(1), B = {0x00, 0xA4};
  struct Case {
    uint16_t id;
    std::vector<Bytes> args;  // one too few or one too many
  } cases[] = {
      {tvcid::kMagReadAction, {H}},
      {tvcid::kMagGetBuffer, {H, I, I}},
      {tvcid::kMagGetAllBuffer, {H}},
      {tvcid::kMagWriteAction, {H, I}},
      {tvcid::kMagSetBuffer, {H, I}},
      {tvcid::kMagSetAllBuffer, {H, I, B, B}},
      {tvcid::kMagGetCryptoBuffer, {H}},
      {tvcid::kMagGetAllCryptoBuffer, {H, I, I}},
      {tvcid::kMagSetCryptoBuffer, {H, I, B, B}},
      {tvcid::kMagSetAllCryptoBuffer, {H, I, B, B, B, B}},
      {tvcid::kMagReadAction2, {H, I}},
      {tvcid::kMagWriteAction2, {H, I, I, I, I}},
      {tvcid::kRfPowerOn, {H}},
      {tvcid::kRfPowerOff, {H}},
      {tvcid::kRfInput, {H, B}},
      {tvcid::kRfOutput, {H, I, B, B}},
      {tvcid::kIcPowerOn, {H, I, I}},
      {tvcid::kIcPowerOff, {H, I, I}},
      {tvcid::kIcInput, {H, I}},
      {tvcid::kIcOutput, {H}},
      {tvcid::kNetGetOptions, {}},
  };
  size_t frames = transcript().size();
  for (const auto& c : cases) {
    auto r = exchange(*e, request(c.id, c.args));
    EXPECT_EQ(r.header.flags, 0x0202) << c.id;
    EXPECT_EQ(r.result(), 0xFFFFFFFFu) << c.id;
  }
  // Nothing reached the printer.
  EXPECT_EQ(transcript().find("frame=mag", frames), std::string::npos);
  // Another connection's handle: flags 0x2000, for the encoders too.
  auto other = newEngine();
  auto r = exchange(*other, request(tvcid::kIcPowerOn, {H, I}));
  EXPECT_EQ(r.header.flags, 0x2002);
}

TEST_F(EncoderHandlersTest, TrackDataIsDumpedAtLevelZeroAfterTheLogLine) {
  auto e = newEngine();
  Bytes H = encodeU32(openDevice(*e));
  Bytes t1 = {'T', 'A', 'V', 'I', 'K'}, t2 = {'1', '2', '3'};
  auto r = exchange(*e, request(tvcid::kMagSetAllBuffer, {H, encodeU32(3), t1, t2, {}}));
  ASSERT_EQ(r.header.flags, 0x0002);
  r = exchange(*e, request(tvcid::kMagGetAllBuffer, {H, encodeU32(2)}));
  ASSERT_EQ(r.header.flags, 0x0002);
  ASSERT_EQ(r.args.size(), 4u);
  EXPECT_TRUE(r.args[1].empty());
  EXPECT_EQ(r.args[2], t2);
  EXPECT_TRUE(r.args[3].empty());
  std::string log = logText();
  size_t at = after(log, "TVCID_MAGSETALLBUFFER", 0);
  ASSERT_NE(at, std::string::npos) << log;
  at = after(log, "TRACK1(5)", at);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(after(log, "54 41 56 49 4B", at), std::string::npos) << log;
  at = after(log, "TRACK2(3)", at);
  EXPECT_NE(at, std::string::npos) << log;
  at = after(log, "TVCID_MAGGETALLBUFFER", at);
  EXPECT_NE(after(log, "TRACK2(3)", at), std::string::npos) << log;

  // An APDU without a powered card: the reply carries the bridge's code and
  // the dump still shows what was sent.
  Bytes apdu = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  r = exchange(*e, request(tvcid::kIcInput, {H, encodeU32(0), apdu}));
  EXPECT_EQ(r.header.flags, 0x0402);
  EXPECT_EQ(r.result(), 0x80000048u);
  log = logText();
  at = after(log, "TVCID_ICINPUT", 0);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(after(log, "OUT(7)", at), std::string::npos) << log;
}

TEST_F(EncoderHandlersTest, DumpsStayOutOfTheLogAtTheDefaultThreshold) {
  auto e = newEngine();
  logger_->setThreshold(1);
  Bytes H = encodeU32(openDevice(*e));
  auto r = exchange(*e, request(tvcid::kMagSetBuffer, {H, encodeU32(1), Bytes{'S', 'E', 'C'}}));
  ASSERT_EQ(r.header.flags, 0x0002);
  std::string log = logText();
  EXPECT_NE(log.find("TVCID_MAGSETBUFFER"), std::string::npos);
  EXPECT_EQ(log.find("TRACK("), std::string::npos) << log;
}

}  // namespace
}  // namespace tavik::test
