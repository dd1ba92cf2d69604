#include "config/DeviceInfo.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/UniqueFd.h"
#include "config/FirmwareUpgrade.h"
#include "platform/DeviceFile.h"
#include "platform/UsbDeviceList.h"

namespace tavik {
namespace {

// A device behind the internal hub: bus 1, tier 2, parent device 2.
bool onInternalHub(const platform::UsbDevice& d) { return d.bus == 1 && d.level == 2 && d.parent == 2; }

// Appends while the text stays below the buffer's capacity.
void append(std::string* out, const std::string& piece, size_t capacity) {
  if (capacity == 0) return;
  size_t room = capacity - 1 > out->size() ? capacity - 1 - out->size() : 0;
  out->append(piece, 0, std::min(room, piece.size()));
}

std::string emptyPort(int port) { return "PORT " + std::to_string(port) + ":  \n"; }

}  // namespace

int readFirmwareVersion(const char* device, std::string* out) {
  out->clear();
  platform::DeviceFile flash;
  if (flash.open(device, O_RDONLY) != 0) return -1;
  // The installed image's name field is its version text.
  constexpr size_t kOffset = FirmwareUpgrade::kNameOffset;
  char field[FirmwareUpgrade::kNameSize] = {};
  if (flash.seek(off_t(kOffset), SEEK_SET) != off_t(kOffset)) return -1;
  ssize_t n = flash.read(field, sizeof field);
  if (n < 0) return -1;
  out->assign(field, strnlen(field, size_t(n)));
  return 0;
}

std::string ethernetAddress(const char* interfaceName) {
  ifreq request{};
  std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() || ::ioctl(socket.get(), SIOCGIFHWADDR, &request) != 0) {
    std::memset(&request, 0, sizeof request);
  }
  const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return text;
}

std::string hubListing(std::string_view deviceList, size_t capacity) {
  return hubListing(platform::parseUsbDevices(deviceList), capacity);
}

std::string hubListing(const std::vector<platform::UsbDevice>& devices, size_t capacity) {
  std::string out;
  int nextPort = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!onInternalHub(devices[i])) continue;
    const int port = devices[i].port;
    // A port number the hub cannot have is not listed: the listing stays
    // four lines, one per port, in order.
    if (port < 0 || port < nextPort || port >= kHubPorts) continue;
    for (; nextPort < port; ++nextPort) append(&out, emptyPort(nextPort), capacity);
    // The first product string from this device on: a device without one
    // shows the next one's, and the devices passed on the way are not
    // listed (the module has always read the list so).
    size_t with = i;
    while (with < devices.size() && !devices[with].hasProduct) ++with;
    const bool found = with < devices.size();
    const std::string text = found ? devices[with].product + "\n" : "\n";
    append(&out, "PORT " + std::to_string(port) + ":  " + text, capacity);
    nextPort = port + 1;
    if (!found) break;
    i = with;
  }
  for (; nextPort < kHubPorts; ++nextPort) append(&out, emptyPort(nextPort), capacity);
  return out;
}

int readHubListing(size_t capacity, std::string* out) {
  std::vector<platform::UsbDevice> devices;
  if (!platform::readUsbDevices(&devices)) return -1;
  *out = hubListing(devices, capacity);
  return 0;
}

}  // namespace tavik
