// The USB bridge's own requests (vendor request 0xF0): login, network
// settings, Ethernet address, the card answer, in both directions, with
// any frame and any reply room, one login carried over from request to
// request as on the bridge.
//
// Input: repeated [flags][wValue hi][wValue lo][reply room][frame length]
// [frame bytes]; flags bit 0 is the direction (1: device to host).
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigStore.h"
#include "printer/PrinterPort.h"
#include "tests/fuzz/FuzzSupport.h"
#include "usb/LocalRequests.h"

namespace {

struct Module {
  tavik::fuzz::FuzzSysroot root;
  std::unique_ptr<tavik::ConfigStore> config;
  // The smart-card requests' retries do not sleep here.
  tavik::test::TestClock clock{{.realTime = true, .skip = false}};
  Module() {
    // The smart-card requests find no daemon: never the host's pcscd.
    ::setenv("PCSCLITE_CSOCK_NAME", root.path("/run/pcscd/pcscd.comm").c_str(), 1);
    config = std::make_unique<tavik::ConfigStore>();
    config->load();
  }
};

Module& module() {
  static Module m;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Module& m = module();
  tavik::usb::LocalRequests requests(*m.config, nullptr, m.clock);
  requests.setModuleReboot([] {});
  requests.setEthernetText([] { return std::string("00:1B:2C:3D:4E:5F"); });
  tavik::fuzz::InputReader in(data, size);
  while (in.left() > 0) {
    const uint8_t flags = in.byte();
    const uint16_t value = uint16_t((in.byte() << 8) | in.byte());
    const size_t room = size_t(in.byte()) * 40;
    size_t n = 0;
    const uint8_t* body = in.take(in.byte(), &n);
    std::vector<uint8_t> frame = {tavik::usb::LocalRequests::kRequest, uint8_t(value >> 8),
                                  uint8_t(value)};
    frame.insert(frame.end(), body, body + n);
    std::vector<uint8_t> reply;
    const int r = requests.handle(flags & 1, value, frame, room, &reply);
    if (r >= 0 && reply.size() > room) __builtin_trap();  // the answer fits its room
  }
  return 0;
}
