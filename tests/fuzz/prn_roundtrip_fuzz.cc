// The print-image encoder against the virtual printer's decoder: a random
// panel is encoded line by line into a whole image, decoded, and must come
// back sample for sample.
//
// Input: [width lo][width hi][height][samples...] (samples repeat the input
// when it is shorter than the panel).
#include <string>
#include <vector>

#include "protocol/PrnDecoder.h"
#include "render/PrnCodec.h"

namespace {

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int b = 0; b < 4; ++b) v[at + b] = static_cast<uint8_t>(x >> (8 * b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik;
  if (size < 4) return 0;
  const int width = 1 + (data[0] | (data[1] << 8)) % 1100;
  const int height = 1 + data[2] % 24;
  const uint8_t* samples = data + 3;
  const size_t n = size - 3;
  std::vector<uint8_t> panel(size_t(width) * height);
  for (size_t i = 0; i < panel.size(); ++i) panel[i] = samples[i % n];

  std::vector<uint8_t> image(20, 0);
  image[0] = 'C';
  image[1] = 'P';
  image[2] = 2;
  image[3] = 0x80;
  image[10] = prn::kPanelK;
  image[16] = static_cast<uint8_t>(height);
  image[17] = static_cast<uint8_t>(height >> 8);
  image[18] = static_cast<uint8_t>(width);
  image[19] = static_cast<uint8_t>(width >> 8);
  const size_t section = image.size();
  image.resize(section + 8, 0);
  image[section] = prn::kPanelK;
  std::vector<uint8_t> planes(prn::planeBytes(width));
  std::vector<uint8_t> line(prn::maxLineBytes(width));
  for (int y = 0; y < height; ++y) {
    const size_t got = prn::encodeLine(&panel[size_t(y) * width], width, planes.data(),
                                       line.data(), line.size());
    if (got == 0 || got > line.size()) __builtin_trap();
    image.insert(image.end(), line.begin(), line.begin() + got);
  }
  put32(image, section + 4, static_cast<uint32_t>(image.size() - section - 8));
  put32(image, 4, static_cast<uint32_t>(image.size()));

  prn::PrnImage decoded;
  std::string error;
  if (!prn::decodePrnImage(image.data(), image.size(), &decoded, &error)) __builtin_trap();
  if (decoded.panels.size() != 1 || decoded.panels[0].samples != panel) __builtin_trap();
  return 0;
}
