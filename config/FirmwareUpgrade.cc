#include "config/FirmwareUpgrade.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/DeviceFile.h"

namespace tavik {

// The kernel's own layouts, the same on the module's 32-bit ARM as on a PC:
// fixed-width fields only, no time_t or off_t that the build's 64-bit time
// and offsets could widen.
static_assert(sizeof(mtd_info_user) == 32 && _IOC_SIZE(MEMGETINFO) == sizeof(mtd_info_user));
static_assert(sizeof(erase_info_user) == 8 && _IOC_SIZE(MEMERASE) == sizeof(erase_info_user));

namespace {

// Erases, then writes the whole image from offset 0. False on any failure.
bool writeImage(const char* device, const uint8_t* image, size_t size, Clock& clock) {
  platform::DeviceFile flash;
  if (flash.open(device, O_RDWR | O_SYNC) != 0) return false;
  mtd_info_user info{};
  if (flash.ioctl(MEMGETINFO, &info, sizeof info) != 0) return false;
  const uint64_t block = info.erasesize;
  if (block == 0) return false;  // a driver that cannot say its geometry
  // The image rounded up to whole blocks, and one more when it ends exactly
  // on a block boundary.
  const uint64_t eraseLength = block * (size / block) + block;
  // Refused before the erase, so a refused upgrade never leaves the
  // partition erased.
  if (eraseLength > info.size) return false;
  erase_info_user erase{0, uint32_t(eraseLength)};
  if (flash.ioctl(MEMERASE, &erase, sizeof erase) != 0) return false;
  clock.sleepMs(int(std::chrono::milliseconds(FirmwareUpgrade::kSettleTime).count()));
  const size_t piece = size_t(block) * FirmwareUpgrade::kWriteBlocks;
  for (size_t done = 0; done < size;) {
    ssize_t n = flash.write(image + done, std::min(piece, size - done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return flash.close() == 0;
}

// Reads the partition back up to the image's length and compares.
bool checkImage(const char* device, const uint8_t* image, size_t size) {
  platform::DeviceFile flash;
  if (flash.open(device, O_RDONLY) != 0) return false;
  std::vector<uint8_t> piece(FirmwareUpgrade::kCheckPiece);
  for (size_t done = 0; done < size;) {
    ssize_t n = flash.read(piece.data(), std::min(piece.size(), size - done));
    if (n <= 0) return false;  // a failed read, or the device ended first
    if (std::memcmp(piece.data(), image + done, size_t(n)) != 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

const char* FirmwareUpgrade::partitionFor(const uint8_t* image, size_t size) {
  if (image == nullptr || size < kMinImageSize) return nullptr;
  const uint8_t* tag = image + kNameOffset;
  if (std::memcmp(tag, kRootfsTag, kTagSize) == 0) return kRootfsDevice;
  if (std::memcmp(tag, kKernelTag, kTagSize) == 0) return kKernelDevice;
  return nullptr;
}

ResultCode FirmwareUpgrade::install(const uint8_t* image, size_t size) {
  const char* device = partitionFor(image, size);
  if (device == nullptr) return rc::kErrUpgrade;
  if (!writeImage(device, image, size, clock_)) return rc::kErrUpgrade;
  if (!checkImage(device, image, size)) return rc::kErrUpgrade;
  return rc::kSuccess;
}

}  // namespace tavik
