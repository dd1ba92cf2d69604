// tavik-printer-app with its real peers: the real module with the virtual
// printer on a private network, the application with a D-Bus and an
// avahi-daemon of its own (PrinterAppStack), Debian's ippfind and ipptool,
// and a private cupsd that makes a driverless queue of the printer. Nothing
// leaves the test's network namespace.
//
// The cards printed through the driverless queue are compared with the
// input the way the CUPS driver's test does: made from the input by the
// renderer and the printer's own preview, the printed card may differ
// only where CUPS rasterises the input (mean difference within 4 levels of
// 255, at most 1 % of the pixels off by more than 40).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/PrnDecoder.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "sim/printer/CardWriter.h"
#include "tests/e2e/22_printer_app/PrinterAppStack.h"
#include "tests/support/CardPictures.h"
#include "tests/support/CupsdProcess.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestNetwork.h"
#include "tests/support/TestSupport.h"
#include "tools/client/ModuleNames.h"
#include "tools/cups/CardRaster.h"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAppPort = 8631;
constexpr char kIpptoolDir[] = "/usr/share/cups/ipptool";

std::string encoded(const cv::Mat& image, const char* ext) {
  std::vector<uchar> bytes;
  cv::imencode(ext, image, bytes);
  return std::string(bytes.begin(), bytes.end());
}

class PrinterAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(net_.start(&error)) << error;  // the app, cupsd and the module on one network
    FirmwareOptions o;
    o.network = &net_;
    module_ = std::make_unique<FirmwareProcess>(o);
    ASSERT_TRUE(module_->start(&error)) << error;
    ASSERT_TRUE(app_.start(kAppPort, {module_->address()}, &error)) << error;
    work_ = app_.dir() + "/work";
    std::filesystem::create_directories(work_);
    // The module found and added as the default printer.
    std::string out;
    ASSERT_TRUE(waitFor([&] { return ipptool("get-printer-attributes.test", &out, "-tv") == 0; }, 30s))
        << out << app_.log();
  }

  std::string uri() const {
    return "ipp://" + net_.pcAddress() + ":" + std::to_string(kAppPort) + "/ipp/print";
  }

  // ipptool with a test file of its own folder (or a path); exit status and output.
  int ipptool(const std::string& test, std::string* out, const std::string& extra = "") const {
    const std::string path = test.find('/') == std::string::npos
                                 ? std::string(kIpptoolDir) + "/" + test
                                 : test;
    return app_.run("ipptool -T 30 " + extra + " " + uri() + " " + path, out);
  }

  std::string file(const std::string& name, const std::string& content) const {
    const std::string path = work_ + "/" + name;
    EXPECT_TRUE(writeFile(path, content));
    return path;
  }

  // A job of two copies, its first card under the printer's head, the
  // printer at real speed (a card takes seconds); the job's id, 0 when it
  // did not get there (why in *out).
  int jobWithACardUnderTheHead(std::string* out) {
    if (module_->printer("timescale 1").rfind("OK", 0) != 0) return 0;
    const int job = printCard("\tATTR integer copies 2\n", out);
    if (job > 0 && !waitFor([&] {
          return module_->printer("state").find("\"headDown\":true") != std::string::npos;
        }, 60s)) {
      *out = module_->printer("state") + app_.log();
      return 0;
    }
    return job;
  }

  // The next job, at the tests' speed, prints its one card and ends.
  void nextJobPrintsOneCard() {
    std::string out;
    ASSERT_EQ(module_->printer("timescale 0.1").rfind("OK", 0), 0u);
    const int next = printCard("", &out);
    ASSERT_GT(next, 0) << out;
    EXPECT_TRUE(jobEnds(next, 9, 1, "", &out, 120s)) << out << app_.log();
  }

  cv::Mat card(const std::string& base) const {
    const std::string path = module_->root() + "/sim/printer/cards/" + base + ".png";
    waitFor([&] { return fileExists(path); }, 10s);
    return cv::imread(path, cv::IMREAD_COLOR);
  }

  // An ipptool test file of one request to the printer: `operation` with
  // the operation attributes every request has, then `rest` (ipptool
  // lines: more attributes, STATUS, EXPECT, DISPLAY).
  std::string request(const std::string& name, const std::string& operation,
                      const std::string& rest) const {
    return file(name, "{\n\tOPERATION " + operation +
                          "\n"
                          "\tGROUP operation-attributes-tag\n"
                          "\tATTR charset attributes-charset utf-8\n"
                          "\tATTR naturalLanguage attributes-natural-language en\n"
                          "\tATTR uri printer-uri $uri\n" +
                          rest + "}\n");
  }

  // Print-Job of the sample card as a JPEG with these job attributes
  // (ipptool lines); the job's id, 0 when refused (why in *out).
  int printCard(const std::string& jobAttributes, std::string* out) {
    const std::string jpeg = file("card.jpg", encoded(sampleCard(), ".jpg"));
    const std::string print = request("print.test", "Print-Job",
                                      "\tATTR name requesting-user-name tester\n"
                                      "\tATTR mimeMediaType document-format image/jpeg\n"
                                      "\tGROUP job-attributes-tag\n" + jobAttributes +
                                          "\tFILE $filename\n\tSTATUS successful-ok\n"
                                          "\tDISPLAY job-id\n");
    if (ipptool(print, out, "-t -f " + jpeg) != 0) return 0;
    const size_t at = out->find("job-id (integer) = ");
    return at == std::string::npos ? 0 : std::atoi(out->c_str() + at + 19);
  }

  // Waits until the job has ended in `state` (9 completed, 8 aborted) with
  // this many impressions and `message` (a regular expression) in its
  // job-state-message; false with ipptool's output in *out.
  bool jobEnds(int job, int state, int impressions, const std::string& message,
               std::string* out, std::chrono::seconds limit = 60s) {
    const std::string query =
        request("job.test", "Get-Job-Attributes",
                "\tATTR integer job-id " + std::to_string(job) + "\n"
                "\tSTATUS successful-ok\n"
                "\tEXPECT job-state WITH-VALUE " + std::to_string(state) + "\n"
                "\tEXPECT job-impressions-completed WITH-VALUE " + std::to_string(impressions) +
                    "\n"
                "\tEXPECT job-state-message WITH-VALUE \"/" + message + "/\"\n");
    return waitFor([&] { return ipptool(query, out, "-t") == 0; }, limit);
  }

  // A request as a browser sends it (curl, with the cookies of this
  // test's browser); its exit status and the page.
  int browse(const std::string& args, std::string* page) const {
    const std::string jar = work_ + "/cookies";
    return app_.run("curl -s -S --max-time 120 -b " + jar + " -c " + jar + " " + args, page);
  }

  // The printer's own web page (its printer-more-info).
  std::string printerPage() const {
    std::string out;
    ipptool("get-printer-attributes.test", &out, "-tv");
    const std::string field = "printer-more-info (uri) = ";
    const size_t at = out.find(field);
    if (at == std::string::npos) return "";
    const size_t from = at + field.size();
    return out.substr(from, out.find('\n', from) - from);
  }

  // The virtual printer's count of `what` ("beeps", "cleanings").
  int printerCount(const std::string& what) const {
    const std::string state = module_->printer("state");
    const std::string key = "\"" + what + "\":";
    const size_t at = state.find(key);
    return at == std::string::npos ? -1 : std::atoi(state.c_str() + at + key.size());
  }

  // The formats of the documents the application was sent and how its
  // jobs went, from its log.
  std::string documentsSeen() const {
    std::string out, line;
    std::istringstream log(app_.appLog());
    while (std::getline(log, line))
      if (line.find("document-format mimeMediaType") != std::string::npos ||
          line.find("image dimensions") != std::string::npos ||
          line.find("PDF page") != std::string::npos || line.find("Card not printed") != std::string::npos ||
          line.find("orientation-requested=") != std::string::npos)
        out += line + "\n";
    return out;
  }

  TestNetwork net_;  // first: it outlives everything on it
  std::unique_ptr<FirmwareProcess> module_;
  PrinterAppStack app_;
  std::string work_;
};

