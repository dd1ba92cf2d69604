// Writing a firmware image into one of the module's flash partitions and
// reading it back to check it. Internal to config/: ModuleAdmin runs it
// after the administrator check.
//
// The image's bytes 32 to 39 (the first 8 of its 32-byte name field) select
// the partition: "tavik-os" the kernel on /dev/mtd3, "tavik-fs" the root
// file system on /dev/mtd4. The whole image, header included, is written
// from the partition's first byte; nothing else of it is examined.
//
// Takes no lock: two upgrades of one partition at once are not prevented.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/Clock.h"
#include "base/ResultCodes.h"
#include "config/FirmwareImage.h"

namespace tavik {

class FirmwareUpgrade {
 public:
  static constexpr const char* kKernelDevice = "/dev/mtd3";
  static constexpr const char* kRootfsDevice = "/dev/mtd4";
  // The image's layout (config/FirmwareImage.h).
  static constexpr const char* kKernelTag = fwimage::kKernelTag;
  static constexpr const char* kRootfsTag = fwimage::kRootfsTag;
  static constexpr size_t kNameOffset = fwimage::kNameOffset;
  static constexpr size_t kNameSize = fwimage::kNameSize;
  static constexpr size_t kTagSize = fwimage::kTagSize;
  // An image must hold its name field.
  static constexpr size_t kMinImageSize = kNameOffset + kNameSize;
  // The flash settles for this long after an erase before it is written.
  static constexpr std::chrono::seconds kSettleTime{10};
  // Writes go in pieces of at most this many erase blocks.
  static constexpr uint32_t kWriteBlocks = 128;
  // The check reads back in pieces of this many bytes.
  static constexpr size_t kCheckPiece = 4096;

  // The settle time is waited on `clock` (borrowed; tests pass their own).
  explicit FirmwareUpgrade(Clock& clock = Clock::system()) : clock_(clock) {}

  // The partition an image belongs to, or null when it is shorter than its
  // name field or its tag is neither (case matters).
  static const char* partitionFor(const uint8_t* image, size_t size);

  // Erases the blocks the image needs (its length rounded up to whole erase
  // blocks, one extra block when it is an exact multiple), waits the settle
  // time, writes the image and reads it back. 0, or kErrUpgrade for an
  // unknown tag, an image too short to hold its name field, an image whose
  // erase would reach past the partition (refused before anything is
  // erased), or any failed step; the partition is then left as the failed
  // step left it.
  ResultCode install(const uint8_t* image, size_t size);

 private:
  Clock& clock_;  // not owned
};

}  // namespace tavik
