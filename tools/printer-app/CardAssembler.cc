/*
 * Turns a print job's raster pages into cards for the sink. One-sided jobs make one card per page;
 * two-sided jobs take pages in turn as front and back, holding the front's image in front_ until
 * its back arrives or finish() runs.
 */
#include "tools/printer-app/CardAssembler.h"

#include <cstdio>
#include <cstdlib>

namespace tavik::printerapp {

std::vector<uint8_t> printImageOf(PrintPage* page, std::string* error) {
  char* data = nullptr;
  size_t size = 0;
  // The stream's buffer and size are settled only by fclose, so the copy comes after it, and data
  // is freed on every path.
  std::FILE* memory = open_memstream(&data, &size);
  if (memory == nullptr) {
    *error = "not enough memory for the print image";
    return {};
  }
  *error = tavik::cups::writePrintImage(page, memory);
  std::fclose(memory);
  std::vector<uint8_t> image;
  if (error->empty() && data != nullptr) image.assign(data, data + size);
  std::free(data);
  if (error->empty() && image.empty()) *error = "the renderer made no print image";
  return image;
}

CardAssembler::CardAssembler(tavik::cups::CardSettings settings, bool twoSided, Sink sink)
    : settings_(settings), twoSided_(twoSided), sink_(std::move(sink)), page_(PageCreate()) {}

std::string CardAssembler::addPage(const cups_page_header2_t& header,
                                   const tavik::cups::LineSource& source, bool linesHalfTurned) {
  if (!page_) return "not enough memory for the card page";
  ++pages_;
  tavik::cups::PagePlacement placement;
  placement.linesHalfTurned = linesHalfTurned;
  if (twoSided_) {
    placement.side = frontNext_ ? kSideFront : kSideBack;
    frontNext_ = !frontNext_;
    // A back page is turned half way when the raster header asks for tumble.
    placement.halfTurn = placement.side == kSideBack && header.Tumble;
  } else {
    placement.side = settings_.side;
  }
  std::string error = tavik::cups::loadRasterPage(header, source, settings_, placement, page_.get());
  if (!error.empty()) return error;
  // A blank back sends the waiting front as a one-sided card, and no print image is made for the
  // back.
  if (twoSided_ && placement.side == kSideBack && tavik::cups::pageIsBlank(*page_))
    return send(std::move(front_), {});
  std::vector<uint8_t> image = printImageOf(page_.get(), &error);
  if (!error.empty()) return error;
  if (twoSided_ && placement.side == kSideFront) {
    front_ = std::move(image);
    return "";
  }
  if (twoSided_) return send(std::move(front_), std::move(image));
  return send(std::move(image), {});
}

std::string CardAssembler::finish() {
  // Resets the pairing so the next job starts on a front; with an odd page count, the last front
  // goes out alone.
  frontNext_ = true;
  if (front_.empty()) return "";
  return send(std::move(front_), {});
}

std::string CardAssembler::send(std::vector<uint8_t> front, std::vector<uint8_t> back) {
  front_.clear();
  client::CardImages card;
  card.sides.push_back(std::move(front));
  if (!back.empty()) card.sides.push_back(std::move(back));
  card.eject = settings_.eject != kEjectNo;
  // A false from the sink ends the job as "stopped", and the card is not counted in cards_.
  if (!sink_(card)) return "stopped";
  ++cards_;
  return "";
}

}  // namespace tavik::printerapp
