/*
 * Drives CommandEngine::receive chunk by chunk and checks the Feed state it returns, its reply
 * buffer, the printer's transcript of data writes and the log text. It covers TVNP packet
 * reassembly, the size and argument-count limits, unknown commands, raw 'CP' print frames and 'CC'
 * raw commands, and the log line formats. Each test takes a fresh engine from
 * EngineFixture::newEngine. A reply is parsed back with tvnp::PacketView, and reset() must be
 * called before the engine accepts another request.
 */
#include "net/CommandEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "protocol/TvnpCommands.h"
#include "tests/unit/net/EngineFixture.h"

namespace tavik::test {
namespace {

using Feed = CommandEngine::Feed;

// Searching again from p + 1 counts overlapping matches, e.g. count("aaa", "aa") gives 2.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The frame is the payload plus 8 bytes of raw header, so cpFrame(300) is 308 bytes long.
std::vector<uint8_t> cpFrame(size_t payload, uint8_t fill = 0x5A) {
  std::vector<uint8_t> data(payload, fill);
  return tvnp::buildRawFrame('C', 'P', 2, 0x80, data.data(), data.size());
}

class CommandEngineTest : public EngineFixture {};

TEST_F(CommandEngineTest, HeaderAndTableSplitOverThreeReadsIsReassembled) {
  auto e = newEngine();
  // One 4-byte argument gives 16 header bytes, a 4-byte length table and a 4-byte body: 24 bytes
  // in all, as the offsets below trace.
  auto p = request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, 0xFFFFFFFF);
  // 16 header bytes first, then the length table in two pieces.
  EXPECT_EQ(e->receive(p.data(), 16), Feed::kNeedTable);
  EXPECT_EQ(e->receive(p.data() + 16, 2), Feed::kNeedTable);
  EXPECT_EQ(e->receive(p.data() + 18, 2), Feed::kNeedBody);
  // Only the last byte of the body turns the state from kNeedBody into kReply.
  EXPECT_EQ(e->receive(p.data() + 20, 4), Feed::kReply);
  tvnp::PacketView v;
  ASSERT_TRUE(v.parse(e->reply(), size_t(e->replySize()), 4));
  // The maximum sequence value is echoed unchanged, and flags 0x0002 mark the reply.
  EXPECT_EQ(v.header().sequence, 0xFFFFFFFFu);
  EXPECT_EQ(v.header().flags, 0x0002);
  EXPECT_EQ(e->replySize(), 28 + 8);
}

// A first chunk must either hold a whole 16-byte header or begin with a two-byte raw prefix. A
// single 'C' cannot yet tell print from command, so it closes.
TEST_F(CommandEngineTest, FirstChunksThatCannotOpenAPacket) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Feed expected;
  } cases[] = {
      {"10 bytes of a TVNP header", {'T', 'V', 'N', 'P', 0, 0, 0, 0, 100, 0}, Feed::kClose},
      {"two bytes CP start a raw print", {'C', 'P'}, Feed::kNeedBody},
      {"two bytes CC start a raw command", {'C', 'C'}, Feed::kNeedBody},
      {"one byte C", {'C'}, Feed::kClose},
      {"anything else", {'G', 'E', 'T', ' ', '/'}, Feed::kClose},
  };
  for (const auto& c : cases) {
    auto e = newEngine();
    EXPECT_EQ(e->receive(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
  }
  auto e = newEngine();
  // An empty first chunk closes as well, with no bytes read.
  EXPECT_EQ(e->receive(nullptr, 0), Feed::kClose) << "empty chunk";
}

TEST_F(CommandEngineTest, TwoRequestsInOneWriteCloseWithoutReply) {
  auto e = newEngine();
  auto a = request(tvcid::kGetStatus, {tvnp::encodeU32(0)});
  auto both = a;
  both.insert(both.end(), a.begin(), a.end());
  // Bytes beyond one whole packet in the same chunk close the connection and leave no reply.
  EXPECT_EQ(e->receive(both.data(), both.size()), Feed::kClose);
  EXPECT_EQ(e->replySize(), 0);
}

// The boundary is inclusive: kMaxPacketSize is accepted and one byte more closes.
TEST_F(CommandEngineTest, PacketSizeLimit) {
  struct Case {
    uint32_t total;
    Feed expected;
  } cases[] = {{tvnp::kMaxPacketSize, Feed::kNeedBody}, {tvnp::kMaxPacketSize + 1, Feed::kClose}};
  for (const auto& c : cases) {
    auto e = newEngine();
    uint8_t head[20];
    tvnp::Header h;
    h.command = tvcid::kRawSetData;
    h.count = 1;
    tvnp::writeHeader(h, head);
    // With count 1, 16 header bytes plus the 4-byte length make 20, so the declared argument
    // length is total - 20 and the packet sums to exactly total.
    storeU32(head + 16, c.total - 20);
    EXPECT_EQ(e->receive(head, sizeof head), c.expected) << c.total;
  }
}

TEST_F(CommandEngineTest, RequestBufferFollowsTheBytesThatArriveNotTheDeclaredSize) {
  auto e = newEngine();
  const uint32_t declared = 6000000;
  const size_t total = 20 + declared;
  std::vector<uint8_t> packet(total);
  tvnp::Header h;
  h.sequence = 1;
  h.command = 5;  // not a known command: answered once the packet is whole
  h.count = 1;
  tvnp::writeHeader(h, packet.data());
  storeU32(packet.data() + 16, declared);
  // Bytes vary with their position (i * 7, truncated to a byte), so the memcmp below catches any
  // misplaced or repeated piece.
  for (size_t i = 20; i < total; ++i) packet[i] = uint8_t(i * 7);

  // A header alone, then 100 bytes, as a client that holds its connection.
  ASSERT_EQ(e->receive(packet.data(), 20), Feed::kNeedBody);
  // A declared 6,000,000-byte body is not allocated up front: after 20 and then 120 bytes, the
  // buffer stays at 4096 or less.
  EXPECT_LE(e->requestBufferSize(), 4096u);
  ASSERT_EQ(e->receive(packet.data() + 20, 100), Feed::kNeedBody);
  EXPECT_LE(e->requestBufferSize(), 4096u);
  // The rest in 64 KiB pieces: never more than twice what has arrived.
  size_t received = 120;
  while (received < total) {
    size_t n = std::min<size_t>(65536, total - received);
    Feed r = e->receive(packet.data() + received, n);
    received += n;
    if (received < total) {
      ASSERT_EQ(r, Feed::kNeedBody);
      // Growth is bounded by twice the bytes received, e.g. at most 131,312 bytes after 120 +
      // 65,536 have arrived.
      ASSERT_LE(e->requestBufferSize(), 2 * received);
    } else {
      ASSERT_EQ(r, Feed::kReply);
    }
  }
  // The whole packet of 6,000,020 bytes is held once complete, and the argument is read back from
  // it.
  EXPECT_EQ(e->requestBufferSize(), total);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(e->argBytes(0, &data, &length));
  ASSERT_EQ(length, declared);
  EXPECT_EQ(std::memcmp(data, packet.data() + 20, declared), 0);
  e->reset();
  // reset() releases the request buffer rather than keeping its capacity.
  EXPECT_EQ(e->requestBufferSize(), 0u);
}

TEST_F(CommandEngineTest, CountAboveTwelveClosesWithoutTouchingMemory) {
  auto e = newEngine();
  // The buffer has room for all 13 lengths, so the close comes from the count check, not from a
  // short read.
  uint8_t head[16 + 4 * 13] = {};
  tvnp::Header h;
  h.command = tvcid::kGetStatus;
  h.count = 13;
  tvnp::writeHeader(h, head);
  EXPECT_EQ(e->receive(head, sizeof head), Feed::kClose);
}

TEST_F(CommandEngineTest, UnknownIdentifiersAreBadCommands) {
  // Identifiers without a handler: bad command, never a pretended success.
  for (uint16_t id : {uint16_t(5), uint16_t(399), uint16_t(502), uint16_t(604), uint16_t(2499),
                      uint16_t(2517), uint16_t(65535)}) {
    auto e = newEngine();
    // Sequence 42 and no arguments; the reply carries only the result, with flags 0x0802.
    auto r = exchange(*e, request(id, {}, 42));
    EXPECT_EQ(r.header.flags, 0x0802) << id;
    EXPECT_EQ(r.result(), 0xFFFFFFFFu) << id;
    EXPECT_EQ(r.header.sequence, 42u);
    EXPECT_EQ(r.args.size(), 1u);
  }
  EXPECT_NE(logText().find("TVCID_DEFAULT"), std::string::npos);
}

TEST_F(CommandEngineTest, WrongRawHeadersAreLoggedAndSkipped) {
  auto e = newEngine();
  // Two invalid raw headers (a length of 7, then kind 'X') come before one valid 48-byte 'CP'
  // frame. Each is logged, and only the valid frame reaches the printer.
  std::vector<uint8_t> stream = {'C', 'P', 0, 0, 7, 0, 0, 0};  // length 7: not valid
  std::vector<uint8_t> badKind = {'C', 'X', 0, 0, 16, 0, 0, 0};
  auto good = cpFrame(40);
  stream.insert(stream.end(), badKind.begin(), badKind.end());
  stream.insert(stream.end(), good.begin(), good.end());
  EXPECT_EQ(e->receive(stream.data(), stream.size()), Feed::kNeedBody);
  EXPECT_EQ(count(logText(), "TVCID_RAW_PRINT WRONG HEADER"), 2u);
  auto writes = dataWrites();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_GE(writes[0].in.size(), 2u);
  EXPECT_EQ(writes[0].in[0], 'C');
  EXPECT_EQ(writes[0].in[1], 'P');
}

TEST_F(CommandEngineTest, RawFrameSplitOverManyReadsIsWrittenOnceWhole) {
  auto e = newEngine();
  auto frame = cpFrame(300);
  // 308 bytes in 7-byte pieces is exactly 44 reads, and no write happens before the last.
  for (size_t pos = 0; pos < frame.size(); pos += 7) {
    size_t n = std::min<size_t>(7, frame.size() - pos);
    ASSERT_EQ(e->receive(frame.data() + pos, n), Feed::kNeedBody);
    if (pos + n < frame.size()) {
      EXPECT_EQ(dataWrites().size(), 0u);
    }
  }
  auto writes = dataWrites();
  ASSERT_EQ(writes.size(), 1u) << transcript();
  EXPECT_EQ(writes[0].arg, 308u) << transcript();  // 308 bytes, one write
}

TEST_F(CommandEngineTest, RawPrintHoldsOnlyTheFrameBeingAssembled) {
  auto e = newEngine();
  const uint8_t start[] = {'C', 'P'};
  ASSERT_EQ(e->receive(start, 2), Feed::kNeedBody);
  // The two prefix bytes alone allocate no frame buffer.
  EXPECT_EQ(e->rawBufferSize(), 0u);  // a session that only began holds nothing
  // A 65,528-byte payload plus 8 header bytes makes the frame exactly 65,536 bytes.
  auto frame = cpFrame(65536 - 8);
  ASSERT_EQ(e->receive(frame.data() + 2, 1000), Feed::kNeedBody);
  // 1002 bytes of a 64 KiB frame arrived: the buffer follows them, not the
  // declared length.
  EXPECT_GE(e->rawBufferSize(), 1002u);
  EXPECT_LE(e->rawBufferSize(), 4096u);
  ASSERT_EQ(e->receive(frame.data() + 1002, frame.size() - 1002), Feed::kNeedBody);
  EXPECT_EQ(e->rawBufferSize(), 0u);  // given back once written
  // 65,536 / 4,096 = 16 writes.
  EXPECT_EQ(dataWrites().size(), 16u);  // 64 KiB in 4096-byte pieces
}

TEST_F(CommandEngineTest, RawPrintIdentifierInARealHeader) {
  auto e = newEngine();
  // A TVNP request for kRawPrint with no arguments switches the connection to raw print, and the
  // 'CP' frame that follows is written.
  auto header = request(tvcid::kRawPrint, {});
  auto frame = cpFrame(24);
  auto all = header;
  all.insert(all.end(), frame.begin(), frame.end());
  EXPECT_EQ(e->receive(all.data(), all.size()), Feed::kNeedBody);
  EXPECT_EQ(dataWrites().size(), 1u);
  EXPECT_EQ(e->replySize(), 0);  // no reply on a raw print session
  // The printer port is held by this session until the engine is destroyed.
  EXPECT_EQ(port_->owner(), int(e->session()));
  e.reset();
  EXPECT_EQ(port_->owner(), 0);  // released when the connection ends
}

TEST_F(CommandEngineTest, RawCommandAnswersAndKeepsWhatFollows) {
  auto e = newEngine();
  uint8_t status[] = {0x00, 0x00, 0x00};
  // 3 status bytes plus the 8-byte raw header make an 11-byte frame; two are sent back to back.
  auto frame = tvnp::buildRawFrame('C', 'C', 0, 0, status, sizeof status);
  auto two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  ASSERT_EQ(e->receive(two.data(), two.size()), Feed::kReply);
  ASSERT_EQ(e->replySize(), 8 + 12);
  EXPECT_EQ(e->reply()[0], 'C');
  EXPECT_EQ(e->reply()[1], 'C');
  EXPECT_EQ(e->reply()[2], 0x02);
  // The reply's total length (8 + 12 = 20) is stored at offset 4.
  EXPECT_EQ(loadU32(e->reply() + 4), 20u);
  ASSERT_TRUE(e->hasPending());
  e->reset();
  // The second frame stays pending until reset() and is answered through receivePending().
  ASSERT_EQ(e->receivePending(), Feed::kReply);  // the second frame was not lost
  EXPECT_EQ(e->replySize(), 20);
  EXPECT_FALSE(e->hasPending());
}

TEST_F(CommandEngineTest, SecondRawCommandWithoutResetClosesInsteadOfResendingTheOldAnswer) {
  auto e = newEngine();
  uint8_t status[] = {0x00, 0x00, 0x00};
  auto frame = tvnp::buildRawFrame('C', 'C', 0, 0, status, sizeof status);
  ASSERT_EQ(e->receive(frame.data(), frame.size()), Feed::kReply);
  // Without reset() the engine is still holding a reply, so new bytes close rather than resend it.
  EXPECT_EQ(e->receive(frame.data(), frame.size()), Feed::kClose);
}

TEST_F(CommandEngineTest, SpoolStyleConnectionClosesOnBytesAfterAReply) {
  auto e = newEngine();
  auto p = request(tvcid::kGetStatus, {tvnp::encodeU32(0)});
  ASSERT_EQ(e->receive(p.data(), p.size()), Feed::kReply);
  // Same rule for TVNP: bytes after a reply, with no reset(), close.
  EXPECT_EQ(e->receive(p.data(), p.size()), Feed::kClose);
}

TEST_F(CommandEngineTest, LogLinesInBothForms) {
  auto e = newEngine("192.168.1.20");
  uint32_t session = e->session();
  auto p = request(tvcid::kGetStatus, {tvnp::encodeU32(0)});
  ASSERT_EQ(e->receive(p.data(), p.size()), Feed::kReply);
  e.reset();  // closes while the reply is held, as a spool connection does
  std::string log = logText();
  char shortForm[64], longForm[96];
  // Session numbers are zero-padded to 8 digits and the peer is right-aligned in 15 columns.
  // CLOSED and the command line carry the request size (24), the reply size (36), and the flags
  // and result in brackets.
  std::snprintf(shortForm, sizeof shortForm, "[%08u][%15s] CONNECTED", session, "192.168.1.20");
  std::snprintf(longForm, sizeof longForm, "[%08u][%15s] CLOSED 24 36[0x0002:0x00000000]", session,
                "192.168.1.20");
  EXPECT_NE(log.find(shortForm), std::string::npos) << log;
  EXPECT_NE(log.find(longForm), std::string::npos) << log;
  std::snprintf(longForm, sizeof longForm, "[%08u][%15s] TVCID_GETSTATUS 24 36[0x0002:0x00000000]",
                session, "192.168.1.20");
  EXPECT_NE(log.find(longForm), std::string::npos) << log;
}

// A session's lines in 2040, after the 32-bit second count has run out:
// every line, from the connection to its close, carries the whole time.
TEST_F(CommandEngineTest, SessionLinesAfter2038CarryTheWholeTimeStamp) {
  // A fixed clock makes every line's prefix predictable: seconds, a dot, then milliseconds padded
  // to three digits, followed by " - ".
  logClock = [] { return LogTime{2208988800, 7}; };  // 2040-01-01 00:00:00.007
  auto e = newEngine("192.168.1.20");
  auto p = request(tvcid::kGetStatus, {tvnp::encodeU32(0)});
  ASSERT_EQ(e->receive(p.data(), p.size()), Feed::kReply);
  e.reset();
  std::vector<std::string> lines = readLines(root_.path("/var/log/tavik.log.0"));
  ASSERT_GE(lines.size(), 3u);  // connected, the command, closed
  // 17 characters is the length of that prefix; the seconds value is checked whole, not cut to 32
  // bits.
  for (const std::string& line : lines) EXPECT_EQ(line.substr(0, 17), "2208988800.007 - ") << line;
  EXPECT_NE(lines.back().find("] CLOSED "), std::string::npos) << lines.back();
}

TEST_F(CommandEngineTest, SessionNumbersCountUpFromTen) {
  auto a = newEngine();
  auto b = newEngine();
  // The fixture's engines are numbered from 10 upward in creation order.
  EXPECT_EQ(a->session(), 10u);
  EXPECT_EQ(b->session(), 11u);
  CommandEngine twice;
  // init returns -1 for a null port and for an engine already initialised; newEngine expects 1 on
  // success.
  EXPECT_EQ(twice.init(nullptr, logger_.get(), config_.get(), "x"), -1);
  EXPECT_EQ(a->init(port_.get(), logger_.get(), config_.get(), "x"), -1);
}

}  // namespace
}  // namespace tavik::test
