// tavik-printer-app against the CUPS driver, in one run:
//
// 1. A PWG raster card to its print image. The application gets a card as
//    PAPPL hands it over: the client's PWG raster (sRGB, 8 bits, 300 dpi,
//    the size of the medium the application offers, held portrait with a
//    landscape card turned a quarter anticlockwise, as IPP images it), read
//    line by line, each line kept in the job's RasterPage as the driver's
//    write-line callback keeps it, and at the page's end given to
//    CardAssembler, which puts the lines back half a turn as it reads them
//    (the page is then the print image's own, held portrait) and makes the
//    print image of the card. The filter
//    `rastertotavik` gets the same pixels as a CUPS raster stream of the
//    landscape card and does what it does with a page: the settings from
//    the header, the lines read straight into the card page, the print image
//    into memory. Both paths run in this process, interleaved, and must
//    make the same print image bytes (the run stops if not). Goal: the
//    application at most 1.20 times the filter's CPU time.
//
// 2. One card printed on a module through each road, as whole programs
//    (root: a test network of its own, below): a Print-Job of the PWG
//    raster to tavik-printer-app, until the job is completed, against
//    rastertotavik on the CUPS raster piped into the backend `tavik`, as
//    cupsd runs them, on the same module. CPU time (the application's from
//    /proc, the CUPS programs' from wait4) and wall time, which is mostly
//    the printer's own. The virtual printer's pictures of the two cards
//    must be the same (the run stops if not).
//
// 3. The application's resident memory as it takes on modules:
//    tavik-printer-app with its own D-Bus and avahi-daemon in a network
//    namespace where the discovery broadcast reaches only the modules
//    started there, with 0, 1 and 20 modules (TavikServer with its virtual
//    printer each), read from /proc once the application shows that many
//    printers.
//
//   printer_app_bench                     all three (31 rounds, 5 jobs)
//   printer_app_bench raster [ROUNDS]     the first only (no root needed)
//   printer_app_bench memory [JOBS]       the second and third (0 jobs: the third only)
#include <cups/cups.h>
#include <cups/raster.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "render/PrintPage.h"
#include "tests/e2e/22_printer_app/PrinterAppStack.h"
#include "tests/support/CardPictures.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestNetwork.h"
#include "tests/support/TestSupport.h"
#include "tools/cups/CardRaster.h"
#include "tools/printer-app/CardAssembler.h"
#include "tools/printer-app/CardOptions.h"
#include "tools/printer-app/RasterPage.h"

namespace {

using namespace std::chrono_literals;
using tavik::printerapp::kCardMedia;
using tavik::printerapp::kResolution;

constexpr int kAppPort = 8631;  // inside the bench's own network namespace
constexpr int kModules = 20;
constexpr double kGoal = 1.20;

double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double wallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool writeRaster(const std::string& path, cups_mode_t mode, cups_page_header2_t header,
                 const cv::Mat& bgr) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  cups_raster_t* r = cupsRasterOpen(fd, mode);
  bool ok = r != nullptr && cupsRasterWriteHeader2(r, &header);
  std::vector<uint8_t> line(header.cupsBytesPerLine);
  const tavik::cups::LineSource lines = tavik::cups::rgbLinesOf(bgr);
  while (ok && lines(line.data(), line.size()))
    ok = cupsRasterWritePixels(r, line.data(), unsigned(line.size())) == line.size();
  if (r != nullptr) cupsRasterClose(r);
  ::close(fd);
  return ok;
}

// CPU milliseconds of the application road's stages in one job.
struct AppStages {
  double lines = 0;  // reading the PWG raster into the job's page
  double card = 0;   // CardAssembler: the card page and its print image
};

// The application's road for one job of one page, as tools/printer-app's
// card driver takes it: PAPPL reads the PWG raster a line at a time and
// hands each line to the driver, which keeps it in the job's RasterPage
// (half turned: the job's orientation-requested is landscape by default)
// and, at the page's end, gives the page to the job's CardAssembler.
std::vector<uint8_t> appPath(const std::string& pwg, AppStages* stages, std::string* error) {
  std::vector<uint8_t> image;
  tavik::printerapp::CardAssembler assembler(
      tavik::printerapp::settingsFor({}, PAPPL_COLOR_MODE_COLOR), false,
      [&image](const tavik::client::CardImages& card) {
        image = card.sides.front();
        return true;
      });
  const int fd = ::open(pwg.c_str(), O_RDONLY | O_CLOEXEC);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h{};
  tavik::printerapp::RasterPage page;
  if (r == nullptr || !cupsRasterReadHeader2(r, &h)) {
    *error = "cannot read the PWG raster";
  } else if (std::string refused = page.start(h, IPP_ORIENT_LANDSCAPE); !refused.empty()) {
    *error = refused;
  } else {
    double mark = threadCpuMs();
    std::vector<uint8_t> line(h.cupsBytesPerLine);
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      if (cupsRasterReadPixels(r, line.data(), h.cupsBytesPerLine) != h.cupsBytesPerLine) break;
      page.writeLine(y, line.data());
    }
    stages->lines = threadCpuMs() - mark;
    mark = threadCpuMs();
    *error = assembler.addPage(page.header(), page.lines(), page.halfTurned());
    stages->card = threadCpuMs() - mark;
  }
  if (r != nullptr) cupsRasterClose(r);
  if (fd >= 0) ::close(fd);
  return image;
}

