#include "config/DeviceInfo.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/UniqueFd.h"
#include "config/FirmwareUpgrade.h"
#include "platform/DeviceFile.h"
#include "platform/Paths.h"

namespace tavik {
namespace {

// A device behind the internal hub: bus 1, tier 2, parent device 2.
constexpr std::string_view kHubDevice = "T:  Bus=01 Lev=02 Prnt=02";
constexpr std::string_view kPortField = " Port=";
constexpr std::string_view kProduct = "S:  Product=";
// The kernel's lines are read in pieces of at most this many characters.
constexpr size_t kMaxLine = 255;

// Splits text into lines as fgets() with a 256-byte buffer would: each
// piece keeps its line feed when it has one.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    size_t length = end == std::string_view::npos ? text_.size() - pos_ : end - pos_ + 1;
    length = std::min(length, kMaxLine);
    *line = text_.substr(pos_, length);
    pos_ += length;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The decimal port number after " Port=" right after the hub prefix, or -1.
int portOf(std::string_view line) {
  std::string_view rest = line.substr(kHubDevice.size());
  if (rest.substr(0, kPortField.size()) != kPortField) return -1;
  rest.remove_prefix(kPortField.size());
  int port = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    port = port * 10 + (rest[digits] - '0');
    ++digits;
  }
  return digits == 0 ? -1 : port;
}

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
  std::string out;
  int nextPort = 0;
  LineReader lines(deviceList);
  std::string_view line;
  while (lines.next(&line)) {
    if (line.substr(0, kHubDevice.size()) != kHubDevice) continue;
    int port = portOf(line);
    // A port number the hub cannot have is not listed: the listing stays
    // four lines, one per port, in order.
    if (port < nextPort || port >= kHubPorts) continue;
    for (; nextPort < port; ++nextPort) append(&out, emptyPort(nextPort), capacity);
    std::string_view product;
    bool found = false;
    while (!found && lines.next(&product)) found = product.substr(0, kProduct.size()) == kProduct;
    std::string text = found ? std::string(product.substr(kProduct.size())) : "\n";
    if (text.empty() || text.back() != '\n') text += '\n';
    append(&out, "PORT " + std::to_string(port) + ":  " + text, capacity);
    nextPort = port + 1;
    if (!found) break;
  }
  for (; nextPort < kHubPorts; ++nextPort) append(&out, emptyPort(nextPort), capacity);
  return out;
}

int readHubListing(size_t capacity, std::string* out) {
  std::ifstream in(platform::hostPath(kUsbDeviceList), std::ios::binary);
  if (!in) return -1;
  std::ostringstream text;
  text << in.rdbuf();
  *out = hubListing(text.str(), capacity);
  return 0;
}

}  // namespace tavik
