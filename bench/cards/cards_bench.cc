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
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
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
