#include "ifsetup/NetworkSetup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/UniqueFd.h"
#include "config/ConfigStore.h"
#include "config/DeviceInfo.h"
#include "platform/DeviceFile.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace tavik::ifsetup {
namespace {

// Reads up to `size` bytes from the start of the platform file; what is not
// there stays zero, and a missing file is not reported.
void readPlatformFile(uint8_t* out, size_t size) {
  UniqueFd fd(::open(platform::hostPath(kPlatformFile).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::lseek(fd.get(), 0, SEEK_SET) != 0) return;
  for (size_t got = 0; got < size;) {
    ssize_t n = ::read(fd.get(), out + got, size - got);
    if (n <= 0) break;
    got += size_t(n);
  }
}

std::string dotted(const uint8_t (&a)[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

// Shell commands write to the same standard output: ours goes first.
void runShown(const std::string& command) {
  std::fflush(stdout);
  platform::runCommand(command);
}

void setUpGpio() {
  platform::DeviceFile gpio;
  if (gpio.open("/dev/gpio", O_RDWR) != 0) {
    std::printf("Fail to open /dev/gpio\n");
    return;
  }
  uint32_t block[kGpioSetupWords];
  gpioSetupBlock(block);
  gpio.ioctl(kGpioInit);
  gpio.ioctl(kGpioSetup, block, sizeof block);
}

}  // namespace

std::string macCommand(const uint8_t* mac6) {
  char text[64];
  std::snprintf(text, sizeof text, "ifconfig %s hw ether %02x:%02x:%02x:%02x:%02x:%02x",
                kEthernetInterface, mac6[0], mac6[1], mac6[2], mac6[3], mac6[4], mac6[5]);
  return text;
}

std::string interfacesText(const SystemConfig& c) {
  const std::string eth = kEthernetInterface;
  // Naming both on the auto line makes "ifup -a" bring both up.
  std::string s = "auto lo " + eth + "\niface lo inet loopback\n";
  if (c.dhcp != 0) return s + "iface " + eth + " inet dhcp\n";
  return s + "iface " + eth + " inet static\n\taddress " + dotted(c.ip) + "\n\tnetmask " +
         dotted(c.netmask) + "\n\tgateway " + dotted(c.gateway) + "\n";
}

void gpioSetupBlock(uint32_t (&words)[kGpioSetupWords]) {
  // The board's pin set-up; the driver knows what the bits mean.
  for (uint32_t& w : words) w = 0;
  words[9] = 0x00400000;
  words[10] = 0xC03F300F;
  words[11] = 0x06FED22F;
}

int run() {
  ConfigStore store;

  uint8_t cfg[kPlatformFileSize] = {};
  readPlatformFile(cfg, sizeof cfg);
  std::string mac = macCommand(cfg);
  std::printf("%s\n", mac.c_str());
  runShown(mac);

  // A damaged or short record is replaced, so the module always comes up
  // with a usable address.
  SystemConfig system{};
  if (store.readSystem(&system) != 0) store.writeDefaultSystem(&system);
  std::printf("DHCP: %s\n", system.dhcp != 0 ? "ON" : "OFF");

  if (FILE* f = std::fopen(platform::hostPath(kInterfacesFile).c_str(), "w")) {
    std::string text = interfacesText(system);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  runShown(std::string("/bin/cat ") + kInterfacesFile);
  runShown("/sbin/ifup -a");

  setUpGpio();
  std::fflush(stdout);
  return 0;
}

}  // namespace tavik::ifsetup
