// Card production: how long a preview takes, and how fast a run prints.
//
//   cards_bench [cards]        (root: the modules run in network namespaces)
//
// Preview: the example badge for one row, from the request to the PNG
// bytes (fill, checks, page, print image, the virtual printer's picture,
// PNG), median of 20, beside the print image alone (PageMakePrn of the same
// card) measured in the same run. Goal: under 500 ms.
//
// Run rate: a list of N cards (default 12) printed with one and with two
// modules (virtual printers at 1/100 of real time), in cards per minute,
// beside a baseline in the same run: the same module fed print images made
// beforehand, back to back, by one ModulePrinter (what the module can do
// when the PC never makes it wait). Goals: one module at least 0.9 of its
// baseline (the PC makes the next card while one prints), two modules at
// least 1.6 times one.
//
//   cards_bench memory [rows]
//
// Memory: tavik-fleet as a person runs it (its own process, on loopback)
// given a list of N rows (default 100,000, the most a list may have) whose
// photos are 1,000 files in a folder under its photo root: its resident
// memory at the start, after the list came, after the photo folder and 20
// previews of rows across the list, its peak, and after the list was put
// away (eight more small lists uploaded), beside its memory when warm (a
// small list previewed first: the workers, the renderer and the fonts).
// Then a 6 MB list of 3 million rows, which it refuses, and its memory
// after that. Goal: a peak below 100 MiB over warm, and back within 10 MiB
// of warm once the list is put away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/cards/CardProduction.h"
#include "tools/cards/ModulePrinter.h"

