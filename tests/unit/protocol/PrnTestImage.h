// A print image made the simplest valid way, for the tests of its readers
// (the decoder, the virtual printer).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ByteOrder.h"

namespace tavik::test {

// Builds a PRN print image from panels of samples (0 no ink .. 255 full),
// coding each line with literal runs only; the decoder must accept any
// valid run-length code.
struct TestPanel {
  uint8_t id;
  std::vector<uint8_t> samples;  // width x height
};

inline std::vector<uint8_t> encodePrn(uint8_t sideFlags, uint16_t width, uint16_t height,
                                      const std::vector<TestPanel>& panels) {
  auto put16 = [](std::vector<uint8_t>* v, uint32_t x) { ByteWriter(v).putU16(x); };
  auto put32 = [](std::vector<uint8_t>* v, uint32_t x) { ByteWriter(v).putU32(x); };
  std::vector<uint8_t> out = {'C', 'P', 2, sideFlags, 0, 0, 0, 0};
  uint16_t flags = 0;
  for (const auto& p : panels) flags |= p.id;
  put16(&out, 0);
  put16(&out, flags);
  put16(&out, 0);
  put16(&out, 0);
  put16(&out, height);
  put16(&out, width);
  const size_t groups = (width + 7u) / 8u;
  for (const auto& p : panels) {
    std::vector<uint8_t> data;
    for (uint16_t y = 0; y < height; ++y) {
      std::vector<uint8_t> planes(groups * 12, 0);
      uint32_t sum = 0;
      for (uint16_t x = 0; x < width; ++x) {
        uint8_t v = p.samples[static_cast<size_t>(y) * width + x];
        sum += v;
        for (int l = 0; l < 12; ++l) {
          bool bit = l < 7 ? (v >> 5) >= 7 - l : ((v >> (11 - l)) & 1) != 0;
          if (bit) planes[l * groups + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
      }
      put32(&data, sum);
      for (int l = 0; l < 12; ++l) {
        unsigned bits = 0;
        for (size_t g = 0; g < groups; ++g) bits += __builtin_popcount(planes[l * groups + g]);
        put16(&data, bits);
      }
      for (size_t i = 0; i < planes.size(); i += 127) {
        size_t n = std::min<size_t>(127, planes.size() - i);
        data.push_back(static_cast<uint8_t>(0x80 | n));
        data.insert(data.end(), planes.begin() + static_cast<long>(i),
                    planes.begin() + static_cast<long>(i + n));
      }
    }
    out.push_back(p.id);
    out.push_back(0);
    put16(&out, 0);
    put32(&out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  uint32_t total = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(total >> (8 * i));
  return out;
}

}  // namespace tavik::test
