// One page of PAPPL's raster road as the card driver holds it: its lines
// kept as they come, then read back, line by line, for the card's
// assembler. IPP images a landscape job across the long edge of the
// (portrait) medium, its content turned a quarter anticlockwise, and the
// print image holds a landscape card turned a quarter clockwise; so such a
// page, half turned, is the print image's own page. The half turn is made
// as the card page reads the lines (halfTurned() says so: line y goes to
// line H-1-y, its pixels in reverse order), so that neither the driver nor
// the renderer turns a page. A reverse-landscape page is the print image's
// page as it comes, and a reverse-portrait one is half turned too.
// Internal to tools/printer-app; free of PAPPL, so that the bench measures
// these very steps.
#pragma once

#include <cups/ipp.h>
#include <cups/raster.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tools/cups/CardRaster.h"

namespace tavik::printerapp {

class RasterPage {
 public:
  // Takes the page's header from the document: "" when it is within the
  // bounds the driver takes (it decides the allocation), the reason
  // otherwise.
  std::string start(const cups_page_header2_t& header, ipp_orient_t orientation);
  // Keeps line y (cupsBytesPerLine bytes). Lines come in order, from the
  // first: false for any other line, past the page's end or before start.
  bool writeLine(unsigned y, const unsigned char* line);

  // The card page is to put the lines back half a turn.
  bool halfTurned() const { return halfTurn_; }
  const cups_page_header2_t& header() const { return header_; }
  unsigned linesKept() const { return kept_; }
  // Every line of the page kept: only a whole page is printed.
  bool complete() const { return pixels_ && kept_ == header_.cupsHeight; }
  // The kept page, a line at a time from the top, for loadRasterPage; a
  // page that is not complete gives no line.
  tavik::cups::LineSource lines() const;

 private:
  cups_page_header2_t header_{};
  bool halfTurn_ = false;
  // Not cleared first: every byte is written before the page is read.
  std::unique_ptr<uint8_t[]> pixels_;
  size_t size_ = 0;
  unsigned kept_ = 0;  // lines kept, from the first
};

}  // namespace tavik::printerapp
