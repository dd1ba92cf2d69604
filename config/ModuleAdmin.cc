#include "config/ModuleAdmin.h"

#include <cstdio>

#include "config/DeviceInfo.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace tavik {

ResultCode ModuleAdmin::upgrade(std::string_view name, std::string_view password, const uint8_t* image,
                                size_t size) {
  if (ResultCode r = admin_.checkAdministrator(name, password); r != rc::kSuccess) return r;
  return upgrade_.install(image, size);
}

ResultCode ModuleAdmin::reboot(std::string_view name, std::string_view password) {
  if (ResultCode r = admin_.checkAdministrator(name, password); r != rc::kSuccess) return r;
  scheduleReboot();
  return rc::kSuccess;
}

ResultCode ModuleAdmin::reset(std::string_view name, std::string_view password) {
  if (ResultCode r = admin_.checkAdministrator(name, password); r != rc::kSuccess) return r;
  // The records and the accounts come back with their defaults at the next
  // start; the OCP shell's uploads go too.
  platform::runCommand("/bin/rm -f /flash/tavik_*");
  platform::runCommand("/bin/rm -r -f /flash/ocp");
  scheduleReboot();
  return rc::kSuccess;
}

ResultCode ModuleAdmin::getVersions(std::string_view name, std::string_view password, std::string* kernel,
                                    std::string* rootfs) {
  if (ResultCode r = admin_.checkAdministrator(name, password); r != rc::kSuccess) return r;
  if (readFirmwareVersion(FirmwareUpgrade::kKernelDevice, kernel) != 0 ||
      readFirmwareVersion(FirmwareUpgrade::kRootfsDevice, rootfs) != 0) {
    return rc::kErrVersion;
  }
  return rc::kSuccess;
}

ResultCode ModuleAdmin::getEthernet(std::string_view name, std::string_view password, std::string* mac) {
  if (ResultCode r = admin_.checkAdministrator(name, password); r != rc::kSuccess) return r;
  *mac = ethernetAddress(kEthernetInterface);
  return rc::kSuccess;
}

ResultCode ModuleAdmin::getUsbState(std::string_view name, std::string_view password, size_t capacity,
                                    std::string* text) {
  if (ResultCode r = admin_.checkAdministrator(name, password); r != rc::kSuccess) return r;
  return readHubListing(capacity, text) == 0 ? rc::kSuccess : rc::kErrUsbStatus;
}

void ModuleAdmin::scheduleReboot(int delaySeconds) {
  // The script's own commands go through the same mapping as every shell
  // command, so that off the module it reboots the simulated module only.
  FILE* script = std::fopen(platform::hostPath(kRebootScript).c_str(), "w");
  if (script != nullptr) {
    std::fprintf(script, "sleep %d\n%s\n", delaySeconds,
                 platform::mapCommand("/sbin/reboot").c_str());
    std::fclose(script);
  }
  platform::runCommand(std::string("/bin/sh ") + kRebootScript + " &");
}

}  // namespace tavik
