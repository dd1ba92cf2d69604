// The USB gadget bridge under load, in-process against the gadget simulator
// and the virtual printer:
//   - print throughput: one print image from the PC side through the bridge
//     into the printer, against the same image on the spool port in the
//     same run (both timed until the printer has printed it);
//   - the bridge's CPU time per MiB moved (its four "usb-" threads only);
//   - vendor request round trips (status polls) as the PC sees them: the
//     request thread looks every 2 ms, so p99 should stay near that.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigStore.h"
#include "net/NetSpoolService.h"
#include "printer/PrinterPort.h"
#include "base/Logger.h"
#include "platform/LogFiles.h"
#include "sim/gadget/GadgetSimulator.h"
#include "sim/printer/VirtualPrinter.h"
#include "sim/sysroot/Sysroot.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/TvnpClient.h"
#include "usb/USBDevice.h"

namespace tavik {
namespace {

using WallClock = std::chrono::steady_clock;

// CPU seconds of this process's threads whose name starts with `prefix`
// (the scheduler's nanosecond run time of each thread).
double threadCpu(const std::string& prefix) {
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    unsigned long long ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    total += double(ns) / 1e9;
  }
  ::closedir(dir);
  return total;
}

struct Rig {
  test::ScopedSysroot root;
  std::unique_ptr<sim::VirtualPrinter> printer;
  sim::GadgetSimulator gadget;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<ConfigStore> config;
  std::unique_ptr<PrinterPort> port;
  USBDevice usb;
  NetSpoolService spool;
  int spoolPort = 0;

  bool start() {
    std::string error;
    if (sim::makeSysroot(root.root(), &error) != 0) return false;
    sim::PrinterConfig pc;
    pc.timeScale = 0.001;
    printer = std::make_unique<sim::VirtualPrinter>(pc);
    if (!printer->start(root.root()) || !gadget.start(root.root())) return false;
    logger = std::make_unique<Logger>(platform::logFiles());
    config = std::make_unique<ConfigStore>();
    ServiceConfig s = defaultServiceConfig();
    s.spool_port = spoolPort = 33000 + int(getpid() % 1000);
    config->writeService(s);
    config->load();
    logger->setThreshold(config->service().log_level);
    port = std::make_unique<PrinterPort>();
    if (usb.start(*port, *logger, *config) != 0) return false;
    if (spool.start(*port, *logger, *config) != 0) return false;
    return test::waitFor([&] { return gadget.openFiles() > 0; });
  }
  ~Rig() {
    spool.stop();
    usb.stop();
  }
  size_t printed() { return printer->model().printedSides().size(); }
};

double usbPrint(Rig& rig, const std::vector<uint8_t>& image, size_t cards, double* cpuPerMiB) {
  size_t before = rig.printed();
  double cpu0 = threadCpu("usb-");
  auto t0 = WallClock::now();
  if (rig.gadget.sendBulk(image.data(), image.size(), 120000) != long(image.size())) return 0;
  if (!test::waitFor([&] { return rig.printed() >= before + cards; }, std::chrono::seconds(120)))
    return 0;
  double s = std::chrono::duration<double>(WallClock::now() - t0).count();
  *cpuPerMiB = (threadCpu("usb-") - cpu0) / (double(image.size()) / (1 << 20));
  // The USB spool session keeps the printer until the PC has been quiet.
  test::waitFor([&] { return rig.port->owner() == 0; }, std::chrono::seconds(15));
  return double(image.size()) / s / 1e6;
}

double spoolPrint(Rig& rig, const std::vector<uint8_t>& image, size_t cards) {
  size_t before = rig.printed();
  client::TvnpConnection c;
  if (c.connect("127.0.0.1", uint16_t(rig.spoolPort), false) < 0) return 0;
  auto t0 = WallClock::now();
  if (c.sendAll(image) < 0) return 0;
  c.finishSending();
  if (!test::waitFor([&] { return rig.printed() >= before + cards; }, std::chrono::seconds(120)))
    return 0;
  double s = std::chrono::duration<double>(WallClock::now() - t0).count();
  c.waitClosed(10000);
  return double(image.size()) / s / 1e6;
}

void roundTrips(Rig& rig, int count) {
  std::vector<double> us;
  us.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    sim::GadgetSimulator::Transfer t;
    auto t0 = WallClock::now();
    auto r = rig.gadget.controlTransfer(0xC0, 0x00, 0, {}, 64, 5000, &t);
    double d = std::chrono::duration<double, std::micro>(WallClock::now() - t0).count();
    if (r != sim::GadgetSimulator::TransferResult::kDone || t.status != 4) {
      std::printf("  request %d failed\n", i);
      return;
    }
    us.push_back(d);
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, size_t(p * double(us.size())))]; };
  std::printf("vendor status poll round trips (%d): p50 %.0f us, p99 %.0f us, max %.0f us\n",
              count, pct(0.50), pct(0.99), us.back());
}

}  // namespace
}  // namespace tavik

int main() {
  using namespace tavik;
  Rig rig;
  if (!rig.start()) {
    std::printf("set-up failed\n");
    return 1;
  }
  // Four cards of 1016 x 648 dots (a card at 300 dpi) in one stream.
  const int kCards = 4;
  std::vector<uint8_t> card = test::makeTestPrintImage(1016, 648), image;
  for (int i = 0; i < kCards; ++i) image.insert(image.end(), card.begin(), card.end());
  std::printf("%d print images, %zu bytes, virtual printer at 1/1000 of its time\n", kCards,
              image.size());
  for (int run = 0; run < 3; ++run) {
    double cpu = 0;
    double usb = usbPrint(rig, image, kCards, &cpu);
    double net = spoolPrint(rig, image, kCards);
    std::printf("  run %d: USB bridge %.2f MB/s (%.3f CPU s per MiB in usb- threads), "
                "spool port %.2f MB/s, ratio %.2f\n",
                run + 1, usb, cpu, net, net > 0 ? usb / net : 0.0);
  }
  roundTrips(rig, 2000);
  return 0;
}
