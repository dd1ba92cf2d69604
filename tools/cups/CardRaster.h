// From one CUPS raster page to the card page of the renderer: the settings
// the driver's options put into the page header, the raster placed on the
// card (scaled and centred when it is not the card's own size), pure black
// moved to the resin panel on request, and the print image streamed out by
// the renderer's own pipeline, the one the OCP Print command uses.
// Internal to tools/cups (the filter rastertotavik and its tests).
//
// The raster's pixels come through a line source, so that the filter reads
// straight from libcups into the page and the tests can feed lines of their
// own. Every function returns "" on success or the reason it refused.
#pragma once

#include <cups/raster.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "render/PrintPage.h"

namespace tavik::cups {

// What the driver's options ask for. The PPD puts each choice into one
// cupsInteger field of the page header as value + 1, so that 0 (a raster
// made without the driver's options) means "the default".
struct CardSettings {
  int ribbon = 0;             // ribbon code: 0 YMCKO, 1 YMCKOK, 3 KO, 4 K only
  bool blackOnResin = true;   // pure black pixels printed with the K panel
  bool overlay = true;        // OVERLAY YES / NO
  uint32_t dither = kDitherDiffusion;
  uint32_t quality = kQualityStandard;  // MODE STANDARD / PARTIAL
  uint32_t lamination = kLaminationNo;
  uint32_t eject = kEjectYes;
  int side = kSideFront;      // the side one-sided pages print on
};

// Which cupsInteger field carries which setting.
namespace field {
inline constexpr int kRibbon = 0;
inline constexpr int kBlackOnResin = 1;
inline constexpr int kOverlay = 2;
inline constexpr int kDither = 3;
inline constexpr int kMode = 4;
inline constexpr int kLamination = 5;
inline constexpr int kEject = 6;
inline constexpr int kSide = 7;
}  // namespace field

// The settings a header carries; out-of-range values keep their default.
CardSettings settingsFromHeader(const cups_page_header2_t& header);

// Reads the next raster line of `bytes` bytes; false when the raster ends
// early.
using LineSource = std::function<bool(uint8_t* line, size_t bytes)>;

// The header of the raster the PPD asks for: 8-bit RGB, chunked, 300 dpi.
cups_page_header2_t rgbRasterHeader(unsigned width, unsigned height);
// The lines of an image held as blue-green-red, as RGB raster lines (for
// tools that hold the page as an image: the tests, the benchmark).
LineSource rgbLinesOf(const cv::Mat& bgr);

// Largest raster page accepted, so that a hostile header cannot make the
// filter allocate without bound (a card at 1200 dpi is 4050 x 2550).
inline constexpr unsigned kMaxRasterSide = 9600;

// Where a raster page goes: its side of the card and whether it is turned
// half a turn (the back of a card flipped on its short edge).
struct PagePlacement {
  int side = kSideFront;
  bool halfTurn = false;
};

// Initialises `page` from the header (orientation from the raster's shape,
// the ribbon and settings from `settings`), reads every line of the page
// through `source` and places it on the card. Accepts 8-bit RGB (RGB, sRGB,
// Adobe RGB), white (W, sW) and black (K) rasters in chunked order.
std::string loadRasterPage(const cups_page_header2_t& header, const LineSource& source,
                           const CardSettings& settings, const PagePlacement& placement,
                           PrintPage* page);

// Pure black pixels of the colour panel (all three samples at most
// kPureBlack) move to the resin panel; the colour panel turns white there,
// so that no colour ink lies under the black.
inline constexpr uint8_t kPureBlack = 0;
void moveBlackToResin(PrintPage* page);

// Makes the print image of a loaded page and writes it to `out`.
std::string writePrintImage(PrintPage* page, std::FILE* out);

}  // namespace tavik::cups
