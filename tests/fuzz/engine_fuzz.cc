// The command engine fed a connection's bytes in chunks of random sizes:
// TVNP requests, "CP" print frames and "CC" command frames, in front of the
// virtual printer, with the real log and settings store.
//
// Input: repeated [chunk length byte][chunk bytes]; a length byte of 0
// ends the connection (the next chunks go to a fresh engine).
#include <memory>
#include <string>

#include "base/Logger.h"
#include "config/ConfigStore.h"
#include "net/CommandEngine.h"
#include "platform/LogFiles.h"
#include "printer/PrinterPort.h"
#include "sim/printer/VirtualPrinter.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using tavik::CommandEngine;

struct Module {
  tavik::fuzz::FuzzSysroot root;
  std::unique_ptr<tavik::sim::VirtualPrinter> printer;
  std::unique_ptr<tavik::Logger> logger;
  std::unique_ptr<tavik::ConfigStore> config;
  tavik::test::TestClock clock{tavik::fuzz::fastClock()};
  std::unique_ptr<tavik::PrinterPort> port;
  unsigned runs = 0;

  Module() {
    const std::string usb =
        "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=12  MxCh= 0\n"
        "P:  Vendor=0016 ProdID=0101 Rev= 1.00\n";
    tavik::fuzz::writeWholeFile(root.path("/proc/bus/usb/devices"),
                                reinterpret_cast<const uint8_t*>(usb.data()), usb.size());
    tavik::sim::PrinterConfig pc;
    pc.timeScale = 0.001;
    printer = std::make_unique<tavik::sim::VirtualPrinter>(pc);
    if (!printer->start(root.root())) std::abort();
    logger = std::make_unique<tavik::Logger>(tavik::platform::logFiles());
    config = std::make_unique<tavik::ConfigStore>();
    config->load();
    port = std::make_unique<tavik::PrinterPort>(clock);
  }
  ~Module() {
    port.reset();
    printer->stop();
  }
};

Module& module() {
  static Module m;
  return m;
}

// Feeds one chunk the way the services do: a reply is taken and the engine
// reset, and bytes held after a raw frame are fed again.
bool feed(CommandEngine& e, const uint8_t* data, size_t size) {
  CommandEngine::Feed got = e.receive(data, size);
  for (int rounds = 0; rounds < 64; ++rounds) {
    if (got == CommandEngine::Feed::kClose) return false;
    if (got != CommandEngine::Feed::kReply) return true;
    if (e.replySize() < 0 || (e.replySize() > 0 && e.reply() == nullptr)) std::abort();
    e.reset();
    if (!e.hasPending()) return true;
    got = e.receivePending();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Module& m = module();
  if (++m.runs % 500 == 0) {
    // Cards run out and covers open; start each stretch from a sound printer.
    m.printer->control("set hopper=100 cover=closed ribbonRemaining=250");
  }
  tavik::fuzz::InputReader in(data, size);
  while (in.left() > 0) {
    auto e = std::make_unique<CommandEngine>();
    if (e->init(m.port.get(), m.logger.get(), m.config.get(), "10.0.0.9") != 1) std::abort();
    while (in.left() > 0) {
      const size_t want = in.byte();
      if (want == 0) break;
      size_t got = 0;
      const uint8_t* chunk = in.take(want, &got);
      if (!feed(*e, chunk, got)) break;
    }
  }
  return 0;
}