// The filter's road for one job of one page (rastertotavik's own steps).
std::vector<uint8_t> filterPath(const std::string& ras, std::string* error) {
  std::vector<uint8_t> image;
  tavik::PrintPagePtr page(tavik::PageCreate());
  const int fd = ::open(ras.c_str(), O_RDONLY | O_CLOEXEC);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h{};
  if (!page || r == nullptr || !cupsRasterReadHeader2(r, &h)) {
    *error = "cannot read the CUPS raster";
  } else {
    auto source = [r](uint8_t* line, size_t bytes) {
      return cupsRasterReadPixels(r, line, unsigned(bytes)) == bytes;
    };
    *error = tavik::cups::loadRasterPage(h, source, tavik::cups::settingsFromHeader(h), {},
                                         page.get());
    if (error->empty()) image = tavik::printerapp::printImageOf(page.get(), error);
  }
  if (r != nullptr) cupsRasterClose(r);
  if (fd >= 0) ::close(fd);
  return image;
}

// The one card both roads get: a client's PWG raster and the CUPS raster
// cupsd's filters hand rastertotavik (uncompressed, as imagetoraster writes
// it), in a folder of their own that goes with this object.
struct Rasters {
  ~Rasters() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  bool make();

  std::string dir, pwg, ras;
  cups_page_header2_t pwgHeader{};
};

bool Rasters::make() {
  pwg_media_t* media = pwgMediaForPWG(kCardMedia);
  if (media == nullptr || !cupsRasterInitPWGHeader(&pwgHeader, media, "srgb_8", kResolution,
                                                   kResolution, "one-sided", nullptr)) {
    std::fprintf(stderr, "printer_app_bench: no PWG header for %s\n", kCardMedia);
    return false;
  }
  // The test card at the raster size of the medium, held landscape.
  cv::Mat card;
  cv::resize(tavik::test::sampleCard(),
             card, cv::Size(int(pwgHeader.cupsHeight), int(pwgHeader.cupsWidth)), 0, 0,
             cv::INTER_AREA);
  cv::Mat held;
  cv::rotate(card, held, cv::ROTATE_90_COUNTERCLOCKWISE);
  char folder[] = "/tmp/tavik-papp-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return false;
  dir = folder;
  pwg = dir + "/card.pwg";
  ras = dir + "/card.ras";
  if (writeRaster(pwg, CUPS_RASTER_WRITE_PWG, pwgHeader, held) &&
      writeRaster(ras, CUPS_RASTER_WRITE,
                  tavik::cups::rgbRasterHeader(unsigned(card.cols), unsigned(card.rows)), card))
    return true;
  std::fprintf(stderr, "printer_app_bench: cannot write the rasters in %s\n", folder);
  return false;
}

