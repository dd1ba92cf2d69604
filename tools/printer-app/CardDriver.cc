#include "tools/printer-app/CardDriver.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "tools/client/PrinterSession.h"
#include "tools/printer-app/CardAssembler.h"
#include "tools/printer-app/CardOptions.h"
#include "tools/printer-app/CleaningPage.h"
#include "tools/printer-app/ModuleAdder.h"
#include "tools/printer-app/ModuleDevice.h"
#include "tools/printer-app/RasterPage.h"

extern char** environ;

namespace tavik::printerapp {
namespace {

constexpr char kMakeAndModel[] = "Tavik ID card printer";
constexpr char kPdfRasteriser[] = "/usr/bin/pdftoppm";
constexpr int kLevelUnknown = -2;  // IPP's marker level "unknown"
constexpr int kMarginForCups = 100;  // hundredths of a millimetre
constexpr int kStatusTimeoutMs = 2000;  // a status exchange, connect included
// A PDF page's long side in pixels: 85.6 mm at 300 dpi (1011.02), so that
// a card-sized page is drawn at the printhead's own scale.
constexpr int kPdfLongSide = 1011;
constexpr char kOverridesRefused[] =
    "Not printed: the printer does not apply overrides (other settings for some pages or "
    "documents); send the job without them";

pappl_pr_driver_t gDrivers[] = {
    {kDriverName, "Tavik ID card printer (network module)",
     "MFG:Tavik;CMD:TVNP,PRN;", nullptr},
};

// One job's cards while PAPPL feeds its pages.
struct JobCards {
  JobCards(pappl_job_t* job, client::PrinterSession* session, const pappl_pr_options_t& options);

  pappl_job_t* job;
  client::PrinterSession* session;  // the device's; not owned
  CardAssembler assembler;
  RasterPage page;                  // the page being written, as PAPPL hands it over
  // A JPEG or PNG document: its picture is placed on the card from the
  // file, as the CUPS filter places a page, not as PAPPL rasterised it
  // (PAPPL turns a landscape picture onto the portrait medium its own way).
  bool picture = false;
};

std::vector<std::pair<std::string, std::string>> vendorOf(const pappl_pr_options_t& options) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < options.num_vendor; ++i)
    out.emplace_back(options.vendor[i].name, options.vendor[i].value);
  return out;
}

void showRibbon(pappl_printer_t* printer, const client::PrinterFacts& facts) {
  if (!facts.ribbonKnown) return;
  pappl_supply_t ribbon{};
  ribbon.color = PAPPL_SUPPLY_COLOR_MULTIPLE;
  std::snprintf(ribbon.description, sizeof ribbon.description, "Ribbon (%u prints left)",
                facts.ribbonRemaining);
  ribbon.is_consumed = true;
  ribbon.level = ribbonLevel(facts.ribbonRemaining);
  ribbon.type = PAPPL_SUPPLY_TYPE_INK_RIBBON;
  papplPrinterSetSupplies(printer, 1, &ribbon);
}

// Before a job has opened the printer the ribbon is there but its count
// unknown (the printer tells it only to a client that holds it).
void showRibbonUnknown(pappl_printer_t* printer) {
  pappl_supply_t ribbon{};
  ribbon.color = PAPPL_SUPPLY_COLOR_MULTIPLE;
  std::snprintf(ribbon.description, sizeof ribbon.description, "Ribbon");
  ribbon.is_consumed = true;
  ribbon.level = kLevelUnknown;
  ribbon.type = PAPPL_SUPPLY_TYPE_INK_RIBBON;
  papplPrinterSetSupplies(printer, 1, &ribbon);
}

void showStatus(pappl_printer_t* printer, pappl_preason_t reasons) {
  papplPrinterSetReasons(printer, reasons, PAPPL_PREASON_DEVICE_STATUS & ~reasons);
}

