/*
 * Builds and reads boot-loader images: a fixed header of big-endian fields followed by the
 * payload. makeImage checks the name with nameFor, fills the header fields and the payload CRC,
 * and copies the name into its field. It computes the header CRC last, over the finished header
 * with its own CRC bytes still zero. versionText reads that name field back from an image.
 */
#include "config/FirmwareImage.h"

#include <cstring>

namespace tavik::fwimage {
namespace {

constexpr uint32_t kMagic = 0x27051956;
// Header bytes 28..31: operating system, architecture, image type, compression.
constexpr uint8_t kOsLinux = 5;
constexpr uint8_t kArchArm = 2;
constexpr uint8_t kTypeKernel = 2;
constexpr uint8_t kTypeFilesystem = 7;
constexpr uint8_t kCompressionNone = 0;

// The boot loader's header fields are big-endian, unlike every other format
// of this system (base/ByteOrder.h is little-endian only).
void storeBigEndian(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

const char* tagOf(Kind kind) { return kind == Kind::kKernel ? kKernelTag : kRootfsTag; }

bool parseKind(const std::string& word, Kind* out) {
  // On an unknown word, *out is left unchanged and false is returned.
  if (word == "os" || word == "kernel") *out = Kind::kKernel;
  else if (word == "fs" || word == "rootfs") *out = Kind::kRootfs;
  else return false;
  return true;
}

bool nameFor(Kind kind, const std::string& version, std::string* name, std::string* error) {
  std::string n = std::string(tagOf(kind)) + " " + version;
  if (version.find('\0') != std::string::npos) {
    *error = "the version text holds a zero byte";
    return false;
  }
  // A name of exactly kNameSize bytes is allowed and fills the field with no zero after it;
  // versionText's strnlen bound still reads it.
  if (n.size() > kNameSize) {
    *error = "\"" + n + "\" is longer than the 32-byte name field";
    return false;
  }
  *name = n;
  return true;
}

bool makeImage(Kind kind, const std::string& version, const std::vector<uint8_t>& payload,
               uint32_t timestamp, std::vector<uint8_t>* image, std::string* error) {
  std::string name;
  if (!nameFor(kind, version, &name, error)) return false;
  // Keeps the payload size, and header plus payload, within 32 bits.
  if (payload.size() > 0xFFFFFFFFu - kHeaderSize) {
    *error = "the payload is too large for an image";
    return false;
  }
  image->assign(kHeaderSize, 0);
  uint8_t* h = image->data();
  storeBigEndian(h + 0, kMagic);
  storeBigEndian(h + 8, timestamp);
  storeBigEndian(h + 12, uint32_t(payload.size()));
  storeBigEndian(h + 24, crc32(payload.data(), payload.size()));
  h[28] = kOsLinux;
  h[29] = kArchArm;
  h[30] = kind == Kind::kKernel ? kTypeKernel : kTypeFilesystem;
  h[31] = kCompressionNone;
  std::memcpy(h + kNameOffset, name.data(), name.size());
  // Must run after every other header byte is set, since a later change would not be covered.
  storeBigEndian(h + 4, crc32(h, kHeaderSize));  // over the header with its own CRC zero
  image->insert(image->end(), payload.begin(), payload.end());
  return true;
}

std::string versionText(const uint8_t* data, size_t size) {
  // A buffer shorter than the header cannot hold the whole name field.
  if (data == nullptr || size < kHeaderSize) return "";
  const char* field = reinterpret_cast<const char*>(data + kNameOffset);
  return std::string(field, strnlen(field, kNameSize));
}

uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc) {
  // Complementing on entry undoes the final complement of a previous result, so passing that
  // result as crc continues the CRC over more data; with no data and crc 0 the result is 0. The
  // mask 0u - (crc & 1u) is all ones only when the low bit is set, which applies the polynomial
  // without a branch.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace tavik::fwimage
