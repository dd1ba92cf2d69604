// From one CUPS raster page to the card page of the renderer: the settings
// the driver's options put into the page header, the raster placed on the
// card (scaled and centred when it is not the card's own size, placed pixel
// for pixel when it is within two pixels of it), near-black moved to the
// resin panel on request, and the print image streamed out by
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

// Near-black by default: every sample at most 24 of 255. Anti-aliasing and
// an image filter's resampling leave the black of text and barcodes a few
// levels above 0; the darkest tones of a photograph lie above 24 mostly.
inline constexpr int kNearBlack = 24;
// A near-black area that holds a square this wide (3 mm at 300 dpi) is a
// picture's shadow, not a stroke of text or a barcode's bar or module.
inline constexpr int kStrokeLimit = 35;  // odd: the square has a centre
// A raster this close to the card's size on each side is placed as it is.
inline constexpr int kFitSlack = 2;

// What the driver's options ask for. The PPD puts each choice into one
// cupsInteger field of the page header as value + 1, so that 0 (a raster
// made without the driver's options) means "the default".
struct CardSettings {
  int ribbon = 0;             // ribbon code: 0 YMCKO, 1 YMCKOK, 3 KO, 4 K only
  bool blackOnResin = true;   // near-black pixels printed with the K panel
  int blackLevel = kNearBlack;  // every sample at most this is near-black
  bool resinStrokesOnly = false;  // only thin strokes (text, barcodes) go to K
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
inline constexpr int kBlackLevel = 8;
inline constexpr int kResinStrokes = 9;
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

// Where a raster page goes: its side of the card, whether its lines come
// half turned (the first is the card's last, each from right to left:
// they are put back in their place as they are read), and whether the
// placed page is turned half a turn (the back of a card flipped on its
// short edge).
struct PagePlacement {
  int side = kSideFront;
  bool halfTurn = false;
  bool linesHalfTurned = false;
};

// Initialises `page` from the header (orientation from the raster's shape,
// the ribbon and settings from `settings`), reads every line of the page
// through `source` and places it on the card. Accepts 8-bit RGB (RGB, sRGB,
// Adobe RGB), white (W, sW) and black (K) rasters in chunked order.
std::string loadRasterPage(const cups_page_header2_t& header, const LineSource& source,
                           const CardSettings& settings, const PagePlacement& placement,
                           PrintPage* page);

// Near-black pixels of the colour panel (all three samples at most
// `level`) move to the resin panel; the colour panel turns white there, so
// that no colour ink lies under the black. With `strokesOnly`, only those
// in thin strokes: a near-black area a kStrokeLimit square fits into stays
// in colour (a photograph's dark hair or shadow keeps its dye tones).
void moveBlackToResin(PrintPage* page, int level = kNearBlack, bool strokesOnly = false);
// The near-black pixels moveBlackToResin would move, as a 0/255 mask.
cv::Mat resinMask(const cv::Mat& colour, int level, bool strokesOnly);

// Nothing to print on the page: the colour panel all white and no resin.
bool pageIsBlank(const PrintPage& page);

// Makes the print image of a loaded page and writes it to `out`.
std::string writePrintImage(PrintPage* page, std::FILE* out);

}  // namespace tavik::cups
