/*
 * Drives the TVNP command handlers through the engine fixture. Each test sets fields of the
 * fixture's service config, restarts the module with startModule, and makes one engine per
 * simulated connection. It sends request packets with exchange and checks the reply's header
 * flags, its result word and its argument count. Printer ownership lives in the shared port, so an
 * engine that opens the device changes what every other engine sees, and destroying an engine
 * gives up what it held. Some tests also read the frames written to the simulated printer, the
 * transcript or the log, to confirm that a command reached the device.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "config/UserAccounts.h"
#include "protocol/TvnpCommands.h"
#include "tests/unit/net/EngineFixture.h"

namespace tavik::test {
namespace {

using tvnp::encodeU32;
using Bytes = std::vector<uint8_t>;

// Adds nothing to EngineFixture; it only gives these tests their own suite name.
class HandlersTest : public EngineFixture {};

TEST_F(HandlersTest, EachFailureKindHasItsFlagAndResult) {
  // With sdk_auth at 0 an open needs only the device name, so openDevice can take the printer for
  // the holder engine without an account.
  service.sdk_auth = 0;
  startModule();
  // The holder opens the printer first. That makes its handle foreign to e and the printer held
  // elsewhere, which the last three cases need.
  auto holder = newEngine();
  uint32_t held = openDevice(*holder);
  auto e = newEngine();
  std::string id = printerId();
  std::string oneOff = id;
  // XOR with 1 changes only the lowest bit of the last character, so the name differs from the
  // printer id in exactly one character. For example, a final '0' (0x30) becomes '1' (0x31).
  oneOff.back() = char(oneOff.back() ^ 1);
  // Each case pairs a packet with the header flags its failure must produce. The result word and
  // the argument count are checked the same way for every case.
  struct Case {
    const char* what;
    Bytes packet;
    uint16_t flags;
  } cases[] = {
      {"argument count", request(tvcid::kGetStatus, {}), 0x0202},
      {"handle shorter than 4 bytes", request(tvcid::kCardIn, {Bytes{1, 0}}), 0x0202},
      {"text without a 0 unit", request(tvcid::kOpenDevice, {Bytes{'T', 0, 'A', 0}}), 0x0202},
      {"integer shorter than 4 bytes", request(tvcid::kMove, {encodeU32(e->session()), Bytes{1}}),
       0x0202},
      {"GETVERSION always", request(tvcid::kGetVersion, {encodeU32(0)}), 0x0202},
      {"GETPRINTERNAME always", request(tvcid::kGetPrinterName, {}), 0x0202},
      {"data bank of 7 bytes", request(tvcid::kRawSetDataBank, {Bytes(7, 0)}), 0x0202},
      {"device name one character off", request(tvcid::kOpenDevice, {encodeWireText(oneOff)}),
       0x0402},
      {"vendor request not 3 bytes",
       request(tvcid::kExUsbGetCommand, {encodeU32(e->session()), Bytes{0, 0}}), 0x0402},
      {"unknown command", request(399, {encodeU32(e->session())}), 0x0802},
      {"another connection's handle", request(tvcid::kCardIn, {encodeU32(held)}), 0x2002},
      {"printer held elsewhere", request(tvcid::kOpenDevice, {encodeWireText(id)}), 0x8002},
      {"is-open while held", request(tvcid::kIsOpenDevice, {encodeWireText(id)}), 0x8002},
  };
  // All cases run in order on the same engine e. Every one is expected to fail, so e never opens
  // the device and no case changes the state a later case sees.
  for (const auto& c : cases) {
    auto r = exchange(*e, c.packet);
    EXPECT_EQ(r.header.flags, c.flags) << c.what;
    // A failure reply carries only the result argument, 0xFFFFFFFF, whichever flags the failure
    // has.
    EXPECT_EQ(r.result(), 0xFFFFFFFFu) << c.what;
    EXPECT_EQ(r.args.size(), 1u) << c.what;
  }
}

TEST_F(HandlersTest, OpenWithAccountsAndTheOwnershipThatAFailedLoginKeeps) {
  // With sdk_auth at 1, a bare device name is refused with the same flags as a malformed request,
  // and a user name and password are required.
  service.sdk_auth = 1;
  startModule();
  std::string id = printerId();
  auto a = newEngine();
  EXPECT_EQ(exchange(*a, request(tvcid::kOpenDevice, {encodeWireText(id)})).header.flags, 0x0202);
  // The wrong password gets its own flags, 0x4002. The is-open from b afterwards still reports the
  // printer as held, so a failed login does not release a's ownership.
  auto wrong =
      exchange(*a, request(tvcid::kOpenDevice,
                           {encodeWireText(id), encodeWireText("admin"), encodeWireText("nope")}));
  EXPECT_EQ(wrong.header.flags, 0x4002);
  auto b = newEngine();
  EXPECT_EQ(exchange(*b, request(tvcid::kIsOpenDevice, {encodeWireText(id)})).header.flags, 0x8002);
  a.reset();  // the first connection ends
  // Destroying a releases its hold, so the same is-open from b now succeeds.
  EXPECT_EQ(exchange(*b, request(tvcid::kIsOpenDevice, {encodeWireText(id)})).header.flags, 0x0002);
  // With the right credentials the open succeeds and returns a second argument, the handle, which
  // equals b's session number.
  auto ok = exchange(*b, request(tvcid::kOpenDevice, {encodeWireText(id), encodeWireText("admin"),
                                                      encodeWireText("pelun")}));
  EXPECT_EQ(ok.header.flags, 0x0002);
  ASSERT_EQ(ok.args.size(), 2u);
  EXPECT_EQ(loadU32(ok.args[1].data()), b->session());
  // The log line shows the command, its flags and result in brackets, and the user name that
  // logged in.
  EXPECT_NE(logText().find(" 32[0x0002:0x00000000] admin"), std::string::npos)
      << logText();
  // Over-long user name (17 characters with the 0 unit: 36 bytes).
  auto c = newEngine();
  // The too-long name gets the malformed-argument flags 0x0202, not the login-failure flags
  // 0x4002, so its length is checked before the credentials.
  auto longName = exchange(
      *c, request(tvcid::kOpenDevice,
                  {encodeWireText(id), encodeWireText("abcdefghijklmnopq"), encodeWireText("x")}));
  EXPECT_EQ(longName.header.flags, 0x0202);
}

TEST_F(HandlersTest, OpenAndCloseWithoutAccounts) {
  service.sdk_auth = 0;
  startModule();
  auto e = newEngine();
  // The handle openDevice returns is the engine's session number, and the port records it as the
  // owner. Closing with that handle resets the owner to 0.
  uint32_t h = openDevice(*e);
  EXPECT_EQ(h, e->session());
  EXPECT_EQ(port_->owner(), int(h));
  EXPECT_EQ(exchange(*e, request(tvcid::kCloseDevice, {encodeU32(h)})).header.flags, 0x0002);
  EXPECT_EQ(port_->owner(), 0);
}

TEST_F(HandlersTest, CloseEjectsALeftCardOnlyWhenAsked) {
  // Runs the same sequence with eject_on_close at 1 and then at 0. startModule runs on every pass,
  // so each run starts from the value just set.
  for (int eject : {1, 0}) {
    SCOPED_TRACE(eject);
    service.eject_on_close = eject;
    startModule();
    // Places a card before the open so that one is still inside at close. control answers start
    // with "OK" on success.
    ASSERT_EQ(printer_->control("place print").rfind("OK", 0), 0u);
    auto e = newEngine();
    uint32_t h = openDevice(*e);
    // Only frames written after the open are searched, so an earlier eject frame cannot make the
    // check pass.
    size_t before = commandWrites().size();
    EXPECT_EQ(exchange(*e, request(tvcid::kCloseDevice, {encodeU32(h)})).header.flags, 0x0002);
    auto frames = commandWrites();
    // {0x40, 0x02, 0x00} is the same frame that card-out writes in CardTransportRunsThePrinter.
    bool ejected = std::find(frames.begin() + long(before), frames.end(),
                             Bytes{0x40, 0x02, 0x00}) != frames.end();
    EXPECT_EQ(ejected, eject == 1);
    // Takes the card out again so the next pass places its own.
    printer_->control("place none");
  }
}

TEST_F(HandlersTest, AliasesBehaveLikeTheirCommands) {
  startModule();
  auto e = newEngine();
  // The alias is answered under command 1000 in the reply header, and its second argument is the
  // handle, just as for a plain open.
  auto open = exchange(*e, request(tvcid::kOpenDeviceAlias, {encodeWireText(printerId())}));
  ASSERT_EQ(open.header.flags, 0x0002);
  EXPECT_EQ(open.header.command, 1000);
  uint32_t h = loadU32(open.args[1].data());
  // h + 1 is not this connection's handle, so the print alias fails with the foreign-handle flags
  // 0x2002.
  EXPECT_EQ(exchange(*e, request(tvcid::kPrintAlias, {encodeU32(h + 1), Bytes{1}})).header.flags,
            0x2002);
  EXPECT_EQ(exchange(*e, request(tvcid::kCloseDeviceAlias, {encodeU32(h)})).header.flags, 0x0002);
  EXPECT_EQ(port_->owner(), 0);
  // The log names the canonical TVCID commands, which shows that each alias was handled as its
  // command.
  std::string log = logText();
  EXPECT_NE(log.find("] TVCID_OPENDEVICE "), std::string::npos);
  EXPECT_NE(log.find("] TVCID_PRINT "), std::string::npos);
  EXPECT_NE(log.find("] TVCID_CLOSEDEVICE "), std::string::npos);
}

TEST_F(HandlersTest, RawDataCommandsReachThePrinterWithoutAHandle) {
  startModule();
  auto e = newEngine();
  // Raw data requests carry no handle and succeed without any open. The 3-byte request {0x50,
  // 0x06, 0x00} returns the printer id as text.
  auto id = exchange(*e, request(tvcid::kRawGetData, {Bytes{0x50, 0x06, 0x00}}));
  ASSERT_EQ(id.header.flags, 0x0002);
  ASSERT_EQ(id.args.size(), 2u);
  // c_str() cuts the reply at its first zero byte, so trailing padding does not spoil the
  // comparison.
  EXPECT_EQ(std::string(id.args[1].begin(), id.args[1].end()).c_str(), printerId());
  auto st = exchange(*e, request(tvcid::kRawGetData, {Bytes{0x00, 0x00, 0x00}}));
  EXPECT_EQ(st.header.flags, 0x0002);
  // The status query {0, 0, 0} answers 12 bytes.
  EXPECT_EQ(st.args.at(1).size(), 12u);
  EXPECT_EQ(exchange(*e, request(tvcid::kRawSetData, {Bytes{0x40, 0x21, 0x00}})).header.flags,
            0x0002);
  auto entries = exchanges();
  // The transcript shows the raw set data going to the printer unchanged, as a CMD_WRITE with
  // those three bytes.
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const sim::TranscriptEntry& x) {
    return x.op == "CMD_WRITE" && x.arg == 0x4003500E && x.in == Bytes{0x40, 0x21, 0x00};
  })) << transcript();
  // An empty raw set is refused at execution (0x0402), not as malformed (0x0202).
  EXPECT_EQ(exchange(*e, request(tvcid::kRawSetData, {Bytes{}})).header.flags, 0x0402);
  // A bank set is 8 bytes: the same first four bytes (1 as a little-endian word) that the get
  // uses, then a 4-byte value. The 7-byte set and the 3-byte get are both malformed.
  Bytes bank = {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(exchange(*e, request(tvcid::kRawSetDataBank, {bank})).header.flags, 0x0002);
  auto got = exchange(*e, request(tvcid::kRawGetDataBank, {Bytes{1, 0, 0, 0}}));
  EXPECT_EQ(got.header.flags, 0x0002);
  // The bank get answers 4 bytes, the same size as the value part of the set.
  EXPECT_EQ(got.args.at(1).size(), 4u);
  EXPECT_EQ(exchange(*e, request(tvcid::kRawGetDataBank, {Bytes{1, 0, 0}})).header.flags, 0x0202);
}

TEST_F(HandlersTest, VendorRequests) {
  startModule();
  auto e = newEngine();
  uint32_t h = openDevice(*e);
  // The vendor get takes a handle and exactly 3 bytes. With {0, 0, 0} it answers 12 bytes, like
  // the raw status query.
  auto get = exchange(*e, request(tvcid::kExUsbGetCommand, {encodeU32(h), Bytes{0, 0, 0}}));
  EXPECT_EQ(get.header.flags, 0x0002);
  EXPECT_EQ(get.args.at(1).size(), 12u);
  auto set = exchange(*e, request(tvcid::kExUsbSetCommand, {encodeU32(h), Bytes{0x40, 0x21, 0x00}}));
  EXPECT_EQ(set.header.flags, 0x0002);
  // Two bytes instead of three are refused at execution (0x0402) with the bare result 0xFFFFFFFF.
  auto shortSet = exchange(*e, request(tvcid::kExUsbSetCommand, {encodeU32(h), Bytes{0x40, 0x21}}));
  EXPECT_EQ(shortSet.header.flags, 0x0402);
  EXPECT_EQ(shortSet.result(), 0xFFFFFFFFu);
  // Beyond what one driver request carries: refused as a failed write.
  auto longSet = exchange(*e, request(tvcid::kExUsbSetCommand, {encodeU32(h), Bytes(0x4000, 0x40)}));
  EXPECT_EQ(longSet.header.flags, 0x0402);
  // Unlike the short request, the over-long one returns 0x80000006, the same code the unplugged
  // printer gives below.
  EXPECT_EQ(longSet.result(), 0x80000006u);
}

TEST_F(HandlersTest, TextAndStatusReplies) {
  startModule();
  auto e = newEngine();
  uint32_t h = openDevice(*e);
  auto v = exchange(*e, request(tvcid::kExGetVersion, {encodeU32(h)}));
  ASSERT_EQ(v.header.flags, 0x0002);
  // The version travels as 2-byte units. The length is even, has room for every character plus a
  // terminating 0 unit, and is at most 128 bytes.
  std::string version = v.text(1);
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(v.args[1].size() % 2, 0u);
  EXPECT_GE(v.args[1].size(), 2 * version.size() + 2);
  EXPECT_LE(v.args[1].size(), 128u);
  // GETSTATUS2 succeeds with 12345 in place of a handle. Its 32-byte answer has bytes 16 to 31 all
  // zero.
  auto s2 = exchange(*e, request(tvcid::kGetStatus2, {encodeU32(12345)}));
  ASSERT_EQ(s2.header.flags, 0x0002);
  ASSERT_EQ(s2.args.at(1).size(), 32u);
  for (size_t i = 16; i < 32; ++i) EXPECT_EQ(s2.args[1][i], 0) << i;
  auto t = exchange(*e, request(tvcid::kGetTemperature, {encodeU32(h)}));
  ASSERT_EQ(t.header.flags, 0x0002);
  // The temperature reply has two arguments after the result, and the first of them is 2 bytes.
  EXPECT_EQ(t.args.size(), 3u);
  EXPECT_EQ(t.args[1].size(), 2u);
}

TEST_F(HandlersTest, CardTransportRunsThePrinter) {
  startModule();
  // Starts with no card in the printer, so the first card-in succeeds and the second finds a card
  // already inside.
  printer_->control("place none");
  auto e = newEngine();
  uint32_t h = openDevice(*e);
  EXPECT_EQ(exchange(*e, request(tvcid::kCardIn, {encodeU32(h)})).header.flags, 0x0002);
  EXPECT_EQ(exchange(*e, request(tvcid::kMove, {encodeU32(h), encodeU32(0)})).header.flags, 0x0002);
  // A second card-in with the card inside fails with the printer's code.
  auto again = exchange(*e, request(tvcid::kCardIn, {encodeU32(h)}));
  EXPECT_EQ(again.header.flags, 0x0402);
  EXPECT_EQ(again.result(), 0x80000009u);
  EXPECT_EQ(exchange(*e, request(tvcid::kCardOut, {encodeU32(h)})).header.flags, 0x0002);
  // The card-in, move and card-out frames must all have been written, in that order.
  auto frames = commandWrites();
  auto in = std::find(frames.begin(), frames.end(), Bytes{0x40, 0x01, 0x00});
  auto move = std::find(frames.begin(), frames.end(), Bytes{0x40, 0x05, 0x00});
  auto out = std::find(frames.begin(), frames.end(), Bytes{0x40, 0x02, 0x00});
  ASSERT_NE(in, frames.end());
  ASSERT_NE(move, frames.end());
  ASSERT_NE(out, frames.end());
  EXPECT_LT(in, move);
  EXPECT_LT(move, out);
}

TEST_F(HandlersTest, APrinterThatIsGoneIsAnExecutionErrorWithItsCode) {
  startModule();
  auto e = newEngine();
  uint32_t h = openDevice(*e);
  // Once unplugged, the status query fails at execution with 0x80000006, and card-in fails with
  // only its result argument.
  ASSERT_EQ(printer_->control("unplug").rfind("OK", 0), 0u);
  auto st = exchange(*e, request(tvcid::kGetStatus, {encodeU32(0)}));
  EXPECT_EQ(st.header.flags, 0x0402);
  EXPECT_EQ(st.result(), 0x80000006u);
  auto in = exchange(*e, request(tvcid::kCardIn, {encodeU32(h)}));
  EXPECT_EQ(in.header.flags, 0x0402);
  EXPECT_EQ(in.args.size(), 1u);
  auto raw = exchange(*e, request(tvcid::kRawGetData, {Bytes{0x50, 0x06, 0x00}}));
  EXPECT_EQ(raw.header.flags, 0x0402);
  EXPECT_EQ(raw.result(), 0xFFFFFFFFu);  // raw data failures are bare
  // Plugged in again, the next request reopens the printer.
  printer_->control("plug");
  // waitFor repeats the status query until it succeeds, because the printer is reopened by the
  // next request and need not be ready at the first one.
  EXPECT_TRUE(waitFor([&] {
    return exchange(*e, request(tvcid::kGetStatus, {encodeU32(0)})).header.flags == 0x0002;
  }));
}

}  // namespace
}  // namespace tavik::test