int rasterFigure(const Rasters& rasters, int rounds) {
  const std::string& pwg = rasters.pwg;
  const std::string& ras = rasters.ras;
  std::vector<double> appCpu, appWall, filterCpu, filterWall, lines, cardMs;
  size_t imageBytes = 0;
  for (int i = 0; i < rounds; ++i) {
    // Interleaved, so that a busy moment of the machine hits both.
    std::string appError, filterError;
    double cpu = threadCpuMs(), wall = wallMs();
    AppStages stages;
    const std::vector<uint8_t> fromApp = appPath(pwg, &stages, &appError);
    appCpu.push_back(threadCpuMs() - cpu);
    lines.push_back(stages.lines), cardMs.push_back(stages.card);
    appWall.push_back(wallMs() - wall);
    cpu = threadCpuMs(), wall = wallMs();
    const std::vector<uint8_t> fromFilter = filterPath(ras, &filterError);
    filterCpu.push_back(threadCpuMs() - cpu);
    filterWall.push_back(wallMs() - wall);
    if (!appError.empty() || !filterError.empty() || fromApp.empty() || fromApp != fromFilter) {
      std::fprintf(stderr,
                   "printer_app_bench: the two paths made different print images "
                   "(application %zu bytes%s%s, filter %zu bytes%s%s)\n",
                   fromApp.size(), appError.empty() ? "" : ": ", appError.c_str(),
                   fromFilter.size(), filterError.empty() ? "" : ": ", filterError.c_str());
      return 1;
    }
    imageBytes = fromApp.size();
  }
  const double ratio = median(appCpu) / median(filterCpu);
  std::printf("PWG raster card (%u x %u sRGB 8-bit, %d dpi, test card) to its print image "
              "(%zu bytes, the same from both), median of %d\n",
              rasters.pwgHeader.cupsWidth, rasters.pwgHeader.cupsHeight, kResolution, imageBytes,
              rounds);
  std::printf("%-44s %10s %10s\n", "", "CPU ms", "wall ms");
  std::printf("%-44s %10.1f %10.1f\n", "printer application (PAPPL lines, CardAssembler)",
              median(appCpu), median(appWall));
  std::printf("%-44s %10.1f %10.1f\n", "CUPS filter rastertotavik (CUPS raster)",
              median(filterCpu), median(filterWall));
  std::printf("application's stages: PWG lines into the page %.1f, "
              "card page and print image %.1f (CPU ms)\n",
              median(lines), median(cardMs));
  std::printf("ratio application / filter: CPU %.2f, wall %.2f (goal: at most %.2f) %s\n", ratio,
              median(appWall) / median(filterWall), kGoal, ratio <= kGoal ? "met" : "MISSED");
  return 0;
}

// VmRSS, VmHWM and RssAnon of a process, in KiB; false when it is gone.
bool memoryOf(pid_t pid, long* rss, long* hwm, long* anon) {
  const std::string status = tavik::test::readFile("/proc/" + std::to_string(pid) + "/status");
  auto field = [&status](const char* name) {
    const size_t at = status.find(name);
    return at == std::string::npos ? -1L : std::atol(status.c_str() + at + std::strlen(name));
  };
  *rss = field("VmRSS:");
  *hwm = field("VmHWM:");
  *anon = field("RssAnon:");
  return *rss >= 0 && *hwm >= 0 && *anon >= 0;
}

// The application started for `stackDir` (its state lives there).
pid_t appPid(const std::string& stackDir) {
  const std::string app = tavik::test::buildDir() + "/tools/printer-app/tavik-printer-app";
  pid_t found = -1;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmdline = tavik::test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.rfind(app + " server", 0) == 0 && cmdline.find(stackDir) != std::string::npos)
      found = pid;
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

http_t* connectApp() {
  return httpConnect2("127.0.0.1", kAppPort, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                      5000, nullptr);
}

ipp_t* newRequest(ipp_op_t op, const char* uriName, const std::string& uri) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uriName, nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  return request;
}

// The application's printers, as the resource of each one's IPP URI
// (Get-Printers on its own port); false when it does not answer.
bool listPrinters(std::vector<std::string>* printers) {
  printers->clear();
  http_t* http = connectApp();
  if (http == nullptr) return false;
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(kAppPort) + "/ipp/system";
  ipp_t* request = newRequest(IPP_OP_GET_PRINTERS, "system-uri", uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-uri-supported");
  ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
  const bool answered = response != nullptr && cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
  for (ipp_attribute_t* a = ippFirstAttribute(response); answered && a != nullptr;
       a = ippNextAttribute(response)) {
    const char* name = ippGetName(a);
    if (name == nullptr || std::strcmp(name, "printer-uri-supported") != 0) continue;
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, ippGetString(a, 0, nullptr), scheme, sizeof scheme,
                        user, sizeof user, host, sizeof host, &port, resource,
                        sizeof resource) >= HTTP_URI_STATUS_OK)
      printers->push_back(resource);
  }
  ippDelete(response);
  httpClose(http);
  return answered;
}

int printerCount() {
  std::vector<std::string> printers;
  return listPrinters(&printers) ? int(printers.size()) : -1;
}

