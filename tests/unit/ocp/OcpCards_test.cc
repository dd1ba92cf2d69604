// The smart-card commands of the OCP shell against the real pcscd with the
// encoders' virtual readers and virtual cards: power on answers the ATR,
// APDUs get the card's answer and status word, power off; and a session
// that ends lets go of its card.
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "ocp/OcpText.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/PcscdProcess.h"
#include "tests/unit/ocp/OcpFixture.h"

namespace tavik::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The prompt that follows each reply once a session has the device open; before an open the shell
// prints "OCP> ".
const std::string kPrompt = "TAVIK TC-D200> ";

// Formats bytes with the shell's own hex dump, so the expected output matches the reply character
// for character.
std::string dump(const Bytes& bytes) {
  std::string out;
  ocp::appendHexDump(bytes.data(), bytes.size(), &out);
  return out;
}

// A whole expected reply: the command's output, the result line, CR LF and the prompt.
std::string answer(const std::string& output, const char* resultLine) {
  return output + resultLine + "\r\n" + kPrompt;
}

class OcpCards : public OcpFixture {
 protected:
  // The simulated root is built before the fixture's SetUp runs. The USB device list with both
  // encoders' readers is written before pcscd starts.
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sim::makeSysroot(root_.root(), &error), 0) << error;
    OcpFixture::SetUp();
    // The printer's internal hub with both encoders' readers on it.
    ASSERT_TRUE(writeFile(root_.path("/proc/bus/usb/devices"), sim::usbDeviceListText()));
    pcscd_ = std::make_unique<PcscdProcess>(root_.root());
    ASSERT_TRUE(pcscd_->start(&error)) << error;
    ASSERT_TRUE(pcscd_->serveThisProcess(&error)) << error;
  }
  void TearDown() override {
    pcscd_.reset();
  }

  // The tests pair slot 0 with the IN device word and slot 1 with external or EX.
  void insert(PcscdProcess::Reader reader, int slot) {
    std::string error;
    ASSERT_TRUE(pcscd_->insertCard(reader, slot, &error)) << error;
  }

  std::unique_ptr<PcscdProcess> pcscd_;
};

struct Step {
  const char* what;
  std::string line;
  std::string reply;  // without the prompt
};

TEST_F(OcpCards, ContactCardPowerOnApduAndPowerOff) {
  insert(PcscdProcess::kContact, 0);
  auto s = openSession();
  std::string on = send(*s, "ICPowerOn IN\r\n");
  // The card log's length at power-on marks where to search for the later "Power Down", so an
  // older entry cannot match.
  size_t powered = pcscd_->cardLog(PcscdProcess::kContact, 0).size();
  Bytes atr = Bytes(pcscd_->lastAtr());
  ASSERT_FALSE(atr.empty()) << pcscd_->log();
  // A successful power-on prints the hex dump of the ATR that pcscd last gave, then the result
  // line.
  EXPECT_EQ(on, answer(dump(atr), "00000000 - Success"));

  // Device words are matched without regard to case (IN, in, internal). An APDU is hex digits,
  // spaced only inside quotes. The card's answer is dumped and reported as Success even when its
  // status word is an error, as 6D00 shows. After power off, both transmit and a further power off
  // fail with 80000048.
  const Step steps[] = {
      {"select the master file", "ICTransmit internal 00A4000C023F00",
       dump({0x90, 0x00}) + "00000000 - Success"},
      {"the APDU's bytes may be spaced inside quotes", "ICTransmit in \"00 a4 00 0c 02 3f 00\"",
       dump({0x90, 0x00}) + "00000000 - Success"},
      {"an instruction the card does not know: its status word",
       "ICTransmit IN 00EE0000", dump({0x6D, 0x00}) + "00000000 - Success"},
      {"power off", "ICPowerOff IN", "00000000 - Success"},
      {"no card powered any more", "ICTransmit IN 00A4000C023F00",
       "80000048 - Error on releasing pc/sc context"},
      {"nor to power off", "ICPowerOff EX", "80000048 - Error on releasing pc/sc context"},
  };
  for (const Step& c : steps)
    EXPECT_EQ(send(*s, c.line + "\r\n"), c.reply + "\r\n" + kPrompt) << c.what;
  // "Power Down" must appear in the card log after the power-on point.
  EXPECT_TRUE(waitFor([&] {
    return pcscd_->cardLog(PcscdProcess::kContact, 0).find("Power Down", powered) !=
           std::string::npos;
  })) << pcscd_->cardLog(PcscdProcess::kContact, 0);
}

// A card is present but never powered, so every transmit or power off fails with the same 80000048
// code.
TEST_F(OcpCards, WithoutPowerOnNoExchange) {
  insert(PcscdProcess::kContactless, 0);
  auto s = openSession();
  const Step steps[] = {
      {"contactless APDU", "RFTransmit IN 00A4000C023F00",
       "80000048 - Error on releasing pc/sc context"},
      {"contact APDU", "ICTransmit EX 00A4000C023F00",
       "80000048 - Error on releasing pc/sc context"},
      {"contactless power off", "RFPowerOff IN", "80000048 - Error on releasing pc/sc context"},
  };
  for (const Step& c : steps)
    EXPECT_EQ(send(*s, c.line + "\r\n"), c.reply + "\r\n" + kPrompt) << c.what;
}

// A contactless card in slot 1 is reached with the words external and EX, powered on, exchanged
// with and powered off.
TEST_F(OcpCards, ContactlessCardOnTheExternalEncoder) {
  insert(PcscdProcess::kContactless, 1);
  auto s = openSession();
  std::string on = send(*s, "RFPowerOn external\r\n");
  Bytes atr = Bytes(pcscd_->lastAtr());
  ASSERT_FALSE(atr.empty()) << pcscd_->log();
  EXPECT_EQ(on, answer(dump(atr), "00000000 - Success"));
  EXPECT_EQ(send(*s, "RFTransmit EX 00A4000C023F00\r\n"),
            answer(dump({0x90, 0x00}), "00000000 - Success"));
  EXPECT_EQ(send(*s, "RFPowerOff EX\r\n"), answer("", "00000000 - Success"));
}

TEST_F(OcpCards, ADroppedSessionLeavesNoCardPowered) {
  insert(PcscdProcess::kContact, 0);
  auto s = openSession();
  // The success line follows the ATR dump directly, so it is found at an offset equal to the
  // dump's length.
  ASSERT_EQ(send(*s, "ICPowerOn IN\r\n").find("00000000 - Success"), dump(Bytes(pcscd_->lastAtr())).size());
  size_t powered = pcscd_->cardLog(PcscdProcess::kContact, 0).size();
  // The client goes away without powering off; the service ends the session.
  EXPECT_EQ(send(*s, ""), "<closed>");
  s->end();
  EXPECT_TRUE(waitFor([&] {
    return pcscd_->cardLog(PcscdProcess::kContact, 0).find("Power Down", powered) !=
           std::string::npos;
  })) << pcscd_->cardLog(PcscdProcess::kContact, 0);
  // The reader is free for the next session.
  s.reset();
  // A new session can power the same reader on again.
  auto next = openSession();
  EXPECT_NE(send(*next, "ICPowerOn IN\r\n").find("00000000 - Success"), std::string::npos);
}

}  // namespace
}  // namespace tavik::test
