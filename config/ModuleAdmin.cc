#include "config/ModuleAdmin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/UniqueFd.h"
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
  char text[512];
  int length = std::snprintf(text, sizeof text, "sleep %d\n%s\n", delaySeconds,
                             platform::mapCommand("/sbin/reboot").c_str());
  if (length < 0 || size_t(length) >= sizeof text) return;
  // Anyone may create files in /tmp, and the script runs as root: a link
  // planted under its name must not be written through, nor a file someone
  // else made (and may still change) be reused. The name is freed and a
  // fresh file made that nobody else can have open; the script runs only
  // when all of it was written.
  const std::string path = platform::hostPath(kRebootScript);
  ::unlink(path.c_str());
  UniqueFd script(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!script.valid()) return;
  bool written = true;
  for (int done = 0; written && done < length;) {
    ssize_t n = ::write(script.get(), text + done, size_t(length - done));
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += int(n);
  }
  written = script.close() == 0 && written;
  if (!written) {
    ::unlink(path.c_str());
    return;
  }
  platform::runCommand(std::string("/bin/sh ") + kRebootScript + " &");
}

}  // namespace tavik