// Prints one card and counts it only when the printer confirmed it out.
bool printCard(JobCards* jc, const client::CardImages& card) {
  if (papplJobIsCanceled(jc->job)) return false;
  client::CardResult r = jc->session->print(card);
  pappl_printer_t* printer = papplJobGetPrinter(jc->job);
  if (r.a != 0 || r.b != 0) showStatus(printer, reasonsFor(r.a, r.b));
  if (r.printed()) {
    // impressions-completed counts the sides of cards the printer
    // confirmed out, and only those (see endPage).
    papplJobSetImpressionsCompleted(jc->job, int(card.sides.size()));
    return true;
  }
  std::string words = r.words;
  // A card cut off on its way may be out: the job stops there and nothing
  // prints it again (PAPPL never runs an aborted job again); a person
  // looks in the output tray.
  if (r.outcome == client::CardOutcome::kUnknown)
    words = "card " + std::to_string(jc->assembler.cardsPrinted() + 1) +
            " unknown, check the output tray (" + r.words + ")";
  papplJobSetMessage(jc->job, "%s", words.c_str());
  papplLogJob(jc->job, PAPPL_LOGLEVEL_ERROR, "Card not printed: %s", words.c_str());
  return false;
}

JobCards::JobCards(pappl_job_t* j, client::PrinterSession* s, const pappl_pr_options_t& options)
    : job(j),
      session(s),
      assembler(settingsFor(vendorOf(options), options.print_color_mode),
                options.sides != PAPPL_SIDES_ONE_SIDED,
                [this](const client::CardImages& card) { return printCard(this, card); }) {}

JobCards* cardsOf(pappl_job_t* job) { return static_cast<JobCards*>(papplJobGetData(job)); }

bool startJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  client::PrinterSession* session = sessionOf(device);
  if (session == nullptr) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The device is not a card printer module.");
    return false;
  }
  // PAPPL takes a job's overrides but prints every page with the job's
  // own settings: such a job is refused, not printed otherwise than asked.
  if (papplJobGetAttribute(job, "overrides") != nullptr) {
    papplJobSetMessage(job, "%s", kOverridesRefused);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", kOverridesRefused);
    return false;
  }
  showRibbon(papplJobGetPrinter(job), session->facts());
  auto* jc = new JobCards(job, session, *options);
  const char* format = papplJobGetFormat(job);
  jc->picture = format != nullptr && (std::strcmp(format, "image/jpeg") == 0 ||
                                      std::strcmp(format, "image/png") == 0);
  papplJobSetData(job, jc);
  return true;
}

bool startPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned) {
  JobCards* jc = cardsOf(job);
  if (jc == nullptr) return false;
  const std::string refused = jc->page.start(options->header, options->orientation_requested);
  if (refused.empty()) return true;
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The %s.", refused.c_str());
  return false;
}

bool writeLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y,
               const unsigned char* line) {
  JobCards* jc = cardsOf(job);
  return jc != nullptr && jc->page.writeLine(y, line);
}

// Largest picture side passed on as it is: the renderer scales a picture
// to the card (1012 x 636) itself; one of more than this is first brought
// down to twice the card, well within the raster limit.
constexpr int kLargestPicture = 2 * kCardLongSide;

// One copy of a JPEG or PNG document as a card.
bool printPicture(JobCards* jc) {
  cv::Mat bgr = cv::imread(papplJobGetFilename(jc->job), cv::IMREAD_COLOR);
  if (bgr.empty()) {
    papplJobSetMessage(jc->job, "The picture could not be read.");
    return false;
  }
  if (std::max(bgr.cols, bgr.rows) > kLargestPicture) {
    const double f = double(kLargestPicture) / std::max(bgr.cols, bgr.rows);
    cv::resize(bgr, bgr, cv::Size(), f, f, cv::INTER_AREA);
  }
  const std::string error = jc->assembler.addPage(
      tavik::cups::rgbRasterHeader(unsigned(bgr.cols), unsigned(bgr.rows)),
      tavik::cups::rgbLinesOf(bgr));
  if (error.empty()) return true;
  if (error != "stopped") papplJobSetMessage(jc->job, "%s", error.c_str());
  return false;
}

