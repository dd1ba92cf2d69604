/*
 * Checks that the transcript the virtual printer writes for each driver exchange parses back into
 * entries holding the same bytes: operation, request argument, bytes in and out, result, errno and
 * the frame's name. One test drives a live printer and compares each entry with what the link sent
 * and received. The other feeds hand-written log text to parseTranscript and checks that lines
 * outside the log's layout are skipped.
 */
#include "sim/printer/Transcript.h"

#include <gtest/gtest.h>

#include "tests/unit/sim_printer/PrinterLink.h"

namespace tavik {
namespace {

using Bytes = std::vector<uint8_t>;
using test::VirtualPrinterTest;

// What the printer records is what the reader gives back: the frame of a
// command write, the request and reply of a command read, a cut data write.
TEST_F(VirtualPrinterTest, TranscriptReadsBackAsTheBytesExchanged) {
  ASSERT_EQ(link_.send({0x40, 0x21, 0x00}), 3);
  auto status = link_.ask({0x00, 0x00, 0x00});
  Bytes data(100, 0xAB);
  // 'C' then 'X', not the 'C', 'C' of a data-path command frame, so the write is logged with no
  // frame name.
  data[0] = 'C';
  data[1] = 'X';
  ASSERT_EQ(link_.file().write(data.data(), data.size()), 100);

  std::vector<sim::TranscriptEntry> entries =
      sim::parseTranscript(test::readFile(root_.path("/sim/printer/transcript.log")));
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0].op, "OPEN");
  const sim::TranscriptEntry& beep = entries[1];
  EXPECT_EQ(beep.op, "CMD_WRITE");
  EXPECT_EQ(beep.arg, 0x4003500Eu);
  EXPECT_EQ(beep.in, (Bytes{0x40, 0x21, 0x00}));
  EXPECT_EQ(beep.result, 3);
  EXPECT_EQ(beep.frame, "beep");
  const sim::TranscriptEntry& read = entries[2];
  EXPECT_EQ(read.op, "CMD_READ");
  // For a 32-byte buffer arg is 0x8020500F; shifted and masked that gives 32, the length of in.
  EXPECT_EQ(read.in.size(), read.arg >> 16 & 0x3FFF);  // the whole buffer went down
  EXPECT_EQ(Bytes(read.in.begin(), read.in.begin() + 3), (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(read.out, status);
  EXPECT_EQ(read.frame, "status");
  const sim::TranscriptEntry& write = entries[3];
  EXPECT_EQ(write.op, "WRITE");
  EXPECT_EQ(write.arg, 100u);
  EXPECT_EQ(write.in, Bytes(data.begin(), data.begin() + 64));  // cut at 64 bytes
  EXPECT_TRUE(write.out.empty());
  EXPECT_EQ(write.frame, "");
  // Only command writes are collected: the beep, not the read or the data write.
  EXPECT_EQ(sim::commandWrites(entries), (std::vector<Bytes>{{0x40, 0x21, 0x00}}));
}

TEST(Transcript, LinesThatAreNotExchangesAreLeftOut) {
  auto entries = sim::parseTranscript(
      "\n"
      "garbage\n"
      "     0.001 UNPLUG             arg=0x00000000 in=- result=0 errno=0 out=-\n"
      "     0.002 OPEN               arg=0x00000002 in=- result=-1 errno=19 out=-\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].op, "UNPLUG");
  EXPECT_TRUE(entries[0].in.empty());
  EXPECT_EQ(entries[1].result, -1);
  EXPECT_EQ(entries[1].error, 19);
}

}  // namespace
}  // namespace tavik
