#include "render/CardPreview.h"

namespace tavik::prn {

namespace {

// Darkens a channel by an ink amount (0 none, 255 full).
uint8_t ink(uint8_t channel, uint8_t amount) {
  return static_cast<uint8_t>(channel * (255 - amount) / 255);
}

// Moves a channel toward `target` by `weight` / 256 of the way.
uint8_t tint(uint8_t channel, uint8_t target, unsigned weight) {
  return static_cast<uint8_t>((channel * (256 - weight) + target * weight) / 256);
}

// Violet, as fluorescent ink glows under UV light; a pale blue sheen for
// the overlay (blue, green, red).
constexpr uint8_t kGlow[3] = {235, 70, 190};
constexpr uint8_t kSheen[3] = {255, 235, 205};

}  // namespace

std::vector<uint8_t> compositePreview(const PrnImage& image, unsigned panels) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> bgr(n * 3, 255);
  const bool colour = (panels & kShowColour) != 0;
  const PrnPanel* y = colour ? image.panel(kPanelY) : nullptr;
  const PrnPanel* m = colour ? image.panel(kPanelM) : nullptr;
  const PrnPanel* c = colour ? image.panel(kPanelC) : nullptr;
  const PrnPanel* grey = colour ? image.panel(kPanelGrey) : nullptr;
  const PrnPanel* k = (panels & kShowBlack) ? image.panel(kPanelK) : nullptr;
  const PrnPanel* f = (panels & kShowFluorescent) ? image.panel(kPanelF) : nullptr;
  const PrnPanel* o = (panels & kShowOverlay) ? image.panel(kPanelO) : nullptr;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* px = &bgr[i * 3];
    // Yellow ink takes blue, magenta takes green, cyan takes red.
    if (y) px[0] = ink(px[0], y->samples[i]);
    if (m) px[1] = ink(px[1], m->samples[i]);
    if (c) px[2] = ink(px[2], c->samples[i]);
    if (grey) {
      for (int ch = 0; ch < 3; ++ch) px[ch] = ink(px[ch], grey->samples[i]);
    }
    if (k && k->samples[i] >= 128) px[0] = px[1] = px[2] = 0;
    // The head's heat compensation leaves less than half strength inside
    // solid areas of these panels: any ink counts.
    if (f && f->samples[i] > 0) {
      for (int ch = 0; ch < 3; ++ch) px[ch] = tint(px[ch], kGlow[ch], 160);
    }
    if (o && o->samples[i] > 0) {
      for (int ch = 0; ch < 3; ++ch) px[ch] = tint(px[ch], kSheen[ch], 64);
    }
  }
  return bgr;
}

CardPicture cardAsSeen(const PrnImage& image, bool landscape, unsigned panels) {
  CardPicture out;
  std::vector<uint8_t> fed = compositePreview(image, panels);
  const int w = image.width;
  const int h = image.height;
  if (!landscape) {
    out.width = w;
    out.height = h;
    out.bgr = std::move(fed);
    return out;
  }
  // A quarter anticlockwise: seen(row r, column c) = fed(row c, column w-1-r).
  out.width = h;
  out.height = w;
  out.bgr.resize(fed.size());
  for (int r = 0; r < out.height; ++r) {
    uint8_t* dst = &out.bgr[static_cast<size_t>(r) * out.width * 3];
    const int fedColumn = w - 1 - r;
    for (int c = 0; c < out.width; ++c) {
      const uint8_t* src = &fed[(static_cast<size_t>(c) * w + fedColumn) * 3];
      dst[c * 3] = src[0];
      dst[c * 3 + 1] = src[1];
      dst[c * 3 + 2] = src[2];
    }
  }
  return out;
}

}  // namespace tavik::prn
