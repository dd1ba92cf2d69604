// A card job over the network, seen from the printer's side.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {

using client::Reply;
using client::TvnpConnection;

// Opens the printer by its own ID, runs card-in, move, card-out and close on one plain SDK
// connection, then checks that the printer received each step's frame in that order.
TEST(CardTransport, OpenCardInMoveOutCloseReachesThePrinterInOrder) {
  ServiceConfig s = FirmwareProcess::defaultService();
  s.sdk_ssl = 0;
  FirmwareProcess fw(withService(s));
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  TvnpConnection c;
  ASSERT_EQ(c.connect(fw.address(), 11110, false), 0);
  Reply r;
  ASSERT_EQ(c.request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &r), 0);
  // The ID is the second argument of the raw get-data reply; c_str() cuts it at its first zero
  // byte.
  std::string id = std::string(r.args.at(1).begin(), r.args.at(1).end()).c_str();
  ASSERT_EQ(c.request(tvcid::kOpenDevice, {encodeWireText(id)}, &r), 0);
  uint32_t h = 0;
  ASSERT_TRUE(r.ok() && r.u32(1, &h));
  auto H = tvnp::encodeU32(h);
  // Frames written before this index belong to the open and earlier, so the order search starts
  // after them.
  size_t start = fw.commandWrites().size();
  struct Step {
    uint16_t id;
    std::vector<std::vector<uint8_t>> args;
    std::vector<uint8_t> frame;  // empty: no frame of its own to look for
  } steps[] = {
      {tvcid::kCardIn, {H}, {0x40, 0x01, 0x00}},
      {tvcid::kMove, {H, tvnp::encodeU32(2)}, {0x40, 0x07, 0x00}},
      {tvcid::kCardOut, {H}, {0x40, 0x02, 0x00}},
      {tvcid::kCloseDevice, {H}, {}},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(c.request(step.id, step.args, &r), 0) << c.error();
    EXPECT_TRUE(r.ok()) << step.id << " flags " << r.header.flags << " result " << r.result();
  }
  std::vector<std::vector<uint8_t>> frames = fw.commandWrites();
  // The min keeps the start iterator inside the list even if it holds fewer frames than counted
  // before.
  auto last = frames.begin() + long(std::min(start, frames.size()));
  for (const auto& step : steps) {
    if (step.frame.empty()) continue;
    // Each step's frame is sought from the previous match onward, so a frame that came out of
    // order is not found; last stays on the match, not past it.
    auto at = std::find(last, frames.end(), step.frame);
    ASSERT_NE(at, frames.end()) << step.id << "\n" << fw.transcript();
    last = at;
  }
}

TEST(CardTransport, TavikctlRunsAJobOnOneConnection) {
  FirmwareProcess fw;  // SDK with TLS, found by discovery
  std::string error;
  ASSERT_TRUE(fw.start(&error)) << error;
  std::string out;
  // One tavikctl run holds the whole job on a single connection; the check only looks for one
  // frame anywhere among the writes.
  EXPECT_EQ(fw.tavikctl("open cardin move 0 cardout close", &out), 0) << out;
  std::vector<std::vector<uint8_t>> frames = fw.commandWrites();
  EXPECT_NE(std::find(frames.begin(), frames.end(), std::vector<uint8_t>{0x40, 0x05, 0x00}),
            frames.end())
      << fw.transcript();
  EXPECT_EQ(fw.tavikctl("raw TVCID_GETSTATUS i:0", &out), 0) << out;
  // An unknown command number makes tavikctl exit with status 1 and report it as a bad command.
  EXPECT_EQ(fw.tavikctl("raw 399 i:0", &out), 1) << out;  // no such command
  EXPECT_NE(out.find("bad command"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavik::test