// A module a person named on this PC (the dashboard, tavikctl name) becomes
// a printer of that name, with the location as the printer's location.
TEST(PrinterAppNaming, ANamedModuleIsAPrinterOfItsNameAtItsLocation) {
  TestNetwork net;
  std::string error;
  ASSERT_TRUE(net.start(&error)) << error;
  FirmwareOptions o;
  o.network = &net;
  FirmwareProcess module(o);
  ASSERT_TRUE(module.start(&error)) << error;
  client::ModuleIdentity who;
  ASSERT_TRUE(waitFor([&] { return client::identifyModule(module.address(), 2000, &who, &error) == 0; },
                      30s))
      << error;
  char folder[] = "/tmp/tavik-papp-names-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ASSERT_EQ(client::ModuleNames(std::string(folder) + "/tavik/module_names")
                .set(who, {"Front desk", "Hall, left of the door"}, &error),
            0)
      << error;
  ::setenv("XDG_CONFIG_HOME", folder, 1);  // where the application reads the names
  PrinterAppStack app;
  const bool started = app.start(kAppPort, {module.address()}, &error);
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(started) << error;
  const std::string uri =
      "ipp://" + net.pcAddress() + ":" + std::to_string(kAppPort) + "/ipp/print";
  std::string out;
  // The location is set just after the printer is made.
  EXPECT_TRUE(waitFor([&] {
    return app.run("ipptool -tv " + uri + " " + kIpptoolDir + "/get-printer-attributes.test",
                   &out) == 0 &&
           out.find("printer-location (textWithoutLanguage) = H") != std::string::npos;
  }, 30s))
      << out << app.log();
  EXPECT_NE(out.find("printer-name (nameWithoutLanguage) = Front desk"), std::string::npos) << out;
  EXPECT_NE(out.find("printer-location (textWithoutLanguage) = Hall, left of the door"),
            std::string::npos)
      << out;
  std::filesystem::remove_all(folder);
}

