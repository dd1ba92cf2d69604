// The module's two flash partitions (/dev/mtd3 kernel, /dev/mtd4 root file
// system) off the module: NOR flash kept in files under $ROOT/sim/, served
// over device sockets at $ROOT/dev/mtd3 and $ROOT/dev/mtd4 with the control
// socket $ROOT/sim/mtd.ctl. Public face of sim/mtd/ for tests (in-process)
// and for the tavik-mtd-sim program.
//
// Behaves as the kernel's MTD character device does:
//   MEMGETINFO 0x80204D01  fills the 32-byte struct mtd_info_user (NOR
//                          flash, writeable, size, erase size, write size 1)
//   MEMERASE   0x40084D02  struct erase_info_user {start, length}: EINVAL
//                          when start or length is not a whole number of
//                          erase blocks or the range runs past the end, EPERM
//                          on a file not opened for writing; erased bytes
//                          read 0xFF
//   read/write/seek        at the file offset; a write at the end gives
//                          ENOSPC and one that runs past it is cut short
// NOR flash can only clear bits: a write that would turn a 0 bit back into
// 1 (a write without an erase before it) is refused with EIO, nothing of it
// is stored, and the fault is recorded in $ROOT/sim/mtd.log and counted.
//
// Faults for tests, per partition, by control line:
//   mtdN fail erase|write|read   the next such call fails with EIO
//   mtdN flip OFFSET             the next read that covers OFFSET returns
//                                that byte inverted (the flash keeps it)
//   mtdN cut N                   power is cut after N more written bytes:
//                                the write that crosses it stores only up to
//                                there and fails, and every later call fails
//                                with EIO until "mtdN power"
//   mtdN state | state | help
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/DeviceServer.h"

namespace tavik::sim {

struct MtdGeometry {
  uint32_t size;       // bytes, a whole number of erase blocks
  uint32_t eraseSize;  // bytes
};

class MtdSimulator {
 public:
  static constexpr size_t kInfoSize = 32;
  static constexpr size_t kEraseInfoSize = 8;

  MtdSimulator();
  ~MtdSimulator();
  MtdSimulator(const MtdSimulator&) = delete;
  MtdSimulator& operator=(const MtdSimulator&) = delete;

  // Serves hostRoot/dev/mtd3 and hostRoot/dev/mtd4 from hostRoot/sim/mtd3.img
  // and mtd4.img, and hostRoot/sim/mtd.ctl. A missing image file is made
  // erased (all 0xFF); one of another size is cut or extended with 0xFF.
  // Returns false with errno when a file or socket cannot be set up.
  bool start(const std::string& hostRoot, MtdGeometry kernel, MtdGeometry rootfs);
  // Stops the sockets and removes them. Safe to call twice.
  void stop();

  // Answers one control line (also usable in-process); see above.
  std::string control(const std::string& line);

  // Counters of a partition (3 or 4), for tests.
  struct Counters {
    uint64_t erases = 0;        // successful erase calls
    uint64_t bytesWritten = 0;  // bytes stored by successful writes
    uint64_t faults = 0;        // writes refused for setting bits without an erase
  };
  Counters counters(int partition) const;

  class Partition;

 private:
  Partition* partition(int number) const;

  std::unique_ptr<Partition> kernel_;  // mtd3
  std::unique_ptr<Partition> rootfs_;  // mtd4
  std::unique_ptr<ControlServer> control_;
};

}  // namespace tavik::sim
