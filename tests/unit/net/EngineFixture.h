// A command engine on the real printer port in front of the virtual
// printer, with the real log and settings store, all inside a private
// sysroot (tests/support/ModuleRig.h). Shared by the engine and handler
// tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/CommandEngine.h"
#include "protocol/TvnpPacket.h"
#include "sim/printer/Transcript.h"
#include "tests/support/ModuleRig.h"

namespace tavik::test {

class EngineFixture : public ::testing::Test, protected ModuleRig {
 protected:
  // Settings the module starts with; tests change them before startModule().
  ServiceConfig service = defaultServiceConfig();
  // The log's wall clock; tests of the time stamps give a fixed one.
  LogClock logClock = &systemLogTime;

  void SetUp() override { startPrinter(); }

  // Builds the log, the settings store (with `service` written) and the port.
  void startModule() {
    ModuleRig::startModule([this](ConfigStore& c) { return c.writeService(service); },
                           Clock::system(), logClock);
  }

  std::unique_ptr<CommandEngine> newEngine(const char* peer = "10.0.0.9") {
    if (!port_) startModule();
    auto e = std::make_unique<CommandEngine>();
    EXPECT_EQ(e->init(port_.get(), logger_.get(), config_.get(), peer), 1);
    return e;
  }

  static std::vector<uint8_t> request(uint16_t command, std::vector<std::vector<uint8_t>> args,
                                      uint32_t sequence = 7) {
    tvnp::Header h;
    h.sequence = sequence;
    h.command = command;
    h.flags = tvnp::kFlagRequest;
    return tvnp::buildPacket(h, args);
  }

  struct Reply {
    tvnp::Header header;
    std::vector<std::vector<uint8_t>> args;
    uint32_t result() const { return args.empty() ? 0xDEAD : loadU32(args[0].data()); }
    std::string text(size_t i) const {
      std::string s;
      decodeWireText(args.at(i).data(), args.at(i).size(), &s);
      return s;
    }
  };

  // Feeds a whole request in one chunk and returns the parsed reply; resets
  // the engine afterwards as the SDK service does.
  Reply exchange(CommandEngine& e, const std::vector<uint8_t>& packet) {
    Reply r;
    CommandEngine::Feed got = e.receive(packet.data(), packet.size());
    EXPECT_EQ(got, CommandEngine::Feed::kReply);
    if (got != CommandEngine::Feed::kReply) return r;
    tvnp::PacketView v;
    EXPECT_TRUE(v.parse(e.reply(), size_t(e.replySize()), 4));
    r.header = v.header();
    for (uint32_t i = 0; i < v.count(); ++i) {
      const uint8_t* d;
      uint32_t n;
      v.arg(i, &d, &n);
      r.args.emplace_back(d, d + n);
    }
    e.reset();
    return r;
  }

  uint32_t openDevice(CommandEngine& e) {
    Reply r = exchange(e, request(1, {encodeWireText(printerId())}));
    EXPECT_EQ(r.header.flags, 0x0002);
    return r.args.size() > 1 ? loadU32(r.args[1].data()) : 0;
  }

  std::string printerId() {
    char id[PrinterPort::kPrinterIdSize] = {};
    port_->printerId(id);
    return id;
  }

  // The printer's exchanges so far, read back from its transcript.
  std::vector<sim::TranscriptEntry> exchanges() const { return sim::parseTranscript(transcript()); }
  // The frames of its command writes, in order.
  std::vector<std::vector<uint8_t>> commandWrites() const {
    return sim::commandWrites(exchanges());
  }
  // Its print-data writes.
  std::vector<sim::TranscriptEntry> dataWrites() const {
    std::vector<sim::TranscriptEntry> writes;
    for (const sim::TranscriptEntry& e : exchanges()) {
      if (e.op == "WRITE") writes.push_back(e);
    }
    return writes;
  }
};

}  // namespace tavik::test
