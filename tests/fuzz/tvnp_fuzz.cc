// The TVNP readers on whole buffers: header, packet with its argument
// table, arguments as numbers and texts, raw-frame headers.
#include <string>

#include "protocol/TvnpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik::tvnp;
  Header h;
  parseHeader(data, size, &h);
  for (uint32_t maxArgs : {4u, kMaxRequestArgs}) {
    PacketView v;
    if (!v.parse(data, size, maxArgs)) continue;
    for (uint32_t i = 0; i <= v.count() && i < 16; ++i) {
      const uint8_t* arg = nullptr;
      uint32_t length = 0;
      if (v.arg(i, &arg, &length) && length > 0) {
        // The argument lies inside the packet.
        if (arg < data || arg + length > data + size) __builtin_trap();
      }
      uint32_t value = 0;
      v.argU32(i, &value);
      std::string text;
      v.argText(i, &text);
    }
  }
  if (size >= kRawHeaderSize) {
    uint32_t length = 0;
    rawHeaderValid(data, 'C', 'P', &length);
    rawHeaderValid(data, 'C', 'C', &length);
  }
  std::string text;
  tavik::decodeWireText(data, size, &text);
  return 0;
}
