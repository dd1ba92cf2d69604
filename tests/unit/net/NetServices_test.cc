/*
 * Starts the network SDK and spool services on ports derived from the process id and talks to them
 * with the TVNP client over loopback. answers() is the probe: it connects with or without TLS and
 * counts the service as answering only when a GETSTATUS request returns an ok reply. Each test
 * sets the fixture's service fields before startModule, because start reads its ports, TLS choice
 * and timeouts from the config it is given.
 */
#include <gtest/gtest.h>

#include "net/NetSDKService.h"
#include "net/NetSpoolService.h"
#include "protocol/TvnpCommands.h"
#include "tests/unit/net/EngineFixture.h"
#include "tools/client/TvnpClient.h"

namespace tavik::test {
namespace {


using client::TvnpConnection;

class NetServicesTest : public EngineFixture {
 protected:
  // Ports of their own, away from the module's fixed ones.
  int basePort() const { return 30000 + int(getpid() % 10000) * 2; }

  // The 3-second receive timeout bounds the probe when the client's TLS or plain mode does not
  // match the server's.
  bool answers(int port, bool tls) {
    TvnpConnection c;
    c.setReceiveTimeout(3000);
    if (c.connect("127.0.0.1", uint16_t(port), tls) < 0) return false;
    client::Reply r;
    return c.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r) == 0 && r.ok();
  }
};

// stop on a service that was never started returns without effect, and isRunning stays false.
TEST_F(NetServicesTest, StopBeforeStartDoesNothing) {
  NetSDKService sdk;
  NetSpoolService spool;
  EXPECT_FALSE(sdk.isRunning());
  sdk.stop();
  spool.stop();
  EXPECT_FALSE(spool.isRunning());
}

TEST_F(NetServicesTest, SdkServesPlainOrTlsAsConfigured) {
  for (int ssl : {0, 1}) {
    SCOPED_TRACE(ssl);
    service.sdk_port = basePort();
    service.sdk_ssl = ssl;
    service.sdk_timeout = 500;  // below a second: the server's default stays
    startModule();
    NetSDKService sdk;
    ASSERT_EQ(sdk.start(*port_, *logger_, *config_), 0);
    EXPECT_TRUE(sdk.isRunning());
    // The port serves only the mode sdk_ssl selects, so the probe in the other mode gets no ok
    // reply.
    EXPECT_EQ(answers(service.sdk_port, ssl != 0), true);
    EXPECT_EQ(answers(service.sdk_port, ssl == 0), false);
    // Several exchanges on one connection.
    TvnpConnection c;
    ASSERT_EQ(c.connect("127.0.0.1", uint16_t(service.sdk_port), ssl != 0), 0);
    for (int i = 0; i < 3; ++i) {
      client::Reply r;
      ASSERT_EQ(c.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r), 0) << c.error();
      EXPECT_TRUE(r.ok());
    }
    sdk.stop();
    EXPECT_FALSE(sdk.isRunning());
  }
}

TEST_F(NetServicesTest, SdkAnswersRawCommandsSentTogether) {
  service.sdk_port = basePort();
  service.sdk_ssl = 0;
  startModule();
  NetSDKService sdk;
  ASSERT_EQ(sdk.start(*port_, *logger_, *config_), 0);
  TvnpConnection c;
  ASSERT_EQ(c.connect("127.0.0.1", uint16_t(service.sdk_port), false), 0);
  const uint8_t status[] = {0x00, 0x00, 0x00};
  const uint8_t ext[] = {0x02, 0x00, 0x00};
  // Two raw frames are sent in one write, and the service must split them and answer each in turn.
  auto a = tvnp::buildRawFrame('C', 'C', 0, 0, status, 3);
  auto b = tvnp::buildRawFrame('C', 'C', 0, 0, ext, 3);
  a.insert(a.end(), b.begin(), b.end());
  ASSERT_EQ(c.sendAll(a), 0);
  // The replies are an 8-byte header with 12 bytes of status, then an 8-byte header with 16 bytes.
  // The word at offset 4 counts header plus payload: 20 = 8 + 12 and 24 = 8 + 16.
  uint8_t reply[8 + 12 + 8 + 16];
  ASSERT_EQ(c.readExact(reply, sizeof reply), 0) << c.error();
  EXPECT_EQ(loadU32(reply + 4), 20u);
  EXPECT_EQ(reply[20], 'C');
  EXPECT_EQ(loadU32(reply + 24), 24u);
  // And a TVNP request after them on the same connection.
  client::Reply r;
  ASSERT_EQ(c.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r), 0) << c.error();
  EXPECT_TRUE(r.ok());
}

TEST_F(NetServicesTest, IdleTimeOutsInWholeSeconds) {
  struct Case {
    int ms;
    int seconds;
  } cases[] = {{500, 600}, {300000, 300}, {1999, 1}};
  for (const auto& c : cases) {
    service.spool_port = basePort();
    service.spool_timeout = c.ms;
    startModule();
    NetSpoolService spool;
    ASSERT_EQ(spool.start(*port_, *logger_, *config_), 0);
    EXPECT_EQ(spool.sessionTimeout(), c.seconds) << c.ms;
  }
}

TEST_F(NetServicesTest, APortInUseFailsTheStart) {
  // Both services bind the same port. The second start returns -1 and is not running, and the
  // first one keeps running.
  service.sdk_port = basePort() + 1;
  service.sdk_ssl = 0;
  startModule();
  NetSDKService first, second;
  ASSERT_EQ(first.start(*port_, *logger_, *config_), 0);
  EXPECT_EQ(second.start(*port_, *logger_, *config_), -1);
  EXPECT_FALSE(second.isRunning());
  EXPECT_TRUE(first.isRunning());
}

TEST_F(NetServicesTest, SpoolAnswersOneRequestPerConnection) {
  service.spool_port = basePort();
  startModule();
  NetSpoolService spool;
  ASSERT_EQ(spool.start(*port_, *logger_, *config_), 0);
  TvnpConnection c;
  ASSERT_EQ(c.connect("127.0.0.1", uint16_t(service.spool_port), false), 0);
  client::Reply r;
  ASSERT_EQ(c.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r), 0);
  EXPECT_TRUE(r.ok());
  // After its one reply the spool closes the connection, so a second request on it fails and the
  // close is seen within 5 seconds.
  EXPECT_NE(c.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r), 0);
  EXPECT_TRUE(c.waitClosed(5000));
  // A raw command on its own connection is answered too.
  TvnpConnection raw;
  ASSERT_EQ(raw.connect("127.0.0.1", uint16_t(service.spool_port), false), 0);
  std::vector<uint8_t> answer;
  ASSERT_EQ(raw.rawCommand({0x00, 0x00, 0x00}, &answer), 0) << raw.error();
  EXPECT_EQ(answer.size(), 12u);
}

}  // namespace
}  // namespace tavik::test
