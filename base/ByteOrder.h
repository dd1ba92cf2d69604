// Little-endian bytes, the order of every wire and file format this system
// speaks (TVNP packets, printer frames, PRN images, device-socket
// handshakes). Public face of base/ for byte access: plain loads and stores
// for buffers the caller has already sized, and a bounds-checked reader and
// an appending writer for bytes that come from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik {

inline uint16_t loadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t loadU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t loadU64(const uint8_t* p) { return loadU32(p) | (uint64_t(loadU32(p + 4)) << 32); }
inline void storeU16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void storeU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void storeU64(uint8_t* p, uint64_t v) {
  storeU32(p, uint32_t(v));
  storeU32(p + 4, uint32_t(v >> 32));
}

// Sequential reader over outside bytes: every read checks what is left and
// fails (returns false, leaving the output untouched) instead of running off.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool readU8(uint8_t* out) {
    if (remaining() < 1) return false;
    *out = data_[pos_++];
    return true;
  }
  bool readU16(uint16_t* out) {
    if (remaining() < 2) return false;
    *out = loadU16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool readU32(uint32_t* out) {
    if (remaining() < 4) return false;
    *out = loadU32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool readBytes(size_t n, const uint8_t** out) {
    if (remaining() < n) return false;
    *out = data_ + pos_;
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Appends little-endian values to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : out_(out) {}
  void putU8(uint32_t v) { out_->push_back(uint8_t(v)); }
  void putU16(uint32_t v) {
    putU8(v);
    putU8(v >> 8);
  }
  void putU32(uint32_t v) {
    putU16(v);
    putU16(v >> 16);
  }
  void putBytes(const uint8_t* data, size_t n) {
    if (n > 0) out_->insert(out_->end(), data, data + n);
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace tavik
