// The card as a person sees it, made from a decoded print image: a white
// card, the Y, M and C inks taking away blue, green and red, grey and K
// darkening. The virtual printer writes its card pictures with it and the
// PC tools draw their previews with it, so that a preview is the virtual
// printer's picture of the same print image. A library of its own beside
// the renderer (tavik_cardpreview); no image library needed.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/PrnDecoder.h"

namespace tavik::prn {

// Which print panels a picture shows (bits, any combination).
inline constexpr unsigned kShowColour = 1;       // Y, M, C and grey
inline constexpr unsigned kShowBlack = 2;        // K (resin)
inline constexpr unsigned kShowFluorescent = 4;  // F, as it glows under UV light
inline constexpr unsigned kShowOverlay = 8;      // O, as a faint sheen where it lies
// What daylight shows: F and O are clear.
inline constexpr unsigned kShowAsPrinted = kShowColour | kShowBlack;

// 8-bit blue-green-red, width x height x 3 bytes, in the feed direction.
std::vector<uint8_t> compositePreview(const PrnImage& image, unsigned panels = kShowAsPrinted);

struct CardPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgr;  // width x height x 3
};

// The composite as the card is held: a landscape card (which arrives
// turned a quarter clockwise) is turned back a quarter anticlockwise; a
// portrait card is the image as fed.
CardPicture cardAsSeen(const PrnImage& image, bool landscape, unsigned panels = kShowAsPrinted);

}  // namespace tavik::prn
