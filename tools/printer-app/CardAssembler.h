// From the pages of one job to whole cards, the way the CUPS filter makes
// them: each page goes through the renderer's own pipeline
// (tools/cups/CardRaster: placed on the card, near-black to the resin
// panel as the settings say, the print image made); in a two-sided job odd
// pages are fronts and even pages the backs of the same cards (a blank back
// is left out: no ribbon spent on it); otherwise every page is a card.
// Each whole card goes to the sink, which prints it. Internal to
// tools/printer-app; one job's, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "render/PrintPage.h"
#include "tools/client/PrinterSession.h"
#include "tools/cups/CardRaster.h"

namespace tavik::printerapp {

class CardAssembler {
 public:
  // Prints one card; false stops the job (the sink has said why).
  using Sink = std::function<bool(const client::CardImages& card)>;

  CardAssembler(tavik::cups::CardSettings settings, bool twoSided, Sink sink);
  CardAssembler(const CardAssembler&) = delete;
  CardAssembler& operator=(const CardAssembler&) = delete;

  // One page, its lines from `source` (half turned when `linesHalfTurned`:
  // the first is the card's last, each right to left). "" when it was
  // taken (and, when it completed a card, printed); the reason otherwise,
  // or "stopped" when the sink said stop.
  std::string addPage(const cups_page_header2_t& header, const tavik::cups::LineSource& source,
                      bool linesHalfTurned = false);
  // Prints a front still waiting for its back (an odd page count); the
  // next page is a front again. "" or the reason.
  std::string finish();

  int pages() const { return pages_; }
  int cardsPrinted() const { return cards_; }

 private:
  std::string send(std::vector<uint8_t> front, std::vector<uint8_t> back);

  tavik::cups::CardSettings settings_;
  bool twoSided_;
  Sink sink_;
  PrintPagePtr page_;
  std::vector<uint8_t> front_;  // a front whose back is still to come
  bool frontNext_ = true;  // two-sided: the next page is a card's front
  int pages_ = 0;
  int cards_ = 0;
};

// The print image of a loaded page; empty with *error on failure.
std::vector<uint8_t> printImageOf(PrintPage* page, std::string* error);

}  // namespace tavik::printerapp