TEST_F(PrinterAppTest, IppfindAndTheConformanceTestsFindAndPassThePrinter) {
  std::string out;
  // Announced through this stack's own Avahi, with the _print subtype.
  ASSERT_TRUE(waitFor([&] {
    app_.run("ippfind -T 3 _ipp._tcp,_print", &out);
    return out.find(":" + std::to_string(kAppPort) + "/ipp/print") != std::string::npos;
  }, 30s)) << out << app_.log();

  // The print tests of the suites need documents. IPP/2.0's take one
  // given with -f: a card as JPEG. IPP Everywhere's print sections take
  // the PWG's sample rasters from beside the test file: the 300 dpi sRGB
  // one is a card here, PWG raster of the card medium as a client's print
  // system sends it, so that the suite prints it as it comes, deflated and
  // gzipped.
  const std::string jpeg = file("card.jpg", encoded(sampleCard(), ".jpg"));
  const std::string samples = work_ + "/pwg-raster-samples-300dpi/srgb-8";
  std::filesystem::create_directories(samples);
  const std::string pwg = samples + "/color.jpg-4x6-srgb-8-300dpi.pwg";
  const std::string raster = pwgRasterOf(sampleCard());
  ASSERT_EQ(raster.rfind("RaS2", 0), 0u) << "no PWG raster of the card";
  ASSERT_TRUE(writeFile(pwg, raster));
  // The suite: its required operations and attributes, then the print
  // sections of that sample (ipptool refuses a file whose other samples
  // are missing, SKIP-IF-MISSING or not).
  const std::string shipped = readFile(std::string(kIpptoolDir) + "/ipp-everywhere.test");
  const size_t prints = shipped.find("\n{\n\tNAME \"Print ");
  ASSERT_NE(prints, std::string::npos);
  std::string everywhere = shipped.substr(0, prints);
  for (size_t at = shipped.find("\n{\n\tNAME \"Print color.jpg-4x6 @ 300dpi, srgb-8");
       at != std::string::npos;
       at = shipped.find("\n{\n\tNAME \"Print color.jpg-4x6 @ 300dpi, srgb-8", at + 1)) {
    const size_t end = shipped.find("\n}\n", at);
    ASSERT_NE(end, std::string::npos);
    everywhere += shipped.substr(at, end + 3 - at);
  }
  const std::string include = "INCLUDE \"ipp-2.0.test\"";
  everywhere.replace(everywhere.find(include), include.size(),
                     "INCLUDE \"" + std::string(kIpptoolDir) + "/ipp-2.0.test\"");
  const std::string whole = file("ipp-everywhere.test", everywhere);
  struct Suite {
    const char* what;
    std::string test;
  };
  for (const Suite& s : std::vector<Suite>{{"IPP/2.0", "ipp-2.0.test"},
                                           {"IPP Everywhere", whole}}) {
    EXPECT_EQ(ipptool(s.test, &out, "-V 2.0 -t -f " + jpeg), 0) << s.what << "\n" << out;
  }
  // The sample raster went through all three of its print tests (as it
  // comes, deflated, gzipped), and the last card out is the card it shows.
  std::vector<std::string> sampleLines;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Print color.jpg-4x6 @ 300dpi, srgb-8") != std::string::npos &&
        line.find("[0") == std::string::npos)  // not a "[0001]" of a busy printer's repeat
      sampleLines.push_back(line);
  ASSERT_EQ(sampleLines.size(), 3u) << out;
  for (const std::string& line : sampleLines) EXPECT_NE(line.find("[PASS]"), std::string::npos) << line;
  const std::string idle = request("no-jobs.test", "Get-Jobs",
                                   "\tATTR keyword which-jobs not-completed\n"
                                   "\tSTATUS successful-ok\n\tEXPECT !job-id\n");
  ASSERT_TRUE(waitFor([&] { return ipptool(idle, &out) == 0; }, 120s)) << out << app_.log();
  std::string last;
  for (const auto& entry : std::filesystem::directory_iterator(module_->root() + "/sim/printer/cards")) {
    const std::string name = entry.path().filename().string();
    if (name.find("-front.png") != std::string::npos && name > last) last = name;
  }
  ASSERT_FALSE(last.empty());
  compareCards(card(last.substr(0, last.size() - 4)), expectedCard(sampleCard()),
               "PWG raster, " + last);
}

