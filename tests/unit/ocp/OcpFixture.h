// OCP sessions on the real printer port in front of the virtual printer,
// with the real log, settings store and accounts in a private sysroot.
// Long waits (the 2 s login delay, cleaning polls) are recorded by the
// port's clock instead of being slept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ocp/OcpSession.h"
#include "tests/support/ModuleRig.h"

namespace tavik::test {

class OcpFixture : public ::testing::Test, protected ModuleRig {
 protected:
  // Settings of the shell; tests change them before the first session.
  OcpConfig ocp = [] {
    OcpConfig c = defaultOcpConfig();
    c.echo = 0;  // most tests read plain replies
    return c;
  }();

  // Real time, except that sleeps of a second or more jump the clock forward
  // at once (and are counted) instead of blocking the test.
  OcpFixture() : ModuleRig({.realTime = true, .realBelowMs = 1000}) {}

  void SetUp() override { startPrinter(); }

  void startModule() {
    ModuleRig::startModule([this](ConfigStore& c) { return c.writeOcp(ocp); }, clock_);
  }

  // A connected session and its greeting.
  std::unique_ptr<OcpSession> connect(std::string* greeting = nullptr) {
    if (!port_) startModule();
    auto s = std::make_unique<OcpSession>();
    const std::string& g = s->connect(*port_, *logger_, *config_, "10.0.0.9");
    if (greeting != nullptr) *greeting = g;
    return s;
  }

  // One chunk's answer, followed by "<closed>" when the session ends the
  // connection after it.
  static std::string send(OcpSession& s, const std::string& chunk) {
    const std::string* r = s.receive(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    if (r == nullptr) return "<closed>";
    return s.state() == OcpSession::kClosing ? *r + "<closed>" : *r;
  }

  // A session in command mode with the device open.
  std::unique_ptr<OcpSession> openSession() {
    auto s = connect();
    EXPECT_EQ(send(*s, "OpenDevice\r\n"), "00000000 - Success\r\nTAVIK TC-D200> ");
    return s;
  }
};

}  // namespace tavik::test
