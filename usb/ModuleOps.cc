#include "usb/ModuleOps.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/Paths.h"
#include "platform/Shell.h"

namespace tavik::usb {

void scheduleModuleReboot(int delaySeconds) {
  const char* script = "/tmp/.tavik_reboot";
  FILE* f = std::fopen(platform::hostPath(script).c_str(), "w");
  if (f == nullptr) return;  // no reboot; the caller is not told, as on the module
  // The script's own lines go through the command mapping too: under a
  // sysroot its reboot is the stub's.
  std::fprintf(f, "%s\n%s\n", platform::mapCommand("sleep " + std::to_string(delaySeconds)).c_str(),
               platform::mapCommand("/sbin/reboot").c_str());
  std::fclose(f);
  platform::runCommand(std::string("/bin/sh ") + script + " &");
}

std::string ethernetAddressText() {
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::ioctl(fd, SIOCGIFHWADDR, &request);  // a failure leaves the cleared address
    ::close(fd);
  }
  const auto* a = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return text;
}

}  // namespace tavik::usb
