// What the module reports about itself: the firmware versions installed in
// its flash partitions, its Ethernet address and what is plugged into the
// printer's internal USB hub. Internal to config/: ModuleAdmin answers these
// after the administrator check. Takes no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UsbDeviceList.h"

namespace tavik {

// The interface the module's Ethernet port is.
inline constexpr const char* kEthernetInterface = "eth0";
// The hub listing always has a line for each of its four downstream ports.
inline constexpr int kHubPorts = 4;

// The version text installed in a partition ("/dev/mtd3"): its bytes 32 to
// 63 up to the first zero. 0, or -1 when the partition cannot be opened or
// read.
int readFirmwareVersion(const char* device, std::string* out);

// "%02X:%02X:%02X:%02X:%02X:%02X" of the interface's hardware address; six
// zero pairs when the kernel does not answer.
std::string ethernetAddress(const char* interfaceName = kEthernetInterface);

// The hub listing built from the kernel's USB device list: one line
// "PORT %d:  %s" per port 0 to 3 with the product string of the device on
// that port, "PORT %d:  \n" for an empty port, within `capacity` bytes
// (the terminating zero of the module's buffer counted). A device line is
// joined with the first product line after it.
std::string hubListing(std::string_view deviceList, size_t capacity);
std::string hubListing(const std::vector<platform::UsbDevice>& devices, size_t capacity);
// The same from the kernel's list (platform/UsbDeviceList.h); -1 when it
// cannot be read.
int readHubListing(size_t capacity, std::string* out);

}  // namespace tavik
