// The virtual printer's print-image decoder on any bytes, and its two
// inner readers (run-length code, bit-planes) on their own.
#include <string>
#include <vector>

#include "protocol/PrnDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik::prn;
  PrnImage image;
  std::string error;
  if (decodePrnImage(data, size, &image, &error)) {
    for (const PrnPanel& p : image.panels) {
      if (p.samples.size() != size_t(image.width) * image.height) __builtin_trap();
    }
  }
  if (size >= 2) {
    const size_t want = (size_t(data[0]) << 4) | (data[1] & 15);
    std::vector<uint8_t> out;
    size_t used = 0;
    if (decodeRunLength(data + 2, size - 2, want, &out, &used)) {
      if (out.size() != want || used > size - 2) __builtin_trap();
    }
    const uint32_t width = data[0] | 1u;
    if (size - 2 >= 12 * ((width + 7) / 8)) {
      std::vector<uint8_t> samples(width);
      planesToSamples(data + 2, width, samples.data());
    }
  }
  return 0;
}
