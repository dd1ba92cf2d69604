// The OCP command interpreter on a session without a printer (no printer
// is plugged in: every printer command fails at once), logged straight into
// command mode, fed a client's bytes in chunks of random sizes. Drawing,
// uploads and the file store run for real inside the fuzzer's sysroot.
//
// Input: repeated [chunk length byte][chunk bytes]; a length byte of 0 ends
// the session (the next chunks go to a fresh one).
#include <memory>
#include <string>

#include "base/Logger.h"
#include "config/ConfigStore.h"
#include "ocp/OcpSession.h"
#include "platform/LogFiles.h"
#include "printer/PrinterPort.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

struct Module {
  tavik::fuzz::FuzzSysroot root;
  std::unique_ptr<tavik::Logger> logger;
  std::unique_ptr<tavik::ConfigStore> config;
  tavik::test::TestClock clock{tavik::fuzz::fastClock()};
  std::unique_ptr<tavik::PrinterPort> port;

  Module() {
    logger = std::make_unique<tavik::Logger>(tavik::platform::logFiles());
    config = std::make_unique<tavik::ConfigStore>();
    tavik::OcpConfig ocp = tavik::defaultOcpConfig();
    ocp.login = 0;
    ocp.echo = 0;
    if (config->writeOcp(ocp) != 0) std::abort();
    config->load();
    port = std::make_unique<tavik::PrinterPort>(clock);
  }
};

Module& module() {
  static Module m;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Module& m = module();
  tavik::fuzz::InputReader in(data, size);
  while (in.left() > 0) {
    auto session = std::make_unique<tavik::OcpSession>();
    session->connect(*m.port, *m.logger, *m.config, "10.0.0.9");
    while (in.left() > 0) {
      const size_t want = in.byte();
      if (want == 0) break;
      size_t got = 0;
      const uint8_t* chunk = in.take(want, &got);
      const std::string* reply = session->receive(chunk, got);
      if (reply == nullptr || session->state() == tavik::OcpSession::kClosing) break;
    }
    session->end();
  }
  return 0;
}
