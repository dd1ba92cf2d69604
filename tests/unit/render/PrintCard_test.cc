// A card from the page to the virtual printer, as the OCP Print command
// sends it: the print image section by section through PrinterApi's
// print-data transfer, then the wait for the end of printing.
#include "base/ResultCodes.h"
#include "printer/PrinterApi.h"
#include "printer/PrinterPort.h"
#include "render/PageDraw.h"
#include "render/PrintDataTransfer.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "sim/printer/PrinterModel.h"
#include "sim/printer/VirtualPrinter.h"
#include "tests/support/ModuleRig.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavik {
namespace {

// Device listing passed to startPrinter: one device entry with bus, identifier and string lines
// for the virtual printer.
const char* kPrinterList =
    "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=12   MxCh= 0\n"
    "P:  Vendor=0016 ProdID=0D20 Rev= 1.04\n"
    "S:  Manufacturer=Tavik\n"
    "S:  Product=TC-D200\n"
    "S:  SerialNumber=TD2A0012345\n";

class PrintCard : public ::testing::Test, protected test::ModuleRig {
 protected:
  // Simulation settings used by every test of the fixture, with two hoppers.
  static sim::PrinterConfig config() {
    sim::PrinterConfig c;
    c.timeScale = 0.05;
    c.hopperCount = 2;
    return c;
  }
  // The printer is started before the port and API are made. api_ keeps a reference to *port_; as
  // a member of the derived class it is destroyed before the rig's own members, so the port
  // outlives it.
  void SetUp() override {
    startPrinter(config(), kPrinterList);
    port_ = std::make_unique<PrinterPort>();
    api_ = std::make_unique<PrinterApi>(*port_);
  }

  std::unique_ptr<PrinterApi> api_;
};

TEST_F(PrintCard, SentSectionBySectionAndPrintedAsMade) {
  PrintPagePtr page(PageCreate());
  ASSERT_EQ(PageInit(page.get(), kOrientationLandscape, 0, 1), 1);
  // A filled colour circle and a resin QR code give the card content on two panels.
  ASSERT_EQ(PageDrawCircle(page.get(), kPanelColor, 100, 100, 400, 400, 200, 40, 40, 1, 1), 1);
  ASSERT_EQ(PageDrawBarcode(page.get(), kPanelResin, 500, 200, 950, 500, 0, 0, 0, "QRCODE",
                            kAlignRight, 8, "TAVIK", -1, 0),
            1);
  // The page is encoded once and decoded again, so the test holds the exact panel lines the
  // printer should receive.
  ASSERT_EQ(PageMakePrn(page.get()), 1);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(PagePrnBytes(page.get(), &bytes), 1);
  prn::PrnImage made;
  std::string error;
  ASSERT_TRUE(prn::decodePrnImage(bytes.data(), bytes.size(), &made, &error)) << error;

  // The card is taken in before any print data is sent.
  ASSERT_EQ(api_->cardIn(), rc::kSuccess);
  PrintDataTransfer<PrinterApi> transfer(*api_);
  ASSERT_EQ(PageSendPrn(page.get(), transfer, 1), rc::kSuccess);
  // Waits up to 20 seconds for the virtual printer to finish one card.
  ASSERT_TRUE(printer_->model().waitForCardFiles(1, std::chrono::seconds(20)));
  const auto sides = printer_->model().printedSides();
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_EQ(sides[0].side, "front");
  const prn::PrnImage& printed = *sides[0].image;
  // The landscape page reaches the printer turned: 636 wide and 1012 high.
  EXPECT_EQ(printed.width, 636);
  EXPECT_EQ(printed.height, 1012);
  ASSERT_EQ(printed.panels.size(), made.panels.size());
  // Every line of every panel must arrive unchanged: made.line gives width samples of one line,
  // and the printed samples are stored row after row at printed.width.
  for (size_t s = 0; s < made.panels.size(); ++s) {
    ASSERT_EQ(printed.panels[s].id, made.panels[s].id);
    for (size_t y = 0; y < made.panels[s].lineCount; ++y) {
      const uint8_t* line = made.line(made.panels[s], made.panels[s].firstLine + y);
      ASSERT_TRUE(std::equal(line, line + made.width,
                             printed.panels[s].samples.begin() + y * printed.width))
          << "panel " << int(made.panels[s].id) << " line " << y;
    }
  }
}

}  // namespace
}  // namespace tavik