TEST_F(PrinterAppTest, ADriverlessCupsQueuePrintsPngAndPdfOneAndTwoSidedAsTheCardsTheyShow) {
  CupsdProcess cups;
  std::string error, out;
  ASSERT_TRUE(cups.start(&error)) << error;
  // As a person types it: CUPS reads the printer's attributes itself.
  ASSERT_EQ(cups.run("lpadmin -p Card -E -v " + uri() + " -m everywhere", &out), 0)
      << out << cups.errorLog();
  const cv::Mat input = sampleCard();
  cv::Mat back(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(back, cv::Rect(600, 200, 300, 300), cv::Scalar(220, 80, 30), cv::FILLED);
  struct Document {
    const char* what;
    std::string name, content, options;
    std::vector<std::pair<const char*, cv::Mat>> sides;  // the printed panels and their input
  };
  for (const Document& d : std::vector<Document>{
           {"PNG", "card.png", encoded(input, ".png"), "", {{"card-0001-front", input}}},
           {"PDF", "card.pdf", pdfOf({input}), "", {{"card-0002-front", input}}},
           {"two-sided PDF", "fb.pdf", pdfOf({input, back}), "-o sides=two-sided-long-edge ",
            {{"card-0003-front", input}, {"card-0003-back", back}}}}) {
    const int job = cups.submit("-d Card " + d.options + file(d.name, d.content), &out);
    ASSERT_GT(job, 0) << out;
    ASSERT_TRUE(cups.waitJobState(job, "completed", 90s))
        << d.what << ": job " << job << " is " << cups.jobState(job) << "\n"
        << cups.errorLog().substr(0, 20000) << app_.log();
    for (const auto& [panel, shown] : d.sides)
      compareCards(card(panel), expectedCard(shown), std::string(d.what) + " " + panel);
    if (HasFailure()) ADD_FAILURE() << "what the application got:\n" << documentsSeen();
  }
  EXPECT_EQ(module_->cardsPrinted(), 4);  // sides
  // Each job counts the sides of the card the printer confirmed.
  for (auto [job, sides] : std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 2}}) {
    EXPECT_TRUE(jobEnds(job, 9, sides, "", &out, 10s)) << "job " << job << "\n" << out;
  }
}

// A job ends with the sides of the cards the printer confirmed out, and no
// more: a card that jams (one-sided, or the front of a two-sided job still
// waiting for its back) is not counted, and a job asking for what the
// printer does not do (overrides for some of its pages) is refused, not
// printed with other settings than asked.
TEST_F(PrinterAppTest, AJobCountsOnlyTheSidesThePrinterConfirmedOut) {
  struct Case {
    const char* what;
    const char* printer;  // a control line first ("" none)
    std::string job;      // job attributes beyond the document's
    int state;            // the job's end: 9 completed, 8 aborted
    int impressions;
    int cards;            // sides the printer printed for it
    const char* message;  // in its job-state-message ("" any)
  };
  const std::string twoSided = "\tATTR keyword sides two-sided-long-edge\n";
  const std::string overrides =
      "\tATTR collection overrides {\n\t\tMEMBER rangeOfInteger pages 1-1\n"
      "\t\tMEMBER rangeOfInteger document-numbers 1-1\n"
      "\t\tMEMBER keyword print-color-mode monochrome\n\t}\n";
  for (const Case& c : std::vector<Case>{
           {"a job with overrides", "", overrides, 8, 0, 0, "does not apply overrides"},
           {"a two-sided job of one page (its back blank)", "", twoSided, 9, 1, 1, ""},
           {"the front of a two-sided job that jams", "failnext 0x2", twoSided, 8, 0, 0, ""},
           {"a card that jams", "failnext 0x2", "", 8, 0, 0, ""}}) {
    const int before = module_->cardsPrinted();
    if (*c.printer != '\0') {
      ASSERT_EQ(module_->printer(c.printer).rfind("OK", 0), 0u) << c.what;
    }
    std::string out;
    const int job = printCard(c.job, &out);
    ASSERT_GT(job, 0) << c.what << "\n" << out;
    EXPECT_TRUE(jobEnds(job, c.state, c.impressions, c.message, &out))
        << c.what << "\n" << out << app_.log();
    EXPECT_EQ(module_->cardsPrinted(), before + c.cards) << c.what;
  }
}

// The module cut off while a card is being printed: that card may or may
// not be out, so its job ends there and says so, and nothing prints it
// again, neither when the module is back nor when the next job comes.
TEST_F(PrinterAppTest, ACardCutOffOnItsWayIsNeverPrintedAgain) {
  std::string out, error;
  const int job = jobWithACardUnderTheHead(&out);
  ASSERT_GT(job, 0) << out;
  ASSERT_EQ(::kill(module_->serverPid(), SIGKILL), 0);
  ASSERT_TRUE(module_->restartServer(&error)) << error;
  EXPECT_TRUE(jobEnds(job, 8, 0, "card 1 unknown, check the output tray", &out, 120s))
      << out << app_.log();
  nextJobPrintsOneCard();
  // The cut-off card (if it came out) and the next job's: the second copy
  // never started and the first never went again.
  EXPECT_LE(module_->cardsPrinted(), 2) << module_->printer("state");
}

