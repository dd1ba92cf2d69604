// The CUPS backend's outside bytes: a job's print data (whatever a user
// sends raw, or a broken filter writes) read card by card, and the device
// URI an administrator types. The first byte picks which.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/ByteOrder.h"
#include "tools/cups/DeviceUri.h"
#include "tools/cups/PrnStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    tavik::cups::DeviceUri uri;
    std::string error;
    tavik::cups::parseDeviceUri(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                &uri, &error);
    return 0;
  }
  const int fd = ::memfd_create("job", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data + 1, size - 1) != ssize_t(size - 1) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  tavik::cups::PrnReader reader(fd);
  tavik::cups::Card card;
  while (reader.next(&card) == 1) {
    // Whole images only, each as long as its own header says; a second side
    // is always a back.
    if (card.sides.empty() || card.sides.size() > 2) __builtin_trap();
    for (const auto& side : card.sides)
      if (side.size() < 20 || tavik::loadU32(side.data() + 4) != side.size()) __builtin_trap();
    if (card.twoSided() && !tavik::cups::isBackImage(card.sides[1])) __builtin_trap();
  }
  ::close(fd);
  return 0;
}
