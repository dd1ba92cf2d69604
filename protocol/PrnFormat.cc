/*
 * Writes the PRN image header and section headers at the byte offsets decodePrnImage reads, builds
 * the side byte, and names panel ids.
 */
#include "protocol/PrnFormat.h"

#include <cstring>

#include "base/ByteOrder.h"

namespace tavik::prn {

uint8_t sideByte(bool front, uint32_t lamination) {
  // Index = lamination. Bits 0x20 mean top on a front but bottom on a back, and 0x10 the reverse.
  static constexpr uint8_t kFront[4] = {0x80, 0xA0, 0x90, 0xB0};
  static constexpr uint8_t kBack[4] = {0x01, 0x11, 0x21, 0x31};
  // A lamination outside 0 to 3 falls back to 0, meaning none.
  const uint32_t l = lamination < 4 ? lamination : 0;
  return front ? kFront[l] : kBack[l];
}

void writeHeader(uint8_t out[kHeaderSize], uint8_t side, uint32_t totalLength,
                 uint16_t panelFlags, uint16_t height, uint16_t width) {
  // Zeroing first keeps the option flags (bytes 8 and 9) and bytes 12 to 15 at zero.
  std::memset(out, 0, kHeaderSize);
  out[0] = 'C';
  out[1] = 'P';
  out[2] = kFormat;
  out[3] = side;
  storeU32(out + 4, totalLength);
  storeU16(out + 10, panelFlags);
  storeU16(out + 16, height);
  storeU16(out + 18, width);
}

void writeSectionHeader(uint8_t out[kSectionHeaderSize], uint8_t panel, uint8_t encoding,
                        uint16_t firstLine, uint32_t dataLength) {
  out[0] = panel;
  out[1] = encoding;
  storeU16(out + 2, firstLine);
  storeU32(out + 4, dataLength);
}

// decodePrnImage rejects a section whose id gets "".
const char* panelName(uint8_t id) {
  switch (id) {
    case kPanelGrey: return "grey";
    case kPanelY: return "Y";
    case kPanelM: return "M";
    case kPanelC: return "C";
    case kPanelK: return "K";
    case kPanelF: return "F";
    case kPanelO: return "O";
    default: return "";
  }
}

}  // namespace tavik::prn
