/*
 * Decodes a CP image frame into a PrnImage whose panels each hold one 8-bit sample per pixel.
 * decodePrnImage checks the 20-byte page header, then walks the 8-byte section headers, one per
 * panel, and hands each section's data to decodeSection. decodeSection reads line records: a
 * 28-byte header with a sample sum and twelve per-plane bit counts, then run-length data.
 * decodeRunLength expands that data to twelve bit-planes, and planesToSamples turns the planes
 * into the row's samples. A broken length, code or check ends decoding with an error text, while
 * header oddities that still allow a picture become warnings.
 */
#include "sim/printer/PrnDecoder.h"

#include <bit>
#include <cstdio>

#include "base/ByteOrder.h"

namespace tavik::sim {

namespace {

constexpr size_t kHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 8;
// A line header is a 32-bit sample sum followed by one 16-bit bit count per plane: 4 + 2 × 12 = 28
// bytes.
constexpr size_t kLineHeaderSize = 28;
// Seven thermometer planes give the top three bits of a sample, and five binary planes give the
// low five bits.
constexpr int kPlanes = 12;

// Formats a message with up to three unsigned values; snprintf cuts longer texts at the buffer
// size.
std::string format(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// Decodes one section's line records into its panel.
bool decodeSection(const uint8_t* data, size_t size, const PrnImage& image, PrnPanel* panel,
                   std::string* error) {
  const uint32_t width = image.width;
  // Each plane packs eight pixels per byte, so a width of 10 gives 2 groups and 24 expanded bytes
  // per line.
  const size_t groups = (width + 7) / 8;
  const size_t lineBytes = groups * kPlanes;
  std::vector<uint8_t> planes;
  size_t offset = 0;
  uint32_t line = panel->firstLine;
  while (offset < size) {
    // Stops before a line would be written past the samples buffer, which holds width × height
    // bytes. An empty section adds no line at all.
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
    if (!decodeRunLength(data + offset, size - offset, lineBytes, &planes, &used)) {
      *error = format("panel 0x%02X: line %u run-length code broken", panel->id, line);
      return false;
    }
    offset += used;
    uint8_t* row = panel->samples.data() + static_cast<size_t>(line) * width;
    if (!planesToSamples(planes.data(), width, row)) {
      *error = format("panel 0x%02X: line %u bit-planes out of order", panel->id, line);
      return false;
    }
    // Each line is checked twice against its header: once by the sum of its samples, and once per
    // plane by the number of set bits.
    uint32_t sum = 0;
    for (uint32_t x = 0; x < width; ++x) sum += row[x];
    if (sum != loadU32(header)) {
      *error = format("panel 0x%02X: line %u sample sum %u does not match", panel->id, line, sum);
      return false;
    }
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
    panel->lineSums.push_back(sum);
    panel->lineCounts.push_back(std::move(counts));
    ++line;
    ++panel->lineCount;
  }
  return true;
}

}  // namespace

// Bits 0x30 of the side byte give the laminated faces. For example, 0x10 reads as top on the back
// side but as bottom on the front.
std::string PrnImage::lamination() const {
  unsigned bits = sideFlags & 0x30;
  if (bits == 0x30) return "both";
  if (bits == 0) return "none";
  // The two single-side codes swap between the front and the back side.
  bool top = isBack() ? bits == 0x10 : bits == 0x20;
  return top ? "top" : "bottom";
}

const PrnPanel* PrnImage::panel(uint8_t id) const {
  for (const auto& p : panels) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// An unknown id gives an empty name, which decodePrnImage rejects.
std::string prnPanelName(uint8_t id) {
  switch (id) {
    case kPanelGrey: return "grey";
    case kPanelY: return "Y";
    case kPanelM: return "M";
    case kPanelC: return "C";
    case kPanelK: return "K";
    case kPanelF: return "F";
    case kPanelO: return "O";
    default: return "";
  }
}

// The low seven bits of each control byte give a count. With the high bit set, the next count
// bytes are copied; otherwise the next byte is repeated count times. For example, 0x83 a b c
// yields a b c, and 0x05 x yields five x. A zero count, a run past want or input that ends early
// fails; used returns the number of input bytes read.
bool decodeRunLength(const uint8_t* data, size_t size, size_t want, std::vector<uint8_t>* out,
                     size_t* used) {
  out->clear();
  out->reserve(want);
  size_t i = 0;
  while (out->size() < want) {
    if (i >= size) return false;
    uint8_t c = data[i++];
    size_t count = c & 0x7F;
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

// Pixel x is bit 7 - x % 8 of byte x / 8 in each plane. Planes 0 to 6 must form a thermometer
// whose set count top gives bits 7 to 5, and planes 7 to 11 give bits 4 to 0. Example: planes 4 to
// 6 set and planes 7 to 11 reading 1 0 0 1 0 give top 3, low 18 and sample 114.
bool planesToSamples(const uint8_t* planes, uint32_t width, uint8_t* samples) {
  const size_t groups = (width + 7) / 8;
  for (uint32_t x = 0; x < width; ++x) {
    const size_t g = x / 8;
    const int shift = 7 - static_cast<int>(x % 8);
    auto bit = [&](int plane) { return (planes[plane * groups + g] >> shift) & 1; };
    int top = 0;
    for (int l = 0; l < 7; ++l) top += bit(l);
    // A thermometer code: exactly the planes 7 - top to 6 are set.
    for (int l = 0; l < 7; ++l) {
      if (bit(l) != (l >= 7 - top ? 1 : 0)) return false;
    }
    int low = 0;
    for (int l = 7; l < kPlanes; ++l) low = (low << 1) | bit(l);
    samples[x] = static_cast<uint8_t>((top << 5) | low);
  }
  return true;
}

// Returns false with an error text at the first fatal problem; image is reset first and can be
// partly filled after a failure.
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
  if (image->format != 2) image->warnings.push_back(format("format byte is %u", image->format));
  if (image->totalLength != size) {
    *error = format("length field %u differs from the %u bytes received", image->totalLength,
                    static_cast<unsigned>(size));
    return false;
  }
  if (image->width == 0 || image->height == 0 || image->width > kMaxPrnWidth ||
      image->height > kMaxPrnHeight) {
    *error = format("page size %u x %u is not printable", image->width, image->height);
    return false;
  }
  // Exactly one of the bits 0x01 and 0x80 is expected; none or both only adds a warning.
  if ((image->sideFlags & 0x81) == 0 || (image->sideFlags & 0x81) == 0x81) {
    image->warnings.push_back(format("side byte 0x%02X names no side", image->sideFlags));
  }
  size_t offset = kHeaderSize;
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
    panel.name = prnPanelName(panel.id);
    panel.encoding = h[1];
    panel.firstLine = loadU16(h + 2);
    panel.dataLength = loadU32(h + 4);
    if (panel.name.empty()) {
      *error = format("unknown panel id 0x%02X", panel.id);
      return false;
    }
    // Panel ids are used as bits of seen, so a repeated id is refused, and seen can later be
    // compared with the header's panel flags.
    if (seen & panel.id) {
      *error = format("panel 0x%02X sent twice", panel.id);
      return false;
    }
    seen |= panel.id;
    if (panel.encoding != 0 && panel.encoding != 2) {
      *error = format("panel 0x%02X: unknown encoding %u", panel.id, panel.encoding);
      return false;
    }
    if (panel.encoding == 0 && panel.firstLine != 0) {
      *error = format("panel 0x%02X: whole-panel encoding starts at line %u", panel.id,
                      panel.firstLine);
      return false;
    }
    if (panel.dataLength > size - offset) {
      *error = format("panel 0x%02X: data length %u passes the end", panel.id, panel.dataLength);
      return false;
    }
    panel.samples.assign(static_cast<size_t>(image->width) * image->height, 0);
    if (!decodeSection(data + offset, panel.dataLength, *image, &panel, error)) return false;
    // A whole-panel section with some but not all lines only adds a warning, and an empty one
    // passes.
    if (panel.encoding == 0 && panel.lineCount != 0 && panel.lineCount != image->height) {
      image->warnings.push_back(format("panel 0x%02X: %u of %u lines", panel.id,
                                       panel.lineCount, image->height));
    }
    offset += panel.dataLength;
    image->panels.push_back(std::move(panel));
  }
  // A panel-flags value of 0x100 is accepted without comparison.
  if (image->panelFlags != seen && image->panelFlags != 0x100) {
    image->warnings.push_back(
        format("panel flags 0x%03X differ from the panels sent (0x%03X)", image->panelFlags, seen));
  }
  return true;
}

}  // namespace tavik::sim
