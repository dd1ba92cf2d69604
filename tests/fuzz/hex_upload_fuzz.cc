// The hexadecimal upload decoder against a plain reference: every pair of
// hexadecimal digits, other bytes skipped, a final unpaired digit dropped.
#include <string_view>
#include <vector>

#include "ocp/OcpText.h"

namespace {

int digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> got = {0x5A};  // decodeHex appends
  tavik::ocp::decodeHex(std::string_view(reinterpret_cast<const char*>(data), size), &got);
  std::vector<uint8_t> want = {0x5A};
  int high = -1;
  for (size_t i = 0; i < size; ++i) {
    const int d = digit(data[i]);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      want.push_back(uint8_t(high * 16 + d));
      high = -1;
    }
  }
  if (got != want) __builtin_trap();
  std::string dump;
  tavik::ocp::appendHexDump(data, size, &dump);
  return 0;
}
