// The administrator's operations on the module itself: firmware upgrade,
// reboot, network reset, and the versions, Ethernet address and USB hub
// ports it reports. Public face of config/ for the command handlers and the
// USB bridge.
//
// Every operation first runs the administrator check of AdminOps on the
// caller's name and password (16-bit texts reduced to 8 bits) and answers
// kErrAuthentication when it fails, before anything else is touched.
// Outputs are 8-bit texts; callers widen them for the wire. No lock of its
// own besides the store's file lock inside the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/AdminOps.h"
#include "config/FirmwareUpgrade.h"
#include "base/ResultCodes.h"

namespace tavik {

class ModuleAdmin {
 public:
  // The reboot waits this long so that the reply reaches the PC first.
  static constexpr int kRebootDelaySeconds = 3;
  static constexpr const char* kRebootScript = "/tmp/.tavik_reboot";
  // Capacity of the hub listing the command handler asks for.
  static constexpr size_t kUsbStateCapacity = 2048;

  // Borrows the store and the clock the upgrade waits on.
  explicit ModuleAdmin(ConfigStore& store, Clock& clock = Clock::system())
      : admin_(store), upgrade_(clock) {}
  ModuleAdmin(const ModuleAdmin&) = delete;
  ModuleAdmin& operator=(const ModuleAdmin&) = delete;

  // Writes and checks a firmware image (FirmwareUpgrade::install): 0 or
  // kErrUpgrade. The new firmware runs after the next reboot, which this
  // does not schedule.
  ResultCode upgrade(std::string_view name, std::string_view password, const uint8_t* image, size_t size);
  // Schedules a reboot in 3 s: 0.
  ResultCode reboot(std::string_view name, std::string_view password);
  // Removes the record files, the user file and /flash/ocp, then schedules
  // a reboot in 3 s: 0.
  ResultCode reset(std::string_view name, std::string_view password);
  // The kernel's (mtd3) and the root file system's (mtd4) version texts;
  // kErrVersion when a partition cannot be opened.
  ResultCode getVersions(std::string_view name, std::string_view password, std::string* kernel,
                         std::string* rootfs);
  // The MAC address of eth0, "%02X:..." (six zero pairs when the kernel
  // does not answer): 0.
  ResultCode getEthernet(std::string_view name, std::string_view password, std::string* mac);
  // The four-line hub listing within `capacity` bytes; kErrUsbStatus when
  // the kernel's USB device list cannot be read.
  ResultCode getUsbState(std::string_view name, std::string_view password, size_t capacity, std::string* text);

  // Writes the reboot script, as a fresh file, with the delay and starts it
  // in the background; returns at once. Not reported: when the script
  // cannot be written whole, nothing is started and no reboot happens.
  // Also used by the USB bridge's local reboot request.
  static void scheduleReboot(int delaySeconds = kRebootDelaySeconds);

 private:
  AdminOps admin_;
  FirmwareUpgrade upgrade_;
};

}  // namespace tavik
