// Firmware images for the module's flash partitions, as PC tools make them:
// a 64-byte header in the U-Boot legacy layout (big-endian fields, CRC-32 of
// header and data) followed by the payload. The module looks only at the
// name field, bytes 32 to 63: its first 8 bytes are the tag that selects the
// partition ("tavik-os" kernel, "tavik-fs" root file system) and the whole
// field, up to its first zero byte, is the version text the module reports.
// Public face of config/ for tavik-mkimage and the simulated sysroot; the
// module itself reads only the name field (FirmwareUpgrade).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavik::fwimage {

inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kNameOffset = 32;
inline constexpr size_t kNameSize = 32;
inline constexpr size_t kTagSize = 8;
inline constexpr const char* kKernelTag = "tavik-os";
inline constexpr const char* kRootfsTag = "tavik-fs";

enum class Kind { kKernel, kRootfs };

// "tavik-os" or "tavik-fs".
const char* tagOf(Kind kind);
// Reads "os"/"kernel" or "fs"/"rootfs"; false for anything else.
bool parseKind(const std::string& word, Kind* out);

// The name field for a version: the tag, a blank, the version. False with
// a reason when it does not fit 32 bytes or holds a zero byte.
bool nameFor(Kind kind, const std::string& version, std::string* name, std::string* error);

// Header and payload. False with a reason when the name does not fit or the
// payload is larger than the header's 32-bit size field.
bool makeImage(Kind kind, const std::string& version, const std::vector<uint8_t>& payload,
               uint32_t timestamp, std::vector<uint8_t>* image, std::string* error);

// The version text of an image or a partition's first bytes: the name field
// up to its first zero byte; "" when fewer than 64 bytes are given.
std::string versionText(const uint8_t* data, size_t size);

// CRC-32 (IEEE 802.3, as zlib and U-Boot compute it).
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

}  // namespace tavik::fwimage