// One page of PAPPL's raster road into the job's cards; true when taken.
bool takePage(JobCards* jc) {
  pappl_job_t* job = jc->job;
  if (jc->picture) return printPicture(jc);
  const RasterPage& page = jc->page;
  const std::string error =
      page.complete() ? jc->assembler.addPage(page.header(), page.lines(), page.halfTurned())
                      : "the page ends at line " + std::to_string(page.linesKept()) + " of " +
                            std::to_string(page.header().cupsHeight);
  if (error.empty()) return true;
  if (error != "stopped") {
    papplJobSetMessage(job, "%s", error.c_str());
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %d: %s", jc->assembler.pages(), error.c_str());
  }
  return false;
}

bool endPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned) {
  JobCards* jc = cardsOf(job);
  if (jc == nullptr || !takePage(jc)) return false;
  // PAPPL counts the page as printed once this returns true, but the front
  // of a two-sided card is only held here until its back comes, and a card
  // may still fail: its count is taken back, and printCard counts the
  // sides the printer confirmed.
  papplJobSetImpressionsCompleted(job, -1);
  return true;
}

bool endJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
  std::unique_ptr<JobCards> jc(cardsOf(job));
  papplJobSetData(job, nullptr);
  if (!jc) return false;
  const std::string error = jc->assembler.finish();
  if (!error.empty() && error != "stopped")
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Last card: %s", error.c_str());
  return error.empty();
}

// The printer's state from its module, asked on a connection of its own
// (no printer opened): the reasons follow the table of tools/client.
bool updateStatus(pappl_printer_t* printer) {
  client::ModuleTarget target;
  std::string error;
  const char* uri = papplPrinterGetDeviceURI(printer);
  if (uri == nullptr || !targetOf(uri, &target, &error)) return false;
  // A client waits for this answer: a module that does not answer is
  // offline after a short wait, not after the printing time-out.
  target.timeoutMs = kStatusTimeoutMs;
  client::PrinterSession session(target);
  uint32_t a = 0, b = 0;
  if (!session.status(&a, &b, &error)) {
    showStatus(printer, PAPPL_PREASON_OFFLINE);
    return true;
  }
  showStatus(printer, reasonsFor(a, b));
  return true;
}

// Identify-Printer: the printer beeps. It is opened as it is (nothing
// tidied) for the beep alone; while a job holds it there is no beep.
void identify(pappl_printer_t* printer, pappl_identify_actions_t, const char*) {
  client::ModuleTarget target;
  std::string why;
  const char* uri = papplPrinterGetDeviceURI(printer);
  if (uri == nullptr || !targetOf(uri, &target, &why)) return;
  client::PrinterSession session(target);
  client::CardResult r = session.openAsItIs(client::BusyPolicy{});
  client::Reply reply;
  if (!r.printed())
    why = r.words;
  else if (session.deviceRequest(tvcid::kBeep, {tvnp::encodeU32(0)}, &reply, &why) && !reply.ok())
    why = "the printer refused the beep";
  if (!why.empty()) papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN, "No beep: %s", why.c_str());
}

// Attributes IPP Everywhere asks for that the driver data has no field
// for: no colour management ("auto" rendering), no preferred attributes.
// overrides-supported names the two values IPP Everywhere requires of
// every printer (its conformance test fails without them), but PAPPL 1.3
// does not apply a job's overrides: startJob refuses a job that carries
// them instead of printing its pages with the wrong settings.
void addFixedAttributes(ipp_t* attrs) {
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr,
               "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr,
               "auto");
  static const char* const kOverrides[] = {"document-number", "pages"};
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "overrides-supported", 2, nullptr,
                kOverrides);
}

