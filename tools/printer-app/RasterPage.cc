/*
 * Holds one raster page for the card driver. start checks the header and sizes a byte buffer,
 * writeLine copies the lines strictly in order, and lines returns a reader that hands the buffer
 * out sequentially once every line is in. The buffer is kept across pages of the same byte size.
 */
#include "tools/printer-app/RasterPage.h"

#include <cstring>
#include <memory>
#include <new>

namespace tavik::printerapp {

std::string RasterPage::start(const cups_page_header2_t& h, ipp_orient_t orientation) {
  // Capping bytes per line at width × 8 bounds the buffer at kMaxRasterSide² × 8 bytes. On refusal
  // all state is cleared, so complete() is false and writeLine refuses every line.
  if (h.cupsWidth == 0 || h.cupsHeight == 0 || h.cupsWidth > tavik::cups::kMaxRasterSide ||
      h.cupsHeight > tavik::cups::kMaxRasterSide || h.cupsBytesPerLine == 0 ||
      h.cupsBytesPerLine > h.cupsWidth * 8) {
    header_ = {};
    pixels_.reset();
    size_ = 0;
    kept_ = 0;
    return "page of " + std::to_string(h.cupsWidth) + " x " + std::to_string(h.cupsHeight) +
           " pixels refused";
  }
  header_ = h;
  // Only whole 8-bit pixels can be turned (the driver asks for them), and
  // only a page held portrait carries a turned card.
  const unsigned channels = h.cupsBitsPerPixel / 8;
  // For 8-bit RGB 1000 pixels wide, channels is 3 and cupsBytesPerLine must be exactly 3000.
  const bool turnable = h.cupsBitsPerColor == 8 && channels >= 1 && channels <= 4 &&
                        h.cupsBytesPerLine == h.cupsWidth * channels &&
                        h.cupsWidth <= h.cupsHeight;
  halfTurn_ = turnable && (orientation == IPP_ORIENT_LANDSCAPE ||
                           orientation == IPP_ORIENT_REVERSE_PORTRAIT);
  const size_t size = size_t(h.cupsBytesPerLine) * h.cupsHeight;
  // With the nothrow new, a failed allocation leaves pixels_ null instead of throwing.
  if (size != size_ || !pixels_) pixels_.reset(new (std::nothrow) uint8_t[size]);
  size_ = pixels_ ? size : 0;
  kept_ = 0;
  return pixels_ ? "" : "page of " + std::to_string(h.cupsWidth) + " x " +
                            std::to_string(h.cupsHeight) + " pixels is more than the memory left";
}

bool RasterPage::writeLine(unsigned y, const unsigned char* line) {
  // Only y == kept_ is taken, so a skipped or repeated line is refused.
  if (!pixels_ || y != kept_ || y >= header_.cupsHeight) return false;
  ++kept_;
  const size_t bytes = header_.cupsBytesPerLine;
  std::memcpy(pixels_.get() + size_t(y) * bytes, line, bytes);
  return true;
}

tavik::cups::LineSource RasterPage::lines() const {
  // The shared counter lets copies of the returned function advance one position. The lambda
  // captures this, so it reads the page's current buffer.
  auto next = std::make_shared<size_t>(0);
  return [this, next](uint8_t* line, size_t bytes) {
    if (!complete() || *next + bytes > size_) return false;
    std::memcpy(line, pixels_.get() + *next, bytes);
    *next += bytes;
    return true;
  };
}

}  // namespace tavik::printerapp