namespace {

namespace fs = std::filesystem;
using namespace tavik::cards;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// This thread's CPU time in milliseconds: holds on a machine other work
// keeps busy, where wall-clock times grow.
double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Fixture {
  fs::path dir;
  CardDesign design;
  CardList list;
  std::unique_ptr<PhotoSource> photos;
  std::unique_ptr<CardProduction> production;
};

bool setUp(Fixture* f, int rows) {
  f->dir = fs::temp_directory_path() / ("cards-bench-" + std::to_string(getpid()));
  fs::remove_all(f->dir);
  fs::create_directories(f->dir / "photos");
  // The module keys the runs meet over TLS are kept here, not among the
  // user's known modules: the bench's modules get new keys each time.
  setenv("XDG_CONFIG_HOME", (f->dir / "pc-config").c_str(), 1);
  std::string error;
  if (!CardProduction::loadDesign(tavik::test::sourceDir() + "/tools/cards/examples/badge.json",
                                  &f->design, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  std::string csv = "name,number,photo\n";
  for (int i = 0; i < rows; ++i) {
    cv::Mat photo(400, 300, CV_8UC3);
    cv::randu(photo, 0, 255);
    cv::GaussianBlur(photo, photo, cv::Size(9, 9), 3);
    cv::imwrite((f->dir / "photos" / ("p" + std::to_string(i) + ".jpg")).string(), photo);
    csv += "Person Number " + std::to_string(i + 1) + "," + std::to_string(1000 + i) + ",p" +
           std::to_string(i) + ".jpg\n";
  }
  if (!parseCsv(csv, &f->list, &error)) return false;
  f->photos = openPhotoFolder((f->dir / "photos").string(), false);
  f->production = CardProduction::open({(f->dir / "data").string(), {}}, &error);
  if (!f->production) std::fprintf(stderr, "%s\n", error.c_str());
  return f->production != nullptr;
}

void previewTimes(Fixture& f) {
  std::vector<double> preview, previewCpu, prn, prnCpu;
  for (int i = 0; i < 20; ++i) {
    PreviewRequest q{&f.design, &f.list, f.photos.get(), i % static_cast<int>(f.list.rows.size())};
    const auto t0 = Clock::now();
    const double c0 = cpuMs();
    PreviewResult r = f.production->preview(q);
    previewCpu.push_back(cpuMs() - c0);
    preview.push_back(ms(Clock::now() - t0));
    if (!r.ok) {
      std::printf("preview failed\n");
      return;
    }
    std::vector<std::vector<uint8_t>> sides;
    std::vector<Problem> problems;
    const auto t1 = Clock::now();
    const double c1 = cpuMs();
    f.production->printImages(f.design, &f.list, f.photos.get(), q.row, 0, &sides, &problems);
    prnCpu.push_back(cpuMs() - c1);
    prn.push_back(ms(Clock::now() - t1));
  }
  std::printf("preview of the badge (median of 20): %.0f ms wall, %.0f ms CPU (goal < 500 ms)\n",
              median(preview), median(previewCpu));
  std::printf("  print image alone: %.0f ms wall, %.0f ms CPU; preview / print image CPU %.2f\n",
              median(prn), median(prnCpu), median(previewCpu) / median(prnCpu));
}

tavik::cards::ModuleAddress moduleOf(const tavik::test::FirmwareProcess& fw) {
  ModuleAddress m;
  m.host = fw.address();
  m.port = 11110;
  m.tls = true;
  return m;
}

// Cards per minute of a run of the whole list on these modules.
double runRate(Fixture& f, const std::vector<tavik::test::FirmwareProcess*>& modules) {
  std::vector<ModuleAddress> addresses;
  for (auto* fw : modules) addresses.push_back(moduleOf(*fw));
  RunCreated created = f.production->createRun({"bench", f.design, &f.list, f.photos.get(), addresses});
  std::string error;
  if (!created.ok) {
    std::printf("run not made: %s\n", created.error.c_str());
    return 0;
  }
  const auto t0 = Clock::now();
  f.production->startRun(created.id, {}, &error);
  while (f.production->status(created.id).state == "running") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = ms(Clock::now() - t0) / 1000;
  const int done = f.production->status(created.id).counts["done"];
  return done * 60 / seconds;
}

// Cards per minute of print images made beforehand, sent back to back.
double baselineRate(Fixture& f, tavik::test::FirmwareProcess& fw) {
  std::vector<std::vector<std::vector<uint8_t>>> cards;
  for (size_t i = 0; i < f.list.rows.size(); ++i) {
    std::vector<std::vector<uint8_t>> sides;
    std::vector<Problem> problems;
    f.production->printImages(f.design, &f.list, f.photos.get(), static_cast<int>(i), 0, &sides, &problems);
    cards.push_back(std::move(sides));
  }
  ModulePrinter printer(moduleOf(fw));
  const auto t0 = Clock::now();
  int done = 0;
  for (const auto& sides : cards) {
    uint32_t ribbon = 0;
    if (printer.prepare(&ribbon).outcome != CardOutcome::kPrinted) break;
    done += printer.print(sides).outcome == CardOutcome::kPrinted;
  }
  return done * 60 / (ms(Clock::now() - t0) / 1000);
}

// ---- memory of the dashboard

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), -1 when unread.
long statusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// tavik-fleet on loopback, one browser session's cookie and token.
class Dashboard {
 public:
  bool start(const fs::path& dir) {
    int out[2];
    if (::pipe(out) != 0) return false;
    std::vector<std::string> words = tavik::test::programCommand("tools/fleet/tavik-fleet");
    words.insert(words.end(), {"--listen", "127.0.0.1:0", "--discover-every", "0", "--cards",
                               (dir / "cards").string(), "--photos-root", (dir / "root").string()});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
    std::string said;
    char c;
    const std::string mark = "dashboard is at http://127.0.0.1:";
    while (said.find(mark) == std::string::npos && ::read(output_, &c, 1) == 1) said += c;
    while (!said.empty() && said.back() != '\n' && ::read(output_, &c, 1) == 1) said += c;
    if (said.find(mark) == std::string::npos) return false;
    port_ = std::atoi(said.c_str() + said.find(mark) + mark.size());
    const std::string session = request("GET", "/api/session", "", nullptr);
    const size_t cookie = session.find("tavik_fleet=");
    if (port_ <= 0 || cookie == std::string::npos) return false;
    cookie_ = session.substr(cookie, session.find(';', cookie) - cookie);
    const auto json = nlohmann::json::parse(session.substr(session.find("\r\n\r\n") + 4), nullptr, false);
    csrf_ = json.is_object() ? json.value("csrf", "") : "";
    return !csrf_.empty();
  }
  ~Dashboard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  pid_t pid() const { return pid_; }

  // The whole answer (head and body); its status in *status.
  std::string request(const std::string& method, const std::string& path, const std::string& body,
                      int* status) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string all;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(port_) + "\r\nConnection: close\r\nCookie: " + cookie_ +
                               "\r\nX-CSRF-Token: " + csrf_ + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
      for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (status) *status = all.size() > 9 ? std::atoi(all.c_str() + 9) : 0;
    return all;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
  std::string cookie_, csrf_;
};

int memoryBench(int rows) {
  const fs::path dir = fs::temp_directory_path() / ("cards-memory-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "root" / "photos");
  constexpr int kPhotos = 1000;
  for (int i = 0; i < kPhotos; ++i) {
    cv::Mat photo(160, 120, CV_8UC3, cv::Scalar(i % 256, (7 * i) % 256, (13 * i) % 256));
    cv::imwrite((dir / "root" / "photos" / ("p" + std::to_string(i) + ".jpg")).string(), photo);
  }
  std::string csv = "name,number,photo\n";
  for (int i = 0; i < rows; ++i) {
    csv += "Person Number " + std::to_string(i + 1) + "," + std::to_string(100000 + i) + ",p" +
           std::to_string(i % kPhotos) + ".jpg\n";
  }
  const std::string design = tavik::test::readFile(tavik::test::sourceDir() + "/tools/cards/examples/badge.json");
  Dashboard d;
  if (!d.start(dir)) {
    std::fprintf(stderr, "tavik-fleet did not start\n");
    return 1;
  }
  auto mib = [&](const char* field) { return statusKib(d.pid(), field) / 1024.0; };
  int status = 0;
  // 20 previews of rows across a list, with the photo folder.
  auto previews = [&](const std::string& id, int listRows) {
    d.request("POST", "/api/cards/lists/" + id + "/folder", R"({"folder":"photos"})", &status);
    if (status != 200) std::fprintf(stderr, "the photo folder was refused\n");
    for (int i = 0; i < 20; ++i) {
      const std::string body = R"({"list":")" + id + R"(","row":)" +
                               std::to_string(1 + i * listRows / 20) + R"(,"design":)" + design + "}";
      d.request("POST", "/api/cards/preview", body, &status);
      if (status != 200) std::fprintf(stderr, "preview %d: %d\n", i, status);
    }
  };
  const double atStart = mib("VmRSS");
  // Warm: a small list previewed, so that the workers, the renderer and the
  // fonts are what any use of the dashboard leaves.
  std::string small = "name,number,photo\n";
  for (int i = 0; i < 20; ++i) small += "P " + std::to_string(i) + ",1,p" + std::to_string(i) + ".jpg\n";
  std::string answer = d.request("POST", "/api/cards/lists", small, &status);
  auto warmList = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  previews(warmList.is_object() ? warmList.value("id", "") : "", 20);
  const double warm = mib("VmRSS");
  answer = d.request("POST", "/api/cards/lists", csv, &status);
  const auto list = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  if (status != 200 || !list.is_object()) {
    std::fprintf(stderr, "the list was refused: %s\n", answer.c_str());
    return 1;
  }
  const std::string id = list.value("id", "");
  const double withList = mib("VmRSS");
  previews(id, rows);
  const double withPreviews = mib("VmRSS");
  const double peak = mib("VmHWM");
  for (int i = 0; i < 8; ++i) d.request("POST", "/api/cards/lists", "name\nx\n", &status);
  const double putAway = mib("VmRSS");
  std::string huge = "name,number\n";
  while (huge.size() < 6000000 - 2) huge += "a\n";
  d.request("POST", "/api/cards/lists", huge, &status);
  const double afterHuge = mib("VmRSS");
  std::printf("tavik-fleet, a list of %d rows (%.1f MB of CSV) with photos from a folder of %d:\n",
              rows, csv.size() / 1e6, kPhotos);
  std::printf("  resident at the start %.1f MiB, warm (a small list previewed) %.1f MiB\n", atStart, warm);
  std::printf("  with the list %.1f MiB, after 20 previews %.1f MiB\n", withList, withPreviews);
  std::printf("  peak %.1f MiB (%.1f MiB over warm; goal < 100)\n", peak, peak - warm);
  std::printf("  the list put away: %.1f MiB (%.1f MiB over warm; goal < 10)\n", putAway, putAway - warm);
  std::printf("  a 6 MB list of %zu rows (refused, HTTP %d): %.1f MiB after, peak %.1f MiB\n",
              (huge.size() - 12) / 2, status, afterHuge, mib("VmHWM"));
  fs::remove_all(dir);
  return peak - warm < 100 && putAway - warm < 10 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") {
    return memoryBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000);
  }
  const int cards = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;
  Fixture f;
  if (!setUp(&f, cards)) return 1;
  previewTimes(f);
  if (geteuid() != 0) {
    std::printf("run rates need root (the modules run in network namespaces)\n");
    return 0;
  }
  tavik::test::FirmwareProcess a, b;
  std::string error;
  if (!a.start(&error) || !b.start(&error)) {
    std::fprintf(stderr, "modules: %s\n", error.c_str());
    return 1;
  }
  const double base = baselineRate(f, a);
  const double one = runRate(f, {&a});
  const double two = runRate(f, {&a, &b});
  std::printf("%d cards: baseline (images made beforehand, one module) %.0f cards/min\n", cards, base);
  std::printf("  one module  %.0f cards/min, %.2f of the baseline (goal >= 0.9)\n", one, one / base);
  std::printf("  two modules %.0f cards/min, %.2f times one module (goal >= 1.6)\n", two, two / one);
  fs::remove_all(f.dir);
  return 0;
}
