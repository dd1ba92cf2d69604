/*
 * Turns the USB device list text into UsbDevice records in one pass over pieces, where each piece
 * is a line cut to kMaxUsbListLine characters. Each prefix branch fills the last device in the
 * vector. identityPiece runs in step with devices and holds the piece index of each device's "P:"
 * line. After the pass, that index gives linesAfterIdentity as the number of pieces that follow it
 * in the whole list. readUsbDevices reads the whole file into memory and parses it.
 */
#include "platform/UsbDeviceList.h"

#include <fstream>
#include <sstream>

#include "platform/Paths.h"

namespace tavik::platform {
namespace {

// The next piece of the list: up to and with its line feed, at most
// kMaxUsbListLine characters.
bool nextPiece(std::string_view list, size_t* pos, std::string_view* piece) {
  // Pieces are never empty; the end of the list ends the loop.
  if (*pos >= list.size()) return false;
  const size_t end = list.find('\n', *pos);
  size_t length = end == std::string_view::npos ? list.size() - *pos : end - *pos + 1;
  // A longer line gives a 255-character piece without its line feed. The rest comes as the next
  // piece, which starts mid-line and only matches a prefix branch if its text happens to begin
  // with one.
  length = std::min(length, kMaxUsbListLine);
  *piece = list.substr(*pos, length);
  *pos += length;
  return true;
}

std::string_view withoutLineFeed(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The decimal number after the first `key` (blanks before it allowed), or
// -1 when the key or the digits are missing.
int numberAfter(std::string_view piece, std::string_view key) {
  size_t at = piece.find(key);
  if (at == std::string_view::npos) return -1;
  at += key.size();
  while (at < piece.size() && piece[at] == ' ') ++at;
  // value stays -1 when no digit follows the key. At most 9 digits are read, so the int cannot
  // overflow. "Dev#=  12" gives 12.
  int value = -1;
  for (int digits = 0; at < piece.size() && piece[at] >= '0' && piece[at] <= '9' && digits < 9;
       ++at, ++digits) {
    value = (value < 0 ? 0 : value * 10) + (piece[at] - '0');
  }
  return value;
}

// The word after the first `key` (blanks before it skipped) up to a blank
// or the line's end; empty when the key is missing.
std::string wordAfter(std::string_view piece, std::string_view key) {
  size_t at = piece.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  while (at < piece.size() && piece[at] == ' ') ++at;
  // The word stops at a blank, a line feed or the end of the piece.
  size_t end = at;
  while (end < piece.size() && piece[end] != ' ' && piece[end] != '\n') ++end;
  return std::string(piece.substr(at, end - at));
}

bool starts(std::string_view piece, std::string_view prefix) {
  return piece.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<UsbDevice> parseUsbDevices(std::string_view list) {
  std::vector<UsbDevice> devices;
  std::vector<size_t> identityPiece;  // per device: the index of its "P:" piece
  size_t pos = 0;
  size_t index = 0;
  std::string_view piece;
  // An "S:" piece before any "T:" or "P:" creates a device to hold its string.
  auto current = [&]() -> UsbDevice& {
    if (devices.empty()) {
      devices.emplace_back();
      identityPiece.push_back(0);
    }
    return devices.back();
  };
  for (; nextPiece(list, &pos, &piece); ++index) {
    if (starts(piece, "T:")) {
      UsbDevice d;
      d.bus = numberAfter(piece, "Bus=");
      d.level = numberAfter(piece, "Lev=");
      d.parent = numberAfter(piece, "Prnt=");
      d.port = numberAfter(piece, "Port=");
      d.number = numberAfter(piece, "Dev#=");
      devices.push_back(d);
      identityPiece.push_back(0);
    } else if (starts(piece, "P:")) {
      // A second "P:" for a device that already has an identity starts a new device, so two
      // devices without "T:" lines do not merge.
      if (devices.empty() || devices.back().hasIdentity) {
        devices.emplace_back();
        identityPiece.push_back(0);
      }
      UsbDevice& d = devices.back();
      d.hasIdentity = true;
      d.vendor = wordAfter(piece, "Vendor=");
      d.productId = wordAfter(piece, "ProdID=");
      d.revision = wordAfter(piece, "Rev=");
      identityPiece.back() = index;
    } else if (starts(piece, "S:")) {
      std::string_view rest = piece.substr(2);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      UsbDevice& d = current();
      // Without an '=', npos + 1 wraps to 0 and the value is the whole rest; none of the keys
      // below then match, so the value is unused.
      const std::string_view value = withoutLineFeed(rest.substr(rest.find('=') + 1));
      if (starts(rest, "Manufacturer=")) {
        d.manufacturer = value;
      } else if (starts(rest, "Product=") && !d.hasProduct) {
        d.product = value;
        d.hasProduct = true;
      } else if (starts(rest, "SerialNumber=")) {
        d.serial = value;
      }
    }
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    // index now counts every piece. Example: 10 pieces with "P:" at index 3 give 6.
    if (devices[i].hasIdentity) devices[i].linesAfterIdentity = index - identityPiece[i] - 1;
  }
  return devices;
}

bool readUsbDevices(std::vector<UsbDevice>* out) {
  // Read in binary so line feeds reach the parser unchanged. A file that cannot be opened returns
  // false and leaves out untouched.
  std::ifstream in(hostPath(kUsbDeviceList), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = parseUsbDevices(text.str());
  return true;
}

}  // namespace tavik::platform
