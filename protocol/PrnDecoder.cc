/*
 * Decodes a PRN print image back into 8-bit samples per panel, checking each layer against what
 * its headers claim. decodePrnImage checks the 20-byte header, then walks the sections: for each
 * one it allocates a zeroed page of samples and hands the section's bytes to decodeSection.
 * decodeSection walks the line records, expands each one with decodeRunLength into twelve
 * bit-planes, turns those into samples with planesToSamples, and compares the line header's sample
 * sum and per-plane bit counts with what was decoded. A broken structure stops decoding with a
 * message in *error. Oddities that can still print are added to image->warnings.
 */
#include "protocol/PrnDecoder.h"

#include <algorithm>

#include <bit>
#include <cstdio>

#include "base/ByteOrder.h"

namespace tavik::prn {

namespace {

constexpr int kPlanes = kPlaneCount;

// Formats up to three unsigned values into a message of at most 159 characters; values the format
// does not use are ignored.
std::string format(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// Decodes one section's line records into its panel.
bool decodeSection(const uint8_t* data, size_t size, const PrnImage& image, PrnPanel* panel,
                   std::string* error) {
  const uint32_t width = image.width;
  // One plane byte holds 8 pixels. A 636-pixel line therefore needs 80 bytes per plane, and 960
  // bytes of planes after run-length decoding.
  const size_t groups = (width + 7) / 8;
  const size_t lineBytes = groups * kPlanes;
  std::vector<uint8_t> planes;
  size_t offset = 0;
  // A window section starts at its firstLine. A whole section starts at 0, which the caller
  // enforces.
  uint32_t line = panel->firstLine;
  while (offset < size) {
    // This check comes before the row pointer is formed, so every row written lies inside the
    // width x height samples.
    if (line >= image.height) {
      *error = format("panel 0x%02X: line %u is below the page", panel->id, line);
      return false;
    }
    if (size - offset < kLineHeaderSize) {
      *error = format("panel 0x%02X: line %u header cut short", panel->id, line);
      return false;
    }
    const uint8_t* header = data + offset;
    offset += kLineHeaderSize;
    size_t used = 0;
    // Code lengths vary from line to line, so `used` is the only way to find where the next line
    // record starts.
    if (!decodeRunLength(data + offset, size - offset, lineBytes, &planes, &used)) {
      *error = format("panel 0x%02X: line %u run-length code broken", panel->id, line);
      return false;
    }
    offset += used;
    // The row is filled before the checks run; a line that fails leaves partial samples, but the
    // whole decode then returns false.
    uint8_t* row = panel->samples.data() + static_cast<size_t>(line) * width;
    if (!planesToSamples(planes.data(), width, row)) {
      *error = format("panel 0x%02X: line %u bit-planes out of order", panel->id, line);
      return false;
    }
    // The sum is at most 2048 * 255, so it fits in 32 bits.
    uint32_t sum = 0;
    for (uint32_t x = 0; x < width; ++x) sum += row[x];
    if (sum != loadU32(header)) {
      *error = format("panel 0x%02X: line %u sample sum %u does not match", panel->id, line, sum);
      return false;
    }
    // The line header holds the u32 sum at offset 0, then twelve u16 counts at offsets 4 to 27.
    // Padding bits past the width in the last group are counted too.
    std::vector<uint16_t> counts(kPlanes);
    for (int l = 0; l < kPlanes; ++l) {
      unsigned bits = 0;
      for (size_t g = 0; g < groups; ++g) bits += std::popcount(planes[l * groups + g]);
      counts[l] = loadU16(header + 4 + 2 * l);
      if (bits != counts[l]) {
        *error = format("panel 0x%02X: line %u plane %u bit count does not match", panel->id,
                        line, static_cast<unsigned>(l));
        return false;
      }
    }
    // Only lines that pass every check are recorded. lineSums[i] and lineCounts[i] therefore
    // belong to line firstLine + i.
    panel->lineSums.push_back(sum);
    panel->lineCounts.push_back(std::move(counts));
    ++line;
    ++panel->lineCount;
  }
  return true;
}

}  // namespace

std::string PrnImage::lamination() const {
  unsigned bits = sideFlags & kSideLaminationBits;
  if (bits == kSideLaminationBits) return "both";
  if (bits == 0) return "none";
  // The two single-side codes swap between the front and the back side.
  bool top = isBack() ? bits == 0x10 : bits == 0x20;
  return top ? "top" : "bottom";
}

// Linear search. Ids are unique because decodePrnImage rejects duplicates. The pointer becomes
// invalid if `panels` is changed.
const PrnPanel* PrnImage::panel(uint8_t id) const {
  for (const auto& p : panels) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Each control byte holds a count of 1 to 127 in its low 7 bits. With the high bit set, that many
// literal bytes follow; with it clear, the next byte repeats count times. Example: 0x83 0x10 0x20
// 0x30 gives three literal bytes, and 0x05 0xFF gives five 0xFF bytes from 2 code bytes. A want of
// 0 returns true with *used 0.
bool decodeRunLength(const uint8_t* data, size_t size, size_t want, std::vector<uint8_t>* out,
                     size_t* used) {
  out->clear();
  out->reserve(want);
  size_t i = 0;
  while (out->size() < want) {
    if (i >= size) return false;
    uint8_t c = data[i++];
    size_t count = c & 0x7F;
    // A run that would go past want is rejected, not truncated.
    if (count == 0 || out->size() + count > want) return false;
    if (c & 0x80) {
      if (size - i < count) return false;
      out->insert(out->end(), data + i, data + i + count);
      i += count;
    } else {
      if (i >= size) return false;
      out->insert(out->end(), count, data[i++]);
    }
  }
  *used = i;
  return true;
}

namespace {

// For each plane, what a plane byte adds to the eight samples of its group,
// one sample per byte of the 64-bit value (leftmost pixel in the lowest
// byte): 32 per thermometer plane (0 to 6), then 16, 8, 4, 2, 1 for planes
// 7 to 11. The sums never carry from one sample into the next (at most 255).
struct PlaneTables {
  uint64_t add[kPlanes][256];
  PlaneTables() {
    for (int l = 0; l < kPlanes; ++l) {
      // Planes 7 to 11 weigh 16, 8, 4, 2 and 1. The largest sample is 7 * 32 + 31 = 255.
      const uint64_t weight = l < 7 ? 32 : uint64_t{1} << (11 - l);
      for (int b = 0; b < 256; ++b) {
        uint64_t v = 0;
        for (int x = 0; x < 8; ++x) {
          // Bit 7 of a plane byte is pixel 0 of its group.
          if ((b >> (7 - x)) & 1) v |= weight << (8 * x);
        }
        add[l][b] = v;
      }
    }
  }
};

}  // namespace

bool planesToSamples(const uint8_t* planes, uint32_t width, uint8_t* samples) {
  // Built once, on the first call; C++ makes this initialisation thread-safe.
  static const PlaneTables tables;
  const size_t groups = (width + 7) / 8;
  for (size_t g = 0; g < groups; ++g) {
    const uint32_t first = static_cast<uint32_t>(g * 8);
    // The last group may be partial. With width 636, group 79 starts at pixel 632 and holds 4
    // pixels.
    const uint32_t count = std::min<uint32_t>(8, width - first);
    // Only the group's pixels inside the width count.
    const uint8_t inside = static_cast<uint8_t>(0xFF << (8 - count));
    // A thermometer code: a pixel set in plane l is set in planes l + 1 to 6.
    for (int l = 0; l < 6; ++l) {
      // Plane l set where plane l + 1 is clear breaks the code. A sample with k thermometer planes
      // sets planes 7 - k to 6.
      if (planes[l * groups + g] & ~planes[(l + 1) * groups + g] & inside) return false;
    }
    uint64_t v = 0;
    // Example: sample 200 = 6 * 32 + 8, so planes 1 to 6 and plane 8 are set.
    for (int l = 0; l < kPlanes; ++l) v += tables.add[l][planes[l * groups + g]];
    for (uint32_t x = 0; x < count; ++x) samples[first + x] = static_cast<uint8_t>(v >> (8 * x));
  }
  return true;
}

bool decodePrnImage(const uint8_t* data, size_t size, PrnImage* image, std::string* error) {
  *image = PrnImage{};
  if (size < kHeaderSize) {
    *error = format("image of %u bytes is shorter than its header", static_cast<unsigned>(size));
    return false;
  }
  if (data[0] != 'C' || data[1] != 'P') {
    *error = "image does not start with CP";
    return false;
  }
  image->format = data[2];
  image->sideFlags = data[3];
  image->totalLength = loadU32(data + 4);
  image->optionFlags = loadU16(data + 8);
  image->panelFlags = loadU16(data + 10);
  image->height = loadU16(data + 16);
  image->width = loadU16(data + 18);
  if (image->format != kFormat) image->warnings.push_back(format("format byte is %u", image->format));
  // The length must match exactly, so the section loop ends precisely at `size`.
  if (image->totalLength != size) {
    *error = format("length field %u differs from the %u bytes received", image->totalLength,
                    static_cast<unsigned>(size));
    return false;
  }
  // These limits cap each panel at 2048 * 2048 samples, which is 4 MiB.
  if (image->width == 0 || image->height == 0 || image->width > kMaxWidth ||
      image->height > kMaxHeight) {
    *error = format("page size %u x %u is not printable", image->width, image->height);
    return false;
  }
  if (namesNoSide(image->sideFlags)) {
    image->warnings.push_back(format("side byte 0x%02X names no side", image->sideFlags));
  }
  size_t offset = kHeaderSize;
  // Panel ids are single bits, so ORing them detects duplicates. The result also equals the ids'
  // sum, which is what the header's panel flags hold.
  unsigned seen = 0;
  while (offset < size) {
    if (size - offset < kSectionHeaderSize) {
      *error = format("section header at %u cut short", static_cast<unsigned>(offset));
      return false;
    }
    const uint8_t* h = data + offset;
    offset += kSectionHeaderSize;
    PrnPanel panel;
    panel.id = h[0];
    panel.name = panelName(panel.id);
    panel.encoding = h[1];
    panel.firstLine = loadU16(h + 2);
    panel.dataLength = loadU32(h + 4);
    // An id combining bits, such as 0x03, has no name either.
    if (panel.name.empty()) {
      *error = format("unknown panel id 0x%02X", panel.id);
      return false;
    }
    if (seen & panel.id) {
      *error = format("panel 0x%02X sent twice", panel.id);
      return false;
    }
    seen |= panel.id;
    if (panel.encoding != kEncodingWhole && panel.encoding != kEncodingWindow) {
      *error = format("panel 0x%02X: unknown encoding %u", panel.id, panel.encoding);
      return false;
    }
    if (panel.encoding == kEncodingWhole && panel.firstLine != 0) {
      *error = format("panel 0x%02X: whole-panel encoding starts at line %u", panel.id,
                      panel.firstLine);
      return false;
    }
    // Here offset <= size, so size - offset cannot wrap.
    if (panel.dataLength > size - offset) {
      *error = format("panel 0x%02X: data length %u passes the end", panel.id, panel.dataLength);
      return false;
    }
    // Lines the section does not encode stay 0, meaning no ink.
    panel.samples.assign(static_cast<size_t>(image->width) * image->height, 0);
    if (!decodeSection(data + offset, panel.dataLength, *image, &panel, error)) return false;
    // An empty whole section (0 lines) gets no warning.
    if (panel.encoding == kEncodingWhole && panel.lineCount != 0 && panel.lineCount != image->height) {
      image->warnings.push_back(format("panel 0x%02X: %u of %u lines", panel.id,
                                       panel.lineCount, image->height));
    }
    offset += panel.dataLength;
    image->panels.push_back(std::move(panel));
  }
  // Example: Y, M, C, K and O sent gives 0x1F. A header holding 0x100 (merged overlay) is accepted
  // as well.
  if (image->panelFlags != seen && image->panelFlags != kMergedOverlayFlags) {
    image->warnings.push_back(
        format("panel flags 0x%03X differ from the panels sent (0x%03X)", image->panelFlags, seen));
  }
  return true;
}

}  // namespace tavik::prn