// Prints `file` as a PWG raster job on the printer at `resource` and waits
// until the job has ended; true when it completed (the card printed).
bool printJob(const std::string& resource, const std::string& file) {
  http_t* http = connectApp();
  if (http == nullptr) return false;
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(kAppPort) + resource;
  ipp_t* request = newRequest(IPP_OP_PRINT_JOB, "printer-uri", uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "image/pwg-raster");
  ipp_t* response = cupsDoFileRequest(http, request, resource.c_str(), file.c_str());
  const int job = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
  ippDelete(response);
  int state = 0;
  tavik::test::waitFor([&] {
    ipp_t* query = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, "printer-uri", uri);
    ippAddInteger(query, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-state");
    ipp_t* answer = cupsDoRequest(http, query, resource.c_str());
    state = ippGetInteger(ippFindAttribute(answer, "job-state", IPP_TAG_ENUM), 0);
    ippDelete(answer);
    if (state >= IPP_JSTATE_CANCELED) return true;
    std::this_thread::sleep_for(20ms);
    return false;
  }, 120s);
  httpClose(http);
  return job > 0 && state == IPP_JSTATE_COMPLETED;
}

struct RoadRun {
  double cpuMs = 0, wallMs = 0;
};

// The CUPS road of one card as cupsd runs it: rastertotavik on the CUPS
// raster, its print image piped into the backend `tavik`, which prints it
// on the module. CPU time of both from wait4; false when it failed.
bool cupsRoad(const Rasters& rasters, const std::string& module, RoadRun* run) {
  const std::string tools = tavik::test::buildDir() + "/tools/cups/";
  const std::string line = tools + "rastertotavik 7 bench card 1 '' " + rasters.ras +
                           " | env DEVICE_URI=tavik://" + module + " CUPS_CACHEDIR=" +
                           rasters.dir + "/cups-cache " + tools + "tavik 7 bench card 1 ''";
  const double start = wallMs();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open((rasters.dir + "/cups-road.out").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) ::dup2(out, 2);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = -1;
  rusage use{};
  if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid) return false;
  run->wallMs = wallMs() - start;
  run->cpuMs = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
               (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One card printed through each road on the module at `module`, whose
// printer in the application is at `resource`; whole programs.
bool roadFigure(const Rasters& rasters, pid_t app, const tavik::test::FirmwareProcess& module,
                const std::string& resource, int jobs) {
  // The virtual printer keeps a picture of every card it printed: the two
  // roads must have printed the same card.
  auto printed = [&module](int card) {
    char name[64];
    std::snprintf(name, sizeof name, "/sim/printer/cards/card-%04d-front.png", card);
    const std::string path = module.root() + name;
    tavik::test::waitFor([&] { return std::filesystem::exists(path); }, 10s);
    return cv::imread(path, cv::IMREAD_COLOR);
  };
  std::vector<double> appCpu, appWall, cupsCpu, cupsWall;
  for (int i = 0; i < jobs; ++i) {
    const double cpu = tavik::test::processCpuMs(app);
    const double start = wallMs();
    if (!printJob(resource, rasters.pwg)) {
      std::fprintf(stderr, "printer_app_bench: the application's job did not complete\n");
      return false;
    }
    appWall.push_back(wallMs() - start);
    appCpu.push_back(tavik::test::processCpuMs(app) - cpu);
    RoadRun run;
    if (!cupsRoad(rasters, module.address(), &run)) {
      std::fprintf(stderr, "printer_app_bench: the CUPS road failed:\n%s\n",
                   tavik::test::readFile(rasters.dir + "/cups-road.out").c_str());
      return false;
    }
    cupsCpu.push_back(run.cpuMs), cupsWall.push_back(run.wallMs);
    const cv::Mat fromApp = printed(2 * i + 1), fromCups = printed(2 * i + 2);
    if (fromApp.empty() || fromApp.size() != fromCups.size() ||
        cv::norm(fromApp, fromCups, cv::NORM_INF) != 0) {
      std::fprintf(stderr, "printer_app_bench: the two roads printed different cards (%d, %d)\n",
                   2 * i + 1, 2 * i + 2);
      return false;
    }
  }
  std::printf("one card printed on a module (virtual printer at 1/10 of real time; the same "
              "card from both), whole programs, median of %d\n", jobs);
  std::printf("%-44s %10s %10s\n", "", "CPU ms", "wall ms");
  // The application's CPU time comes in the kernel's 10 ms ticks.
  std::printf("%-44s %10.0f %10.0f\n", "printer application (Print-Job, PWG raster)",
              median(appCpu), median(appWall));
  std::printf("%-44s %10.0f %10.0f\n", "CUPS road (rastertotavik | tavik backend)",
              median(cupsCpu), median(cupsWall));
  std::printf("ratio application / CUPS road: CPU %.2f, wall %.2f\n\n",
              median(appCpu) / median(cupsCpu), median(appWall) / median(cupsWall));
  return true;
}

struct Sample {
  int modules = 0;
  long rss = 0, hwm = 0, anon = 0;  // KiB
};

int moduleFigures(const Rasters& rasters, int jobs) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "printer_app_bench memory: needs root (a network namespace)\n");
    return 1;
  }
  std::string error;
  tavik::test::TestNetwork net;  // first: it outlives everything on it
  if (!net.start(&error)) {
    std::fprintf(stderr, "printer_app_bench: test network: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<tavik::test::FirmwareProcess>> modules;
  tavik::test::PrinterAppStack app;
  if (!app.start(kAppPort, {}, &error)) {
    std::fprintf(stderr, "printer_app_bench: %s\n", error.c_str());
    return 1;
  }
  const pid_t pid = appPid(app.dir());
  if (pid <= 0) {
    std::fprintf(stderr, "printer_app_bench: the application's process is not found\n");
    return 1;
  }
  std::vector<Sample> samples;
  // The application scans every 5 s: a sample is taken after a whole scan
  // more with the printers all there.
  auto sample = [&](int wanted) {
    if (!tavik::test::waitFor([&] { return printerCount() == wanted; }, 180s)) {
      std::fprintf(stderr, "printer_app_bench: %d printers, not %d\n%s\n", printerCount(), wanted,
                   app.log().c_str());
      return false;
    }
    std::this_thread::sleep_for(6s);
    Sample s;
    s.modules = wanted;
    if (!memoryOf(pid, &s.rss, &s.hwm, &s.anon)) {
      std::fprintf(stderr, "printer_app_bench: the application ended\n%s\n", app.log().c_str());
      return false;
    }
    samples.push_back(s);
    return true;
  };
  auto addModules = [&](int total) {
    while (int(modules.size()) < total) {
      tavik::test::FirmwareOptions o;
      o.network = &net;
      modules.push_back(std::make_unique<tavik::test::FirmwareProcess>(o));
      if (!modules.back()->start(&error)) {
        std::fprintf(stderr, "printer_app_bench: module %zu: %s\n", modules.size(), error.c_str());
        return false;
      }
    }
    return true;
  };
  // The memory first: the jobs' own allocations are not a module's cost.
  // The one printer there is with one module is that module's.
  std::vector<std::string> first;
  if (!sample(0) || !addModules(1) || !sample(1) || !listPrinters(&first) || first.size() != 1 ||
      !addModules(kModules) || !sample(kModules))
    return 1;
  if (jobs > 0 && !roadFigure(rasters, pid, *modules.front(), first.front(), jobs))
    return 1;
  Sample afterJobs;
  if (jobs > 0 && !memoryOf(pid, &afterJobs.rss, &afterJobs.hwm, &afterJobs.anon)) return 1;
  std::printf("tavik-printer-app resident memory (its own D-Bus and avahi-daemon not counted)\n");
  std::printf("%-12s %12s %12s %12s\n", "modules", "VmRSS MiB", "VmHWM MiB", "RssAnon MiB");
  for (const Sample& s : samples)
    std::printf("%-12d %12.1f %12.1f %12.1f\n", s.modules, s.rss / 1024.0, s.hwm / 1024.0,
                s.anon / 1024.0);
  const Sample& one = samples[1];
  const Sample& all = samples[2];
  std::printf("per module (from 1 to %d): VmRSS %.0f KiB, RssAnon %.0f KiB; the first module "
              "VmRSS %.0f KiB, RssAnon %.0f KiB\n",
              kModules, double(all.rss - one.rss) / (kModules - 1),
              double(all.anon - one.anon) / (kModules - 1), double(one.rss - samples[0].rss),
              double(one.anon - samples[0].anon));
  if (jobs > 0)
    std::printf("after the %d cards above, %d modules: VmRSS %.1f MiB, VmHWM %.1f MiB, RssAnon "
                "%.1f MiB\n",
                jobs, kModules, afterJobs.rss / 1024.0, afterJobs.hwm / 1024.0,
                afterJobs.anon / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what != "" && what != "raster" && what != "memory") {
    std::fprintf(stderr, "Usage: %s [raster [ROUNDS] | memory [JOBS]]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::max(0, std::atoi(argv[2])) : -1;
  Rasters rasters;
  if (!rasters.make()) return 1;
  if (what != "memory" && rasterFigure(rasters, count > 0 ? count : 31) != 0) return 1;
  if (what == "raster") return 0;
  if (what == "") std::printf("\n");
  return moduleFigures(rasters, count >= 0 ? count : 5);
}
