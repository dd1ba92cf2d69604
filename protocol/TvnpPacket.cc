/*
 * Encodes and decodes TVNP packets: a 16-byte header, a table of 32-bit argument lengths, then the
 * argument bytes back to back. PacketView::parse validates a received buffer with parseHeader and
 * packetSize, and only then keeps a pointer to it, so arg, argU32 and argText can walk the length
 * table without rechecking it. writeHeader and buildPacket produce the same layout for sending.
 * buildRawFrame and rawHeaderValid handle the separate frames with an 8-byte header. PacketView
 * copies nothing, so the bytes given to parse must outlive it.
 */
#include "protocol/TvnpPacket.h"

#include <cstring>

namespace tavik::tvnp {

bool parseHeader(const uint8_t* data, size_t size, Header* out) {
  if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0)
    return false;
  // The reader spans only the 12 bytes after the magic, and the four reads in order fill offsets
  // 4, 8, 10 and 12.
  ByteReader r(data + header_at::kSequence, kHeaderSize - header_at::kSequence);
  Header h;
  // *out is left untouched unless all four fields were read.
  if (!r.readU32(&h.sequence) || !r.readU16(&h.command) || !r.readU16(&h.flags) ||
      !r.readU32(&h.count))
    return false;
  *out = h;
  return true;
}

// out16 must have room for kHeaderSize bytes; nothing here checks that.
void writeHeader(const Header& h, uint8_t* out16) {
  std::memcpy(out16, kMagic, sizeof kMagic);
  storeU32(out16 + header_at::kSequence, h.sequence);
  storeU16(out16 + header_at::kCommand, h.command);
  storeU16(out16 + header_at::kFlags, h.flags);
  storeU32(out16 + header_at::kCount, h.count);
}

bool packetSize(const uint8_t* table, size_t tableSize, uint64_t* size) {
  if (table == nullptr || tableSize < kHeaderSize) return false;
  uint64_t count = loadU32(table + header_at::kCount);
  // The sum is taken in 64 bits so a count near 2^32 cannot wrap; a count of 2 needs 16 + 8 = 24
  // bytes of table.
  uint64_t need = kHeaderSize + 4 * count;
  if (tableSize < need) return false;
  uint64_t total = need;
  // Each argument length is added to the table size; with lengths 4 and 6 the total is 24 + 10 =
  // 34.
  for (uint64_t i = 0; i < count; ++i) total += loadU32(table + kHeaderSize + 4 * i);
  *size = total;
  return true;
}

bool PacketView::parse(const uint8_t* data, size_t size, uint32_t maxArgs) {
  Header h;
  // The count is checked against maxArgs first, which bounds the length-table walks in packetSize
  // and arg.
  if (!parseHeader(data, size, &h) || h.count > maxArgs) return false;
  uint64_t total = 0;
  // Equality is required, so trailing bytes fail as well as a short buffer; on any failure the
  // view keeps its earlier state.
  if (!packetSize(data, size, &total) || total != size) return false;
  data_ = data;
  size_ = size;
  header_ = h;
  return true;
}

bool PacketView::arg(uint32_t i, const uint8_t** data, uint32_t* length) const {
  if (data_ == nullptr || i >= header_.count) return false;
  // Arguments follow the table in order, so argument i starts after the lengths of 0..i-1; with
  // lengths 4 and 6, argument 1 starts at 24 + 4 = 28 and ends at 34.
  uint64_t offset = kHeaderSize + 4ull * header_.count;
  for (uint32_t k = 0; k < i; ++k) offset += loadU32(data_ + kHeaderSize + 4 * k);
  uint32_t len = loadU32(data_ + kHeaderSize + 4ull * i);
  if (offset + len > size_) return false;  // parse() ruled this out; stay safe anyway
  *data = data_ + offset;
  *length = len;
  return true;
}

bool PacketView::argU32(uint32_t i, uint32_t* out) const {
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  // Longer arguments are accepted; only their first four bytes are read.
  if (!arg(i, &p, &len) || len < 4) return false;
  *out = loadU32(p);
  return true;
}

bool PacketView::argText(uint32_t i, std::string* out) const {
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  if (!arg(i, &p, &len)) return false;
  return decodeWireText(p, len, out);
}

std::vector<uint8_t> encodeU32(uint32_t value) {
  std::vector<uint8_t> out(4);
  storeU32(out.data(), value);
  return out;
}

std::vector<uint8_t> buildPacket(const Header& header, const std::vector<std::vector<uint8_t>>& args) {
  uint64_t total = kHeaderSize + 4ull * args.size();
  for (const auto& a : args) total += a.size();
  // Rejecting here also keeps the count and every length small enough for the uint32_t casts
  // below.
  if (total > kMaxPacketSize) return {};
  std::vector<uint8_t> out(total);
  Header h = header;
  // The caller's count is ignored so the header always matches args.
  h.count = uint32_t(args.size());
  writeHeader(h, out.data());
  size_t pos = kHeaderSize;
  for (const auto& a : args) {
    storeU32(out.data() + pos, uint32_t(a.size()));
    pos += 4;
  }
  for (const auto& a : args) {
    // An empty argument skips memcpy, because its data pointer may be null.
    if (!a.empty()) std::memcpy(out.data() + pos, a.data(), a.size());
    pos += a.size();
  }
  return out;
}

std::vector<uint8_t> buildRawFrame(char c0, char c1, uint8_t b2, uint8_t b3, const uint8_t* payload,
                                   size_t size) {
  // The limit is written as a subtraction so that a huge size cannot overflow an addition.
  if (size > kMaxPacketSize - kRawHeaderSize) return {};
  std::vector<uint8_t> out(kRawHeaderSize + size);
  out[0] = uint8_t(c0);
  out[1] = uint8_t(c1);
  out[2] = b2;
  out[3] = b3;
  // The stored length counts the 8-byte header too: a 10-byte payload stores 18.
  storeU32(out.data() + 4, uint32_t(out.size()));
  if (size > 0) std::memcpy(out.data() + kRawHeaderSize, payload, size);
  return out;
}

// header8 must hold 8 bytes. *length is set even when the check fails, and bytes 2 and 3 are not
// examined.
bool rawHeaderValid(const uint8_t* header8, char c0, char c1, uint32_t* length) {
  uint32_t len = loadU32(header8 + 4);
  *length = len;
  return header8[0] == uint8_t(c0) && header8[1] == uint8_t(c1) && len >= kRawHeaderSize &&
         len <= kMaxPacketSize;
}

}  // namespace tavik::tvnp
