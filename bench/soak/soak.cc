// Soak run: N clients for M minutes against TavikServer with the virtual
// printer at a fast time scale. Each client picks, round after round, one
// of: a status poll (SDK port), a card job (open, card in, card out,
// close), a print job over the SDK port (open, print, close), a spool print
// (one image per connection on the spool port), an administrator read over
// TLS on the admin port, a discovery query, an OCP session. Each client holds at most one
// connection to a service at a time (a service takes 32). The firmware's resident memory
// is sampled every 10 s.
//
//   soak [--clients N] [--minutes M] [--seconds S] [--warmup S]
//
// Prints requests done and failed per kind, cards sent and cards the
// virtual printer printed (goal: equal), resident memory at start, after
// warm-up and at the end (goal: end within 1 MiB of the warm-up level), and
// open descriptors at start and at the end (goal: equal). Exits 1 when a
// goal is missed. Runs as root (network namespace).
//
// Hook: OCP sessions join the mix as another kind when the shell lands.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/TvnpCommands.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/client/Discovery.h"
#include "tools/client/TvnpClient.h"

using namespace tavik;
using client::Reply;
using client::TvnpConnection;
using WallClock = std::chrono::steady_clock;

namespace {

enum Kind { kStatus, kCardJob, kSdkPrint, kSpoolPrint, kAdminRead, kDiscovery, kOcp, kKinds };
const char* const kKindNames[kKinds] = {"status poll", "card job",  "sdk print",  "spool print",
                                        "admin read",  "discovery", "ocp session"};
// How often each kind is picked, out of 100.
// SOAK_WEIGHTS="32,12,8,8,16,16,8" changes them (out of their sum).
int kWeights[kKinds] = {32, 12, 8, 8, 16, 16, 8};
int weightSum = 100;

struct Counts {
  std::mutex mutex;
  std::vector<std::string> firstFailures;  // a few, to say why
  void note(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    if (firstFailures.size() < 12) firstFailures.push_back(why);
  }
  std::atomic<long> done[kKinds] = {};
  std::atomic<long> failed[kKinds] = {};
  // Jobs that gave up because other clients held the printer all along.
  std::atomic<long> gaveUp[kKinds] = {};
  std::atomic<long> cardsSent{0};
};

long statusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

long rssKb(pid_t pid) { return statusField(pid, "VmRSS:"); }

int openFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

class Client {
 public:
  Client(const test::FirmwareProcess& fw, const std::string& printerId,
         const std::vector<uint8_t>& image, Counts& counts, unsigned seed)
      : fw_(fw), printerId_(printerId), image_(image), counts_(counts), rng_(seed) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      int pick = int(rng_() % unsigned(weightSum));
      int kind = 0;
      while (pick >= kWeights[kind]) pick -= kWeights[kind++];
      why_.clear();
      busy_ = false;
      const bool ok = once(Kind(kind));
      if (busy_) {
        counts_.gaveUp[kind].fetch_add(1);
        continue;
      }
      (ok ? counts_.done[kind] : counts_.failed[kind]).fetch_add(1);
      if (!ok) {
        counts_.note(std::string(kKindNames[kind]) + ": " + why_);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no tight loop on failure
      }
    }
  }

 private:
  bool once(Kind kind) {
    switch (kind) {
      case kStatus: return statusPoll();
      case kCardJob: return cardJob(false);
      case kSdkPrint: return cardJob(true);
      case kSpoolPrint: return spoolPrint();
      case kAdminRead: return adminRead();
      case kDiscovery: return discovery();
      case kOcp: return ocpSession();
      default: return false;
    }
  }

  // A reply says what happened; the busy flag (another client holds the
  // printer) is an answer too.
  bool answered(const Reply& r, const char* what) {
    if (r.ok() || (r.header.flags & tvnp::kFlagBusy) != 0) return true;
    char text[96];
    std::snprintf(text, sizeof text, "%s flags 0x%04X result 0x%08X", what, r.header.flags,
                  r.result());
    why_ = text;
    return false;
  }
  bool failed(const TvnpConnection& c, const char* what) {
    why_ = std::string(what) + ": " + c.error();
    return false;
  }

  bool statusPoll() {
    if (!sdk_.isOpen() && sdk_.connect(fw_.address(), 11110, false) != 0)
      return failed(sdk_, "connect");
    Reply r;
    if (sdk_.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r) != 0) {
      failed(sdk_, "status");
      sdk_.close();
      return false;
    }
    return answered(r, "status");
  }

  // Open (waiting while another client holds the printer), card in and out
  // or a print, close.
  bool cardJob(bool print) {
    // A service takes 32 connections at a time: a client holds one SDK
    // connection at most.
    sdk_.close();
    TvnpConnection c;
    if (c.connect(fw_.address(), 11110, false) != 0) return failed(c, "connect");
    c.setReceiveTimeout(60000);
    Reply r;
    uint32_t h = 0;
    const auto until = WallClock::now() + std::chrono::seconds(120);
    for (;;) {
      if (c.request(tvcid::kOpenDevice, {encodeWireText(printerId_)}, &r) != 0)
        return failed(c, "open");
      if (r.ok() && r.u32(1, &h)) break;
      if ((r.header.flags & tvnp::kFlagBusy) == 0) return answered(r, "open") && false;
      if (WallClock::now() > until) {
        busy_ = true;
        return false;
      }
      // About as often as a PC tool asks again; the spool port's own wait
      // for the printer polls every 100 ms and gets its turns too.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng_() % 300));
    }
    const auto H = tvnp::encodeU32(h);
    bool ok = true;
    if (print) {
      ok = c.request(tvcid::kPrint, {H, image_}, &r) == 0 ? answered(r, "print") && r.ok()
                                                             : failed(c, "print");
      if (ok) counts_.cardsSent.fetch_add(1);
    } else {
      ok = c.request(tvcid::kCardIn, {H}, &r) == 0 ? answered(r, "card in") && r.ok()
                                                   : failed(c, "card in");
      if (ok)
        ok = c.request(tvcid::kCardOut, {H}, &r) == 0 ? answered(r, "card out") && r.ok()
                                                      : failed(c, "card out");
    }
    if (c.request(tvcid::kCloseDevice, {H}, &r) != 0) return failed(c, "close");
    return answered(r, "close") && ok;
  }

  // One image per connection and no reply: the card counts as sent once
  // every byte is out; the job is done when the module closes, which it
  // does after printing or after its own 600 s wait for the printer.
  bool spoolPrint() {
    TvnpConnection c;
    if (c.connect(fw_.address(), 9100, false) != 0) return failed(c, "connect");
    if (c.sendAll(image_) != 0) return failed(c, "send");
    c.finishSending();
    counts_.cardsSent.fetch_add(1);
    size_t extra = 0;
    if (!c.waitClosed(660000, &extra)) {
      why_ = "not closed within 660 s";
      return false;
    }
    if (extra != 0) {
      why_ = "the module answered a print stream";
      return false;
    }
    return true;
  }

  bool adminRead() {
    TvnpConnection c;
    Reply r;
    if (c.connect(fw_.address(), 11111, true) != 0) return failed(c, "connect");
    if (c.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r) != 0) return failed(c, "status");
    if (!answered(r, "status")) return false;
    if (c.request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &r) != 0) return failed(c, "identify");
    return answered(r, "identify");
  }

  bool discovery() {
    std::vector<client::DiscoveryAnswer> answers;
    return client::discover(fw_.address(), int(rng_() % 3), 2000, &answers, nullptr, "soak", 1) == 1;
  }

  // An OCP session without login: the one command that needs no printer
  // (the others wait for the card jobs' printer), twice, and quit.
  bool ocpSession() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(defaultOcpConfig().port));
    ::inet_aton(fw_.address().c_str(), &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok) why_ = "ocp connect";
    const auto untilPrompt = [&](std::string* got) {
      got->clear();
      const auto deadline = WallClock::now() + std::chrono::seconds(30);
      while (got->size() < 2 || got->compare(got->size() - 2, 2, "> ") != 0) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - WallClock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
        char buffer[2048];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        got->append(buffer, size_t(n));
      }
      return true;
    };
    std::string got;
    for (const char* line : {"", "IsOpenDevice\r\n", "isopendevice\r\n"}) {
      if (!ok) break;
      const size_t len = std::strlen(line);
      ok = (len == 0 || ::write(fd, line, len) == ssize_t(len)) && untilPrompt(&got);
      if (len > 0 && ok && got.find("00000000") == std::string::npos) ok = false;
      if (!ok) why_ = std::string("ocp ") + (len ? line : "greeting") + ": " + got;
    }
    if (ok && ::write(fd, "quit\r\n", 6) != 6) ok = false;
    ::close(fd);
    return ok;
  }

  const test::FirmwareProcess& fw_;
  const std::string printerId_;
  const std::vector<uint8_t>& image_;
  Counts& counts_;
  std::mt19937 rng_;
  TvnpConnection sdk_;
  std::string why_;
  bool busy_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  int clients = 32;
  long seconds = 600;
  long warmup = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--clients") clients = std::atoi(argv[i + 1]);
    else if (opt == "--minutes") seconds = 60L * std::atol(argv[i + 1]);
    else if (opt == "--seconds") seconds = std::atol(argv[i + 1]);
    else if (opt == "--warmup") warmup = std::atol(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: soak [--clients N] [--minutes M] [--seconds S] [--warmup S]\n");
      return 2;
    }
  }
  if (const char* w = ::getenv("SOAK_WEIGHTS")) {
    weightSum = 0;
    for (int k = 0; k < kKinds; ++k) {
      kWeights[k] = std::max(0, std::atoi(w));
      weightSum += kWeights[k];
      w = std::strchr(w, ',');
      if (w == nullptr) break;
      ++w;
    }
    if (weightSum <= 0) return 2;
  }
  if (warmup < 0) warmup = std::min(60L, seconds / 5);
  if (::getenv("TAVIK_BUILD_DIR") == nullptr) {
    // The firmware and simulators beside this program's build tree.
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    dir = dir.substr(0, dir.rfind("/bench/"));
    ::setenv("TAVIK_BUILD_DIR", dir.c_str(), 1);
  }
  ServiceConfig s = test::FirmwareProcess::defaultService();
  s.sdk_ssl = 0;
  test::FirmwareOptions o = test::withService(s);
  // A card holds its page for at least 720 ms: a print over the SDK port
  // finds it when it first looks, 200 ms after sending, even under load
  // (a quicker printer prints the card before that and the print times out).
  o.printerTimeScale = 0.2;
  OcpConfig shell = defaultOcpConfig();
  shell.enabled = 1;
  shell.echo = 0;
  shell.login = 0;
  o.ocp = shell;
  test::FirmwareProcess fw(o);
  std::string error;
  if (!fw.start(&error)) {
    std::fprintf(stderr, "soak: the firmware did not start: %s\n", error.c_str());
    return 1;
  }
  fw.printer("hopper 1000000");
  fw.printer("set ribbonRemaining=1000000");
  std::string printerId;
  {
    TvnpConnection c;
    Reply r;
    if (c.connect(fw.address(), 11110, false) != 0 ||
        c.request(tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &r) != 0 || r.args.size() < 2) {
      std::fprintf(stderr, "soak: no printer identification\n");
      return 1;
    }
    printerId = std::string(r.args[1].begin(), r.args[1].end()).c_str();
  }
  const pid_t pid = fw.serverPid();
  // The identification connection above closes on the module's side a
  // moment later: count descriptors once that has happened.
  int settled = openFds(pid);
  test::waitFor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int now = openFds(pid);
    const bool same = now == settled;
    settled = now;
    return same;
  }, std::chrono::seconds(5));
  const long rssStart = rssKb(pid);
  const int fdsStart = openFds(pid);
  const int printedStart = fw.cardsPrinted();
  std::printf("soak: %d clients for %ld s (warm-up %ld s), TavikServer pid %d\n", clients, seconds,
              warmup, int(pid));
  std::printf("soak: start: RSS %ld KiB, %d open descriptors\n", rssStart, fdsStart);
  std::fflush(stdout);

  const std::vector<uint8_t> image = test::makeTestPrintImage(320, 200);
  Counts counts;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client c(fw, printerId, image, counts, 1000u + unsigned(i));
      c.run(stop);
    });
  }
  const auto t0 = WallClock::now();
  long rssWarm = -1, rssMax = 0;
  for (long t = 10;; t += 10) {
    while (WallClock::now() < t0 + std::chrono::seconds(std::min(t, seconds))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const long rss = rssKb(pid);
    rssMax = std::max(rssMax, rss);
    long done = 0, failed = 0;
    for (int k = 0; k < kKinds; ++k) {
      done += counts.done[k].load();
      failed += counts.failed[k].load();
    }
    std::printf("soak: %4ld s: RSS %ld KiB, %d descriptors, %ld requests done, %ld failed\n",
                std::min(t, seconds), rss, openFds(pid), done, failed);
    std::fflush(stdout);
    if (rssWarm < 0 && t >= warmup) rssWarm = rss;
    if (t >= seconds) break;
  }
  stop = true;
  for (auto& t : threads) t.join();
  // The printer finishes what it was given; the module closes what the
  // clients closed.
  test::waitFor([&] { return fw.cardsPrinted() - printedStart >= counts.cardsSent.load(); },
                std::chrono::seconds(60));
  test::waitFor([&] { return openFds(pid) <= fdsStart; }, std::chrono::seconds(15));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssEnd = rssKb(pid);
  const int fdsEnd = openFds(pid);
  const int printed = fw.cardsPrinted() - printedStart;

  long done = 0, failed = 0;
  for (int k = 0; k < kKinds; ++k) {
    std::printf("soak: %-12s %8ld done %6ld failed %6ld gave up (printer held by others)\n",
                kKindNames[k], counts.done[k].load(), counts.failed[k].load(),
                counts.gaveUp[k].load());
    done += counts.done[k].load();
    failed += counts.failed[k].load();
  }
  for (const std::string& why : counts.firstFailures) std::printf("soak: failure: %s\n", why.c_str());
  std::printf("soak: requests: %ld done, %ld failed\n", done, failed);
  std::printf("soak: cards sent %ld, cards printed %d\n", counts.cardsSent.load(), printed);
  std::printf("soak: RSS start %ld KiB, after warm-up %ld KiB, end %ld KiB (peak %ld KiB)\n",
              rssStart, rssWarm, rssEnd, rssMax);
  std::printf("soak: open descriptors start %d, end %d\n", fdsStart, fdsEnd);
  // The module's own account of the run, for a look at what failed.
  test::writeFile("/tmp/soak-firmware.log",
                  fw.log() + test::readFile(fw.path("/var/log/tavik.log.1")) +
                      test::readFile(fw.path("/var/log/tavik.log.0")));
  std::printf("soak: the module's console and log: /tmp/soak-firmware.log\n");
  const bool cardsOk = printed == counts.cardsSent.load();
  const bool rssOk = rssEnd <= rssWarm + 1024;
  const bool fdsOk = fdsEnd == fdsStart;
  const bool alive = fw.serverAlive();
  std::printf("soak: cards %s, memory %s, descriptors %s, firmware %s\n", cardsOk ? "equal" : "DIFFER",
              rssOk ? "within 1 MiB" : "GREW", fdsOk ? "equal" : "DIFFER",
              alive ? "alive" : "DEAD");
  return cardsOk && rssOk && fdsOk && alive ? 0 : 1;
}
