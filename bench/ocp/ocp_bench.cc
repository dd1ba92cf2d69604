// What the OCP shell adds to printing: the time from sending "Print" on a
// TCP connection to the shell until its result line arrives, for a busy
// card drawn on the colour, resin and fluorescent panels, against the
// same page's PageMakePrn plus the raw print-data transfer called directly
// in the same run. The virtual printer runs at 1/1000 of real time, so
// the printer's own work is small next to the module's.
//
//   ./build/bench/ocp/ocp_bench [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Logger.h"
#include "config/ConfigStore.h"
#include "ocp/OcpService.h"
#include "ocp/OcpSession.h"
#include "platform/LogFiles.h"
#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"
#include "render/PrintDataTransfer.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "sim/printer/VirtualPrinter.h"
#include "tests/support/TestSupport.h"

using namespace tavik;
using WallClock = std::chrono::steady_clock;

namespace {

// A busy card: a colour gradient of bands, a photo-sized block, text on
// every panel, two barcodes and fluorescent shapes.
std::vector<std::string> busyCard() {
  std::vector<std::string> lines = {"InitPage LANDSCAPE", "SetPage DITHER DIFFUSION"};
  for (int i = 0; i < 32; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "DrawRectangle COLOR %d 0 %d 635 %d %d %d FILLED", i * 32,
                  i * 32 + 31, 255 - i * 8, i * 8, 128 + (i % 4) * 30);
    lines.push_back(line);
  }
  for (int i = 0; i < 12; ++i) {
    char line[160];
    std::snprintf(
        line, sizeof line,
        "DrawText RESIN 20 %d 990 %d 0 0 0 default LEFT 12 \"Line %d of the card holder's data\"",
        20 + i * 50, 60 + i * 50, i);
    lines.push_back(line);
  }
  lines.push_back(
      "DrawBarcode RESIN 600 300 990 620 255 255 255 QRCODE CENTER 10 "
      "https://example.invalid/card/0012345");
  lines.push_back("DrawBarcode COLOR 20 500 560 620 255 255 255 CODE128 LEFT 10 0012345678");
  for (int i = 0; i < 8; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "DrawCircle FLUORESCENT %d 100 %d 500 0 0 0 FILLED", 100 * i,
                  100 * i + 90);
    lines.push_back(line);
  }
  return lines;
}

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Sends a line and reads until the reply ends with `end`.
  std::string exchange(const std::string& line, const std::string& end) {
    std::string l = line + "\r\n";
    if (::write(fd_, l.data(), l.size()) != ssize_t(l.size())) return "";
    return readUntil(end);
  }
  std::string readUntil(const std::string& end) {
    std::string got;
    char buffer[4096];
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(WallClock::time_point t) {
  return std::chrono::duration<double, std::milli>(WallClock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  test::ScopedSysroot root;
  test::writeFile(root.path("/proc/bus/usb/devices"),
                  "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=12  MxCh= 0\n"
                  "P:  Vendor=0016 ProdID=0101 Rev= 1.00\n");
  sim::PrinterConfig pc;
  pc.timeScale = 0.001;
  sim::VirtualPrinter printer(pc);
  if (!printer.start(root.root())) return 1;
  Logger logger(platform::logFiles());
  logger.setThreshold(3);
  ConfigStore config;
  OcpConfig oc = defaultOcpConfig();
  oc.port = 0;
  oc.echo = 0;
  config.writeOcp(oc);
  config.load();
  PrinterPort port;
  OcpService service;
  if (service.start(port, logger, config) != 0) {
    std::fprintf(stderr, "the OCP service did not start\n");
    return 1;
  }
  const std::vector<std::string> card = busyCard();
  const std::string prompt = "TAVIK TC-D200> ";

  // 1. Through the shell, over TCP.
  std::vector<double> shell;
  {
    Client c(service.listenPort());
    if (!c.ok()) return 1;
    c.readUntil("OCP> ");
    c.exchange("OpenDevice", prompt);
    for (int r = 0; r < runs; ++r) {
      for (const std::string& line : card) {
        std::string reply = c.exchange(line, prompt);
        if (reply.rfind("00000000", 0) != 0) {
          std::fprintf(stderr, "%s: %s", line.c_str(), reply.c_str());
          return 1;
        }
      }
      auto t = WallClock::now();
      std::string reply = c.exchange("Print", prompt);
      shell.push_back(msSince(t));
      if (reply.rfind("00000000", 0) != 0) {
        std::fprintf(stderr, "Print: %s", reply.c_str());
        return 1;
      }
    }
    c.exchange("CloseDevice", "OCP> ");
  }

  // 2. The same page made and sent directly.
  std::vector<double> direct;
  for (int r = 0; r < runs; ++r) {
    OcpSession composer;  // builds the page from the same lines
    composer.connect(port, logger, config, "127.0.0.1");
    std::string lines;
    for (const std::string& line : card) lines += line + "\r\n";
    composer.receive(reinterpret_cast<const uint8_t*>("OpenDevice\r\n"), 12);
    composer.receive(reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
    PrinterApi api(port);
    PrintDataTransfer<PrinterApi> transfer(api);
    auto t = WallClock::now();
    if (PageMakePrn(composer.page()) != 1 || PageSendPrn(composer.page(), transfer, 1) != 0) {
      std::fprintf(stderr, "direct print failed\n");
      return 1;
    }
    direct.push_back(msSince(t));
    PageRelease(composer.page());
  }

  auto side = printer.model().lastPrinted();
  double s = median(shell), d = median(direct);
  std::printf("OCP Print of a busy card (%zu panels), median of %d runs\n",
              side && side->image ? side->image->panels.size() : size_t(0), runs);
  std::printf("  Print command to result line   %8.1f ms\n", s);
  std::printf("  PageMakePrn + transfer alone   %8.1f ms\n", d);
  std::printf("  shell overhead                 %8.1f ms (%+.1f %%)\n", s - d, 100.0 * (s - d) / d);
  service.stop();
  return 0;
}
