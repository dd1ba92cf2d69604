// The printer's print image (PRN): one card side as the printer takes it.
// Shared by the module's renderer (the writer), the virtual printer and the
// PC tools (the readers), so that the format has one description.
//
// Layout, little-endian: a 20-byte header ("CP", format 2, side byte, total
// length, option flags, panel flags, two zero words, height, width), then
// per panel an 8-byte section header (panel id, encoding, first line, data
// length) and the panel's line records. A line record is a 28-byte header
// (sum of the line's samples, then the set bits of each of its twelve
// bit-planes) and the run-length code of those planes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik::prn {

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kSectionHeaderSize = 8;
inline constexpr size_t kLineHeaderSize = 28;
inline constexpr int kPlaneCount = 12;
inline constexpr uint8_t kFormat = 2;  // header byte 2

// Panel id bytes (a section's first byte; the header's panel flags are
// their sum).
inline constexpr uint8_t kPanelY = 0x01;
inline constexpr uint8_t kPanelM = 0x02;
inline constexpr uint8_t kPanelC = 0x04;
inline constexpr uint8_t kPanelK = 0x08;
inline constexpr uint8_t kPanelO = 0x10;
inline constexpr uint8_t kPanelGrey = 0x20;
inline constexpr uint8_t kPanelF = 0x40;
// Panel flags of an image whose overlay is merged into black (ribbon 9).
inline constexpr uint16_t kMergedOverlayFlags = 0x100;

// Section encodings: the whole panel, or a window of lines from the
// section's first line.
inline constexpr uint8_t kEncodingWhole = 0;
inline constexpr uint8_t kEncodingWindow = 2;

// The side byte (header byte 3): 0x80 marks a front, 0x01 a back; bits
// 0x30 carry the lamination, whose two single-side codes swap between the
// sides.
inline constexpr uint8_t kSideFrontFlag = 0x80;
inline constexpr uint8_t kSideBackFlag = 0x01;
inline constexpr uint8_t kSideLaminationBits = 0x30;

// Largest panel a reader accepts, so that a hostile header cannot make it
// allocate without bound (the printer's own page is 636 x 1012).
inline constexpr uint32_t kMaxWidth = 2048;
inline constexpr uint32_t kMaxHeight = 2048;

// The side byte of a front or back with lamination 0 none, 1 top, 2
// bottom, 3 both (anything else: none).
uint8_t sideByte(bool front, uint32_t lamination);
// A back names the back flag without the front flag.
inline bool isBackSide(uint8_t side) {
  return (side & kSideFrontFlag) == 0 && (side & kSideBackFlag) != 0;
}
// Neither flag, or both: the byte names no side.
inline bool namesNoSide(uint8_t side) {
  const uint8_t both = kSideFrontFlag | kSideBackFlag;
  return (side & both) == 0 || (side & both) == both;
}

// Writes the image header; option flags and the reserved words are zero.
void writeHeader(uint8_t out[kHeaderSize], uint8_t side, uint32_t totalLength,
                 uint16_t panelFlags, uint16_t height, uint16_t width);
// Writes a section header.
void writeSectionHeader(uint8_t out[kSectionHeaderSize], uint8_t panel, uint8_t encoding,
                        uint16_t firstLine, uint32_t dataLength);

// Name of a panel id: "grey", "Y", "M", "C", "K", "F", "O"; "" for an
// unknown id.
const char* panelName(uint8_t id);

}  // namespace tavik::prn
