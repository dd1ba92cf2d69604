// The CUPS filter against the renderer's own print path, in the same run:
// one busy CR80 page (photo, colour band, black text and bars) turned into
// a print image by
//   - the filter `rastertotavik` reading it as CUPS raster (what cupsd runs),
//   - the renderer as the OCP Print command uses it (the page already in
//     the panels, PageMakePrn, PageSendPrn), reading the same pixels raw.
// Each runs as a process of its own, so that its CPU time and its peak
// resident memory come from the kernel (wait4); and, to take the programs'
// start-up out, both paths also run page after page inside this process
// (the filter's own code from tools/cups), timed per page. Goal: the
// filter at most 1.20 times the renderer in time and in peak memory.
//
//   cups_bench [ROUNDS]        (default 15; medians are reported)
#include <cups/raster.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "tools/cups/CardRaster.h"

namespace {

using tavik::kCardLongSide;
using tavik::kCardShortSide;

cv::Mat busyPage() {
  cv::Mat page(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(page, cv::Rect(0, 0, kCardLongSide, 110), cv::Scalar(140, 60, 20), cv::FILLED);
  cv::Mat photo(400, 300, CV_8UC3);
  cv::randu(photo, 0, 255);
  cv::GaussianBlur(photo, photo, cv::Size(9, 9), 3);
  photo.copyTo(page(cv::Rect(40, 150, 300, 400)));
  cv::putText(page, "Jane Q. Example", cv::Point(360, 220), cv::FONT_HERSHEY_SIMPLEX, 1.6,
              cv::Scalar(0, 0, 0), 4);
  cv::putText(page, "Member since 2024 - ID 0042", cv::Point(360, 300), cv::FONT_HERSHEY_SIMPLEX,
              1.0, cv::Scalar(0, 0, 0), 2);
  for (int i = 0; i < 40; ++i)
    cv::rectangle(page, cv::Rect(360 + 14 * i, 420, 4 + 3 * (i % 3), 150), cv::Scalar(0, 0, 0),
                  cv::FILLED);
  return page;
}

bool writeRaster(const cv::Mat& page, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
  cups_page_header2_t h = tavik::cups::rgbRasterHeader(unsigned(page.cols), unsigned(page.rows));
  cupsRasterWriteHeader2(r, &h);
  std::vector<uint8_t> line(h.cupsBytesPerLine);
  const tavik::cups::LineSource lines = tavik::cups::rgbLinesOf(page);
  while (lines(line.data(), line.size()))
    cupsRasterWritePixels(r, line.data(), unsigned(line.size()));
  cupsRasterClose(r);
  ::close(fd);
  return true;
}

// The renderer's path: the page's pixels straight into the colour panel,
// then the print image to standard output.
int renderRaw(const char* path) {
  tavik::PrintPagePtr page(tavik::PageCreate());
  if (!page || tavik::PageInit(page.get(), tavik::kOrientationLandscape, 0, 1) != 1) return 1;
  FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return 1;
  cv::Mat& colour = page->cvimg.pColor;
  const size_t bytes = colour.total() * colour.elemSize();
  const bool ok = std::fread(colour.data, 1, bytes, in) == bytes;
  std::fclose(in);
  if (!ok) return 1;
  return tavik::cups::writePrintImage(page.get(), stdout).empty() ? 0 : 1;
}

struct Run {
  double cpuMs = 0, wallMs = 0, peakMiB = 0;
  int status = -1;
};

Run runChild(const std::vector<std::string>& argv) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  int st = 0;
  rusage use{};
  ::wait4(pid, &st, 0, &use);
  run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
  run.cpuMs = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
              (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
  run.peakMiB = use.ru_maxrss / 1024.0;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

// CPU time of this process so far, in milliseconds.
double cpuNowMs() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
}

// One page each way inside this process: CPU milliseconds.
double renderOnce(const cv::Mat& pixels, tavik::PrintPage* page, FILE* sink) {
  const double start = cpuNowMs();
  tavik::PageInit(page, tavik::kOrientationLandscape, 0, 1);
  pixels.copyTo(page->cvimg.pColor);
  tavik::cups::writePrintImage(page, sink);
  return cpuNowMs() - start;
}

double filterOnce(const std::string& raster, tavik::PrintPage* page, FILE* sink) {
  const double start = cpuNowMs();
  const int fd = ::open(raster.c_str(), O_RDONLY);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  if (cupsRasterReadHeader2(r, &h)) {
    auto lines = [r](uint8_t* line, size_t bytes) {
      return cupsRasterReadPixels(r, line, unsigned(bytes)) == bytes;
    };
    if (tavik::cups::loadRasterPage(h, lines, tavik::cups::settingsFromHeader(h), {}, page)
            .empty())
      tavik::cups::writePrintImage(page, sink);
  }
  cupsRasterClose(r);
  ::close(fd);
  return cpuNowMs() - start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--render") == 0) return renderRaw(argv[2]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  // The filter beside this program in the build tree.
  const std::string filter =
      std::filesystem::path(self).parent_path().parent_path().parent_path().string() +
      "/tools/cups/rastertotavik";
  if (!std::filesystem::exists(filter)) {
    std::fprintf(stderr, "cups_bench: %s is missing (build the rastertotavik target)\n",
                 filter.c_str());
    return 1;
  }
  char dir[] = "/tmp/tavik-cups-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string raster = std::string(dir) + "/page.ras";
  const std::string raw = std::string(dir) + "/page.bgr";
  const cv::Mat page = busyPage();
  if (!writeRaster(page, raster)) return 1;
  FILE* f = std::fopen(raw.c_str(), "wb");
  std::fwrite(page.data, 1, page.total() * page.elemSize(), f);
  std::fclose(f);

  std::vector<double> fCpu, fWall, fPeak, rCpu, rWall, rPeak, rPage, fPage;
  FILE* sink = std::fopen("/dev/null", "wb");
  tavik::PrintPagePtr work(tavik::PageCreate());
  for (int i = 0; i < rounds; ++i) {
    rPage.push_back(renderOnce(page, work.get(), sink));
    fPage.push_back(filterOnce(raster, work.get(), sink));
  }
  std::fclose(sink);
  for (int i = 0; i < rounds; ++i) {
    // Interleaved, so that a busy moment of the machine hits both.
    const Run r = runChild({self, "--render", raw});
    const Run fl = runChild({filter, "1", "bench", "card", "1", "", raster});
    if (r.status != 0 || fl.status != 0) {
      std::fprintf(stderr, "cups_bench: a run failed (renderer %d, filter %d)\n", r.status,
                   fl.status);
      return 1;
    }
    rCpu.push_back(r.cpuMs), rWall.push_back(r.wallMs), rPeak.push_back(r.peakMiB);
    fCpu.push_back(fl.cpuMs), fWall.push_back(fl.wallMs), fPeak.push_back(fl.peakMiB);
  }
  std::filesystem::remove_all(dir);
  std::printf("one CR80 page (1012 x 636, busy) to a print image, median of %d runs\n", rounds);
  std::printf("per page in one process: renderer %.1f ms CPU, filter %.1f ms CPU, ratio %.2f\n",
              median(rPage), median(fPage), median(fPage) / median(rPage));
  std::printf("whole programs:\n");
  std::printf("%-28s %10s %10s %12s\n", "", "CPU ms", "wall ms", "peak MiB");
  std::printf("%-28s %10.1f %10.1f %12.1f\n", "renderer (OCP print path)", median(rCpu),
              median(rWall), median(rPeak));
  std::printf("%-28s %10.1f %10.1f %12.1f\n", "filter rastertotavik", median(fCpu), median(fWall),
              median(fPeak));
  const double cpuRatio = median(fCpu) / median(rCpu);
  const double peakRatio = median(fPeak) / median(rPeak);
  std::printf("ratio filter / renderer: CPU %.2f, peak memory %.2f (goal: at most 1.20 each)\n",
              cpuRatio, peakRatio);
  return 0;
}
