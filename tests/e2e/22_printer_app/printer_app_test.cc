// tavik-printer-app with its real peers: the real module with the virtual
// printer on a private network, the application with a D-Bus and an
// avahi-daemon of its own (PrinterAppStack), Debian's ippfind and ipptool.
// Nothing leaves the test's network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "render/PrintPage.h"
#include "tests/e2e/22_printer_app/PrinterAppStack.h"
#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestNetwork.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAppPort = 8631;
constexpr char kIpptoolDir[] = "/usr/share/cups/ipptool";

// A landscape card with something in every corner: a gradient, four
// colour blocks and a dark (not black) marker at the top left.
cv::Mat sampleCard() {
  cv::Mat m(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int x = 0; x < m.cols; ++x)
    m.col(x).rowRange(480, 600).setTo(cv::Scalar(255 - x / 4, 128, x / 4));
  cv::rectangle(m, cv::Rect(60, 60, 120, 120), cv::Scalar(60, 40, 40), cv::FILLED);
  cv::rectangle(m, cv::Rect(240, 120, 240, 240), cv::Scalar(40, 40, 220), cv::FILLED);
  cv::rectangle(m, cv::Rect(528, 120, 216, 240), cv::Scalar(40, 200, 40), cv::FILLED);
  cv::rectangle(m, cv::Rect(792, 60, 168, 360), cv::Scalar(220, 80, 30), cv::FILLED);
  return m;
}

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

  TestNetwork net_;  // first: it outlives everything on it
  std::unique_ptr<FirmwareProcess> module_;
  PrinterAppStack app_;
  std::string work_;
};

TEST_F(PrinterAppTest, IppfindAndTheConformanceTestsFindAndPassThePrinter) {
  std::string out;
  // Announced through this stack's own Avahi, with the _print subtype.
  ASSERT_TRUE(waitFor([&] {
    app_.run("ippfind -T 3 _ipp._tcp,_print", &out);
    return out.find(":" + std::to_string(kAppPort) + "/ipp/print") != std::string::npos;
  }, 30s)) << out << app_.log();

  // The print tests of the suites need a document: a card as JPEG. The
  // IPP Everywhere suite is run up to its print sections (its required
  // operations and attributes), which need the PWG's sample files.
  const std::string jpeg = file("card.jpg", encoded(sampleCard(), ".jpg"));
  std::string everywhere = readFile(std::string(kIpptoolDir) + "/ipp-everywhere.test");
  const size_t prints = everywhere.find("\n{\n\tNAME \"Print ");
  ASSERT_NE(prints, std::string::npos);
  everywhere = everywhere.substr(0, prints);
  const std::string include = "INCLUDE \"ipp-2.0.test\"";
  everywhere.replace(everywhere.find(include), include.size(),
                     "INCLUDE \"" + std::string(kIpptoolDir) + "/ipp-2.0.test\"");
  const std::string required = file("ipp-everywhere-required.test", everywhere);
  struct Suite {
    const char* what;
    std::string test;
  };
  for (const Suite& s : std::vector<Suite>{{"IPP/2.0", "ipp-2.0.test"},
                                           {"IPP Everywhere, required attributes", required}}) {
    EXPECT_EQ(ipptool(s.test, &out, "-V 2.0 -t -f " + jpeg), 0) << s.what << "\n" << out;
  }
}

TEST_F(PrinterAppTest, AJamReportedByThePrinterShowsInPrinterStateReasons) {
  const std::string query = file("reasons.test",
                                 "{\n\tOPERATION Get-Printer-Attributes\n"
                                 "\tGROUP operation-attributes-tag\n"
                                 "\tATTR charset attributes-charset utf-8\n"
                                 "\tATTR naturalLanguage attributes-natural-language en\n"
                                 "\tATTR uri printer-uri $uri\n"
                                 "\tATTR keyword requested-attributes printer-state-reasons\n"
                                 "\tSTATUS successful-ok\n"
                                 "\tDISPLAY printer-state-reasons\n}\n");
  std::string out;
  ipptool(query, &out);
  EXPECT_EQ(out.find("media-jam"), std::string::npos) << out;
  ASSERT_EQ(module_->printer("fault 0x2").rfind("OK", 0), 0u);
  EXPECT_TRUE(waitFor([&] {
    ipptool(query, &out);
    return out.find("media-jam") != std::string::npos;
  }, 30s)) << out << app_.log();
}

}  // namespace
}  // namespace tavik::test
