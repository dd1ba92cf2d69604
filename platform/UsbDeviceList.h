// The kernel's USB device list (/proc/bus/usb/devices) as devices. Public
// face of platform/ for the printer port (the printer's identity), the card
// link (which reader sits on which port) and the module information (the
// internal hub's ports). Each of them keeps its own selection rules.
//
// The list is read as the module always read it: in pieces of at most
// kMaxUsbListLine characters, as fgets() with a 256-byte buffer gives them, so a
// longer line is read as several. A "T:" piece starts a device; a "P:" piece
// gives its identity (a second one starts another device); "S:" pieces give
// its strings. Every field is read inside its own piece. Pure functions, no
// lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform {

inline constexpr const char* kUsbDeviceList = "/proc/bus/usb/devices";
inline constexpr size_t kMaxUsbListLine = 255;

struct UsbDevice {
  // From the "T:" line (-1 when the device has none or lacks the field).
  int bus = -1;
  int level = -1;
  int parent = -1;
  int port = -1;
  int number = -1;  // "Dev#="
  // From the "P:" line, as written ("0016", "2A0F", "1.05"); empty when
  // missing.
  bool hasIdentity = false;
  std::string vendor;
  std::string productId;
  std::string revision;
  size_t linesAfterIdentity = 0;  // pieces of the list after the "P:" line
  // From the "S:" lines: the text after "Key=" to the end of its piece,
  // without the line feed.
  std::string manufacturer;
  std::string product;
  std::string serial;
  bool hasProduct = false;  // a "Product=" line, even an empty one
};

std::vector<UsbDevice> parseUsbDevices(std::string_view list);
// The module's list (under TAVIK_ROOT off the module). False when it cannot
// be read.
bool readUsbDevices(std::vector<UsbDevice>* out);

}  // namespace tavik::platform