void addVendorAttributes(pappl_pr_driver_data_t* data, ipp_t** attrs) {
  if (*attrs == nullptr) *attrs = ippNew();
  data->num_vendor = 0;
  for (const VendorAttribute& v : vendorAttributes()) {
    if (data->num_vendor >= PAPPL_MAX_VENDOR) break;
    data->vendor[data->num_vendor++] = v.name;
    const std::string supported = std::string(v.name) + "-supported";
    const std::string byDefault = std::string(v.name) + "-default";
    ippAddStrings(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, supported.c_str(), int(v.values.size()),
                  nullptr, v.values.data());
    ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, byDefault.c_str(), nullptr,
                 v.values.front());
  }
}

// The files a rasteriser wrote into `dir`, in page order (pdftoppm pads
// the page numbers to one width, so names sort as pages).
std::vector<std::string> pageFiles(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs pdftoppm on `pdf` into `dir`, each page's long side made the
// card's (a card-sized page comes out at the printhead's 300 dpi); its exit
// status, or -1 when it could not run. Scaling to a size rather than
// rendering at a resolution keeps a page that claims to be metres wide
// from becoming a raster of gigabytes.
int rasterisePdf(const std::string& pdf, const std::string& dir) {
  const std::string longSide = std::to_string(kPdfLongSide);
  const std::string prefix = dir + "/page";
  const char* argv[] = {"pdftoppm", "-scale-to", longSide.c_str(), "-png", pdf.c_str(),
                        prefix.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, kPdfRasteriser, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void removeDir(const std::string& dir) {
  for (const std::string& f : pageFiles(dir)) ::unlink(f.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

void printerCreated(pappl_printer_t* printer, void*) {
  if (const char* uri = papplPrinterGetDeviceURI(printer)) {
    notePrinterFor(uri);
    if (const std::string where = locationFor(uri); !where.empty())
      papplPrinterSetLocation(printer, where.c_str());
  }
  showRibbonUnknown(printer);
  addCleaningPage(printer);
  // A printer added while the system runs is announced here; PAPPL
  // announces those of the saved state when it starts.
  papplPrinterSetDNSSDName(printer, papplPrinterGetName(printer));
}

pappl_pr_driver_t* drivers(int* count) {
  *count = int(sizeof gDrivers / sizeof gDrivers[0]);
  return gDrivers;
}

bool initDriver(pappl_system_t*, const char* driverName, const char*, const char*,
                pappl_pr_driver_data_t* data, ipp_t** attrs, void*) {
  if (driverName == nullptr || std::strcmp(driverName, kDriverName) != 0) return false;
  std::snprintf(data->make_and_model, sizeof data->make_and_model, "%s", kMakeAndModel);
  data->rstartjob_cb = startJob;
  data->rstartpage_cb = startPage;
  data->rwriteline_cb = writeLine;
  data->rendpage_cb = endPage;
  data->rendjob_cb = endJob;
  data->status_cb = updateStatus;
  data->identify_cb = identify;
  data->ppm = 2;
  data->ppm_color = 2;
  data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_PHOTO;
  data->has_supplies = true;
  // Cards are held landscape unless the job says otherwise.
  data->orient_default = IPP_ORIENT_LANDSCAPE;
  data->color_supported =
      PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
  data->color_default = PAPPL_COLOR_MODE_COLOR;
  data->content_default = PAPPL_CONTENT_AUTO;
  data->quality_default = IPP_QUALITY_NORMAL;
  data->scaling_default = PAPPL_SCALING_AUTO;
  data->raster_types = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  data->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
  data->duplex = PAPPL_DUPLEX_NORMAL;
  data->sides_supported =
      PAPPL_SIDES_ONE_SIDED | PAPPL_SIDES_TWO_SIDED_LONG_EDGE | PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
  data->sides_default = PAPPL_SIDES_ONE_SIDED;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = kResolution;
  data->x_default = data->y_default = kResolution;
  // The printer prints to the card's edges: borderless is the default.
  // A size with margins is offered beside it, because CUPS's driverless
  // queue names its default page size after the size with margins and,
  // without one, lays PDF pages out on Letter.
  data->borderless = true;
  data->left_right = kMarginForCups;
  data->bottom_top = kMarginForCups;
  data->num_media = 1;
  data->media[0] = kCardMedia;
  data->num_source = 1;
  data->source[0] = "main";
  data->num_type = 1;
  data->type[0] = "cardstock";
  pappl_media_col_t& m = data->media_default;
  std::snprintf(m.size_name, sizeof m.size_name, "%s", kCardMedia);
  m.size_width = kCardWidth;
  m.size_length = kCardLength;
  std::snprintf(m.source, sizeof m.source, "main");
  std::snprintf(m.type, sizeof m.type, "cardstock");
  data->media_ready[0] = m;
  data->identify_supported = PAPPL_IDENTIFY_ACTIONS_SOUND;
  data->identify_default = PAPPL_IDENTIFY_ACTIONS_SOUND;
  addVendorAttributes(data, attrs);
  addFixedAttributes(*attrs);
  return true;
}

const char* autoAddDriver(const char*, const char* deviceUri, const char*, void*) {
  if (deviceUri == nullptr) return nullptr;
  const std::string prefix = std::string(kScheme) + "://";
  return std::strncmp(deviceUri, prefix.c_str(), prefix.size()) == 0 ? kDriverName : nullptr;
}

bool printPdf(pappl_job_t* job, pappl_device_t* device, void*) {
  const char* file = papplJobGetFilename(job);
  char dirTemplate[] = "/tmp/tavik-pdf-XXXXXX";
  if (file == nullptr || mkdtemp(dirTemplate) == nullptr) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "No room to rasterise the PDF document.");
    return false;
  }
  const std::string dir = dirTemplate;
  const int status = rasterisePdf(file, dir);
  std::vector<std::string> pages = pageFiles(dir);
  if (status != 0 || pages.empty()) {
    papplJobSetMessage(job, "The PDF document could not be read.");
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "pdftoppm ended with %d and %d pages.", status,
                int(pages.size()));
    removeDir(dir);
    return false;
  }
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, unsigned(pages.size()), true);
  bool ok = options != nullptr && startJob(job, options, device);
  JobCards* jc = ok ? cardsOf(job) : nullptr;
  papplJobSetImpressions(job, int(pages.size()) * std::max(1, options ? options->copies : 1));
  // Copies are whole documents, one after the other: a two-sided card's
  // front and back stay together.
  for (int copy = 0; ok && copy < std::max(1, options->copies); ++copy)
    for (size_t i = 0; ok && i < pages.size(); ++i) {
      cv::Mat bgr = cv::imread(pages[i], cv::IMREAD_COLOR);
      papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "PDF page %d: %dx%d pixels", int(i + 1), bgr.cols, bgr.rows);
      std::string error;
      if (bgr.empty()) error = "a page of the PDF document could not be read back";
      if (error.empty())
        error = jc->assembler.addPage(tavik::cups::rgbRasterHeader(unsigned(bgr.cols),
                                                                    unsigned(bgr.rows)),
                                      tavik::cups::rgbLinesOf(bgr));
      if (!error.empty() && error != "stopped") {
        papplJobSetMessage(job, "%s", error.c_str());
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %d: %s", int(i + 1), error.c_str());
      }
      ok = error.empty();
      if (ok && i + 1 == pages.size()) ok = jc->assembler.finish().empty();
    }
  if (jc != nullptr) ok = endJob(job, options, device) && ok;
  if (options != nullptr) papplJobDeletePrintOptions(options);
  removeDir(dir);
  return ok;
}

}  // namespace tavik::printerapp
