// Reader of the printer's print image (protocol/PrnFormat.h): header,
// panel sections, line records, run-length code and the twelve bit-planes,
// back to 8-bit samples. The virtual printer prints what it reads; the PC
// tools and the rendering tests read the images the module makes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/PrnFormat.h"

namespace tavik::prn {

struct PrnPanel {
  uint8_t id = 0;
  std::string name;        // "grey", "Y", "M", "C", "K", "F", "O"
  uint8_t encoding = 0;    // 0 whole panel, 2 line window
  uint16_t firstLine = 0;
  uint32_t lineCount = 0;  // encoded lines
  uint32_t dataLength = 0;
  // width x height samples, row by row; 0 = no ink, 255 = full ink. Lines
  // outside the encoded window are 0.
  std::vector<uint8_t> samples;
  // Each encoded line's header as sent: the sum of its samples and the set
  // bits of its twelve planes (the decoder checks both against the line).
  std::vector<uint32_t> lineSums;
  std::vector<std::vector<uint16_t>> lineCounts;
};

struct PrnImage {
  uint8_t format = 0;      // byte 2 (2)
  uint8_t sideFlags = 0;   // byte 3
  uint32_t totalLength = 0;
  uint16_t optionFlags = 0;
  uint16_t panelFlags = 0;
  uint16_t height = 0;
  uint16_t width = 0;
  std::vector<PrnPanel> panels;       // in the order they were sent
  std::vector<std::string> warnings;  // oddities that do not stop printing

  bool isBack() const { return isBackSide(sideFlags); }
  // "front" or "back" as the header names the side.
  std::string sideName() const { return isBack() ? "back" : "front"; }
  // "none", "top", "bottom" or "both".
  std::string lamination() const;
  // The panel with this id, or nullptr.
  const PrnPanel* panel(uint8_t id) const;
  uint8_t sample(const PrnPanel& p, uint32_t x, uint32_t y) const {
    return p.samples[static_cast<size_t>(y) * width + x];
  }
  // Line y of a panel, `width` samples.
  const uint8_t* line(const PrnPanel& p, uint32_t y) const {
    return p.samples.data() + static_cast<size_t>(y) * width;
  }
};

// Decodes one whole image. Returns false with a reason in *error for a
// malformed image (the printer sets its data fault then); never reads past
// `size`. An image of a header alone decodes, with no panel (the printer
// refuses it to print: PrinterModel).
bool decodePrnImage(const uint8_t* data, size_t size, PrnImage* image, std::string* error);

// Decodes run-length code until exactly `want` bytes are produced. Returns
// false when the code ends early or a run passes `want`. *used gets the
// number of code bytes consumed.
bool decodeRunLength(const uint8_t* data, size_t size, size_t want, std::vector<uint8_t>* out,
                     size_t* used);

// Turns the twelve bit-planes of one line (12 * ceil(width / 8) bytes,
// plane by plane) back into `width` samples. Returns false when a plane
// pattern cannot come from any sample (the thermometer planes out of order).
bool planesToSamples(const uint8_t* planes, uint32_t width, uint8_t* samples);

}  // namespace tavik::prn