// The application stopped and started again while a job's card is being
// printed: PAPPL keeps the job but never runs it again (it stays
// "processing"), so none of its cards goes twice; the next job prints.
TEST_F(PrinterAppTest, AJobCutOffByARestartPrintsNoCardTwice) {
  std::string out, error;
  const int job = jobWithACardUnderTheHead(&out);
  ASSERT_GT(job, 0) << out;
  ASSERT_TRUE(app_.restart(&error)) << error;
  nextJobPrintsOneCard();
  // Three cards asked for, the cut-off ones counted whether or not they came out.
  EXPECT_LE(module_->cardsPrinted(), 3) << module_->printer("state");
}

// A job that comes while its module cannot be reached: PAPPL stops the
// printer and tries again; once the module is back the card prints, once.
TEST_F(PrinterAppTest, AJobForAnUnreachableModulePrintsOnceWhenItIsBack) {
  std::string out, error;
  module_->stopServer();
  const int job = printCard("", &out);
  ASSERT_GT(job, 0) << out;
  EXPECT_TRUE(waitFor([&] {
    ipptool("get-printer-attributes.test", &out, "-tv");
    return out.find("printer-state (enum) = stopped") != std::string::npos;
  }, 60s)) << out << app_.log();
  ASSERT_TRUE(module_->restartServer(&error)) << error;
  EXPECT_TRUE(jobEnds(job, 9, 1, "", &out, 120s)) << out << app_.log();
  EXPECT_EQ(module_->cardsPrinted(), 1);
}

TEST_F(PrinterAppTest, APdfPageOfTwoHundredInchesPrintsScaledToTheCard) {
  // At 300 dpi its raster would take 11 GB; it is scaled to the card first.
  const std::string page = "1 0 0 rg 0 0 14400 14400 re f";
  const std::string pdf =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] /Contents 4 0 R >>\n"
      "endobj\n4 0 obj\n<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page +
      "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  std::string out;
  ASSERT_EQ(ipptool("print-job.test", &out, "-t -f " + file("huge.pdf", pdf)), 0) << out;
  EXPECT_TRUE(waitFor([&] { return module_->cardsPrinted() == 1; }, 60s)) << app_.log();
}

// The printer's page links to its cleaning page. The cleaning runs from the
// page's own form only (PAPPL's session field), only once the printer is
// ready for the cleaning card, and the page says how it went.
TEST_F(PrinterAppTest, ThePrintersWebPageCleansThePrinterOnceItIsReadyForTheCleaningCard) {
  std::string page;
  const std::string home = printerPage();
  ASSERT_FALSE(home.empty()) << app_.log();
  ASSERT_EQ(browse(home, &page), 0) << page;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("href=\"([^\"]*/clean)\">Clean the printer<")))
      << page;
  const std::string clean = home.substr(0, home.find('/', home.find("//") + 2)) + m[1].str();
  ASSERT_EQ(browse(clean, &page), 0) << page;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"session\" value=\"([^\"]+)\"")))
      << page;
  const std::string session = "--data-urlencode session=" + m[1].str() + " ";
  struct Case {
    const char* what;
    std::vector<const char*> printer;  // control lines first
    std::string form;
    const char* says;
    int cleanings;  // the printer's count after it
  };
  for (const Case& c : std::vector<Case>{
           {"a form from elsewhere", {}, "--data-urlencode session=forged ", "not this page's", 0},
           {"the cover closed", {}, session, "Not cleaned: the cover is closed", 0},
           {"cards in the hopper", {"cover open"}, session, "Not cleaned: the hopper holds cards", 0},
           {"ready for the cleaning card", {"hopper 0"}, session, "The printer is cleaned.", 1}}) {
    for (const char* line : c.printer) ASSERT_EQ(module_->printer(line).rfind("OK", 0), 0u) << line;
    ASSERT_EQ(browse(c.form + clean, &page), 0) << c.what << "\n" << page;
    EXPECT_NE(page.find(c.says), std::string::npos) << c.what << "\n" << page;
    EXPECT_EQ(printerCount("cleanings"), c.cleanings) << c.what;
  }
  EXPECT_NE(app_.appLog().find("The printer is cleaned."), std::string::npos)
      << app_.log();
  EXPECT_EQ(module_->cardsPrinted(), 0);
}

TEST_F(PrinterAppTest, IdentifyPrinterBeepsThePrinter) {
  const std::string identify =
      request("identify.test", "Identify-Printer", "\tSTATUS successful-ok\n");
  ASSERT_EQ(printerCount("beeps"), 0);
  std::string out;
  ASSERT_EQ(ipptool(identify, &out, "-t"), 0) << out;
  EXPECT_TRUE(waitFor([&] { return printerCount("beeps") == 1; }, 20s))
      << module_->printer("state") << app_.log();
}

// IPPS on the application's port, with the certificate it made at its
// first start and keeps: a client that pinned it meets the same one after
// a restart.
TEST_F(PrinterAppTest, IppsAnswersWithTheCertificateTheAppKeepsAcrossARestart) {
  const std::string ipps = "ipps://" + net_.pcAddress() + ":" + std::to_string(kAppPort) +
                           "/ipp/print";
  const std::string fingerprint =
      "openssl s_client -connect " + net_.pcAddress() + ":" + std::to_string(kAppPort) +
      " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256";
  std::string out, first, second;
  const std::string attributes = std::string(kIpptoolDir) + "/get-printer-attributes.test";
  EXPECT_EQ(app_.run("ipptool -T 30 -t " + ipps + " " + attributes, &out), 0) << out;
  ASSERT_EQ(app_.run(fingerprint, &first), 0) << first;
  ASSERT_NE(first.find("Fingerprint="), std::string::npos) << first;
  std::string error;
  ASSERT_TRUE(app_.restart(&error)) << error;
  EXPECT_TRUE(waitFor([&] {
    return app_.run("ipptool -T 30 -t " + ipps + " " + attributes, &out) == 0;
  }, 30s)) << out << app_.log();
  ASSERT_EQ(app_.run(fingerprint, &second), 0) << second;
  EXPECT_EQ(second, first);
}

// A jam reported by the printer shows in printer-state-reasons and on the
// printer's web page in words, as a person at a browser sees the printer.
TEST_F(PrinterAppTest, AJamReportedByThePrinterShowsInPrinterStateReasonsAndOnTheWebPage) {
  const std::string query = request("reasons.test", "Get-Printer-Attributes",
                                    "\tATTR keyword requested-attributes printer-state-reasons\n"
                                    "\tSTATUS successful-ok\n"
                                    "\tDISPLAY printer-state-reasons\n");
  const std::string home = printerPage();
  ASSERT_FALSE(home.empty()) << app_.log();
  std::string out, page;
  ipptool(query, &out);
  EXPECT_EQ(out.find("media-jam"), std::string::npos) << out;
  ASSERT_EQ(browse(home, &page), 0) << page;
  EXPECT_EQ(page.find("Paper jam"), std::string::npos) << page;
  ASSERT_EQ(module_->printer("fault 0x2").rfind("OK", 0), 0u);
  EXPECT_TRUE(waitFor([&] {
    ipptool(query, &out);
    return out.find("media-jam") != std::string::npos;
  }, 30s)) << out << app_.log();
  EXPECT_TRUE(waitFor([&] {
    browse(home, &page);
    return page.find("Paper jam") != std::string::npos;
  }, 30s)) << page << app_.log();
}

}  // namespace
}  // namespace tavik::test
