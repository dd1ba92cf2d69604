// The interpreter: order of checks, argument rules, the SetPage table, the
// store's file names, and commands against the virtual printer.
#include <cstdio>
#include <functional>
#include <thread>

#include "base/ByteOrder.h"
#include "ocp/OcpHelp.h"
#include "printer/PrinterApi.h"
#include "render/PageDraw.h"
#include "render/PrintPage.h"
#include "tests/unit/ocp/OcpFixture.h"

namespace tavik::test {
namespace {

using Commands = OcpFixture;

const std::string kPrompt = "TAVIK TC-D200> ";

// Builds a reply that ends in the prompt shown while the device is open.
std::string result(const char* code) { return std::string(code) + "\r\n" + kPrompt; }

struct OrderCase {
  const char* why;
  std::string line;
  std::string reply;  // without the prompt
};

// Before any open, every command except IsOpenDevice gets "not opened", even an unknown word, and
// the prompt stays "OCP> ". IsOpenDevice ignores its extra arguments.
TEST_F(Commands, ChecksBeforeTheDeviceIsOpen) {
  const OrderCase cases[] = {
      {"a printer command", "GetStatus", "80000344 - Device is not opened"},
      {"an unknown word is not told apart yet", "Frobnicate", "80000344 - Device is not opened"},
      {"a page command", "DrawLine COLOR", "80000344 - Device is not opened"},
      {"IsOpenDevice answers NO", "isopendevice extra args", "NO\r\n00000000 - Success"},
  };
  auto s = connect();
  for (const OrderCase& c : cases)
    EXPECT_EQ(send(*s, c.line + "\r\n"), c.reply + "\r\nOCP> ") << c.why;
}

// Session a holds the printer, so a second open by a reports "already opened". b's open is refused
// as used by another, while IsOpenDevice tells b YES. After a closes, the port owner is 0 and b
// can open; command words are matched without regard to case.
TEST_F(Commands, OpenDeviceTakesThePrinterForOneSession) {
  auto a = openSession();
  auto b = connect();
  EXPECT_EQ(send(*a, "OpenDevice\r\n"), result("80000343 - Device is already opened"));
  EXPECT_EQ(send(*b, "OpenDevice\r\n"), "8000002B - Device is used by other\r\nOCP> ");
  EXPECT_EQ(send(*b, "IsOpenDevice\r\n"), "YES\r\n00000000 - Success\r\nOCP> ");
  EXPECT_EQ(send(*a, "CloseDevice\r\n"), "00000000 - Success\r\nOCP> ");
  EXPECT_EQ(port_->owner(), 0);
  EXPECT_EQ(send(*b, "OPENDEVICE\r\n"), result("00000000 - Success"));
}

// Checks come in a fixed order: the command word, then the argument count, then each word's value.
// Page commands need InitPage before anything else, which is why SetPage and Print with no
// arguments report the page, not the count. Limits show at the boundaries: an encoding of 63
// characters passes and 64 fails, LCD text passes at 16 and fails at 17, a lock password fails at
// 256, and "00" is not taken for a number.
TEST_F(Commands, ArgumentRulesInOrder) {
  const OrderCase cases[] = {
      {"unknown word", "Frobnicate", "80000340 - Command not found"},
      {"card power on without device", "ICPowerOn", "80000341 - Invalid number of arguments"},
      {"card power on, two devices",
       "RFPowerOn IN EX", "80000341 - Invalid number of arguments"},
      {"device word", "ICPowerOn MIDDLE", "80000342 - Invalid argument"},
      {"device word of power off", "RFPowerOff inside", "80000342 - Invalid argument"},
      {"APDU missing", "ICTransmit IN", "80000341 - Invalid number of arguments"},
      {"device word before the APDU", "RFTransmit XX 00A4", "80000342 - Invalid argument"},
      {"APDU without hexadecimal digits", "ICTransmit EX zz", "80000342 - Invalid argument"},
      {"page before count", "SetPage", "80000345 - Page is not initialized"},
      {"page before keyword",
       "DrawLine NOPANEL 1 2 3 4 5 6 7 8", "80000345 - Page is not initialized"},
      {"Print needs a page", "Print", "80000345 - Page is not initialized"},
      {"count", "Move", "80000341 - Invalid number of arguments"},
      {"count too high", "Move PRINT now", "80000341 - Invalid number of arguments"},
      {"keyword", "Move NOWHERE", "80000342 - Invalid argument"},
      {"digits are exact", "Move 00", "80000342 - Invalid argument"},
      {"orientation word checked before the printer",
       "InitPage SIDEWAYS", "80000342 - Invalid argument"},
      {"encoding of 64 characters",
       "SetEncoding " + std::string(64, 'E'), "80000342 - Invalid argument"},
      {"encoding of 63 characters", "SetEncoding " + std::string(63, 'E'), "00000000 - Success"},
      {"LCD text over 16", "SetLCDText 0 ABCDEFGHIJKLMNOPQ", "80000342 - Invalid argument"},
      {"lock password over 255",
       "LockPrinter " + std::string(256, 'p'), "80000342 - Invalid argument"},
      {"no track word", "MagRead X1", "80000342 - Invalid argument"},
      {"no track pair", "MagWrite Hi T1", "80000342 - Invalid argument"},
  };
  auto s = openSession();
  // Transcript size before the cases; it must be unchanged afterwards.
  size_t frames = transcript().size();
  for (const OrderCase& c : cases)
    EXPECT_EQ(send(*s, c.line + "\r\n"), result(c.reply.c_str())) << c.why;
  // Only refusals so far: no frame went to the printer.
  EXPECT_EQ(transcript().size(), frames);
}

// After InitPage LANDSCAPE the page commands check their own counts and words. DrawLine takes a
// panel word and 8 numbers, and OVERLAY parses but fails at drawing. DrawText refuses the
// alignment MIDDLE and accepts the font word in lower case. DrawBarcode needs 12 arguments with
// its data and accepts opt1 and opt2 as two more.
TEST_F(Commands, PageCommandCountsAndWordsOnAReadyPage) {
  const OrderCase cases[] = {
      {"SetPage count", "SetPage SIDE", "80000341 - Invalid number of arguments"},
      {"DrawLine count", "DrawLine COLOR 1 2 3 4 5 6 7", "80000341 - Invalid number of arguments"},
      {"DrawLine panel", "DrawLine NOPANEL 1 2 3 4 5 6 7 8", "80000342 - Invalid argument"},
      {"DrawLine", "DrawLine rgb 10 10 200 10 0 0 0 3", "00000000 - Success"},
      {"overlay is not drawable",
       "DrawLine OVERLAY 10 10 200 10 0 0 0 3", "80000347 - Error on drawing an object"},
      {"filled rectangle", "DrawRectangle BLACK 10 10 50 50 0 0 0 FILLED", "00000000 - Success"},
      {"circle", "DrawCircle UV 10 10 50 50 0 0 0 2", "00000000 - Success"},
      {"text align",
       "DrawText COLOR 0 0 300 40 0 0 0 default MIDDLE 12 x", "80000342 - Invalid argument"},
      {"text",
       "DrawText COLOR 0 0 300 40 0 0 0 DEFAULT LEFT 12 \"Hello world\"", "00000000 - Success"},
      {"barcode count",
       "DrawBarcode COLOR 0 0 300 100 255 255 255 CODE128 LEFT 10",
       "80000341 - Invalid number of arguments"},
      {"barcode",
       "DrawBarcode COLOR 0 0 300 100 255 255 255 CODE128 LEFT 10 12345", "00000000 - Success"},
      {"barcode with opt1 and opt2",
       "DrawBarcode RESIN 0 200 300 400 255 255 255 PDF417 LEFT 10 12345 2 4",
       "00000000 - Success"},
      {"unknown barcode",
       "DrawBarcode RESIN 0 200 300 400 255 255 255 NOCODE LEFT 10 1",
       "80000347 - Error on drawing an object"},
      {"image scale", "DrawImage COLOR 0 0 10 10 0 0 0 HUGE x.bmp", "80000342 - Invalid argument"},
      {"missing image",
       "DrawImage COLOR 0 0 10 10 0 0 0 BEST none.bmp", "80000347 - Error on drawing an object"},
      {"Print word", "Print LATER", "80000342 - Invalid argument"},
      {"ClearPage", "ClearPage", "00000000 - Success"},
  };
  auto s = openSession();
  EXPECT_EQ(send(*s, "InitPage LANDSCAPE\r\n"), result("00000000 - Success"));
  for (const OrderCase& c : cases)
    EXPECT_EQ(send(*s, c.line + "\r\n"), result(c.reply.c_str())) << c.why;
}

// option and value are typed on the command line, and field reads back the page value they set.
struct SetPageCase {
  std::string option, value;
  std::function<int64_t(const PrintPage&)> field;
  int64_t expected;
};

// Each case sets one option and reads the field it changes; option and value words are matched
// without regard to case. For example, EJECT NO gives 128 and YES gives 0.
TEST_F(Commands, SetPageTable) {
  auto side = [](const PrintPage& p) { return int64_t(p.prop.side); };
  auto orientation = [](const PrintPage& p) { return int64_t(p.prop.orientation); };
  auto eject = [](const PrintPage& p) { return int64_t(p.oemdev.dwEjectCard); };
  auto mode = [](const PrintPage& p) { return int64_t(p.oemdev.dwDocQuality); };
  auto dither = [](const PrintPage& p) { return int64_t(p.oemdev.dwDocDither); };
  auto lami = [](const PrintPage& p) { return int64_t(p.oemdev.dwDocLamiSide); };
  auto overlay = [](const PrintPage& p) { return int64_t(p.oemdev.dwDocLamiOverlay); };
  const SetPageCase cases[] = {
      {"SIDE", "BACK", side, 1},          {"side", "front", side, 0},
      {"ORIENTATION", "PORTRAIT", orientation, 1},
      {"ORIENTATION", "LANDSCAPE", orientation, 2},
      {"EJECT", "NO", eject, 128},        {"EJECT", "YES", eject, 0},
      {"MODE", "PARTIAL", mode, 2},       {"MODE", "STANDARD", mode, 0},
      {"DITHER", "HALFTONE", dither, 3},  {"DITHER", "RANDOM", dither, 1},
      {"DITHER", "DIFFUSION", dither, 2}, {"DITHER", "THRESHOLD", dither, 0},
      {"LAMINATION", "BOTH", lami, 3},    {"LAMINATION", "TOP", lami, 1},
      {"LAMINATION", "BOTTOM", lami, 2},  {"LAMINATION", "NO", lami, 0},
      {"OVERLAY", "YES", overlay, 1},     {"OVERLAY", "NO", overlay, 0},
  };
  auto s = openSession();
  EXPECT_EQ(send(*s, "InitPage PORTRAIT\r\n"), result("00000000 - Success"));
  for (const SetPageCase& c : cases) {
    EXPECT_EQ(send(*s, "SetPage " + c.option + " " + c.value + "\r\n"),
              result("00000000 - Success"))
        << c.option << " " << c.value;
    EXPECT_EQ(c.field(*s->page()), c.expected) << c.option << " " << c.value;
  }
  // The help's spelling is not a value; unknown options are refused too.
  for (const char* line : {"SetPage DITHER FIDDUSION", "SetPage COLOUR RED", "SetPage SIDE UP"}) {
    EXPECT_EQ(send(*s, std::string(line) + "\r\n"), result("80000342 - Invalid argument")) << line;
  }
  // The refused DITHER line leaves the last value set, THRESHOLD, which is 0.
  EXPECT_EQ(s->page()->oemdev.dwDocDither, 0u);
}

// The page a command drew on, against the same drawing made directly.
bool samePanels(PrintPage* a, PrintPage* b) {
  // Two pages match only when all three panels exist on both and their largest per-pixel
  // difference is 0.
  for (int panel : {kPanelColor, kPanelResin, kPanelFluorescent}) {
    cv::Mat* x = PageGetPanel(a, panel);
    cv::Mat* y = PageGetPanel(b, panel);
    if (x == nullptr || y == nullptr || cv::norm(*x, *y, cv::NORM_INF) != 0) return false;
  }
  return true;
}

TEST_F(Commands, ArgumentsReachTheDrawingAsTyped) {
  auto s = openSession();  // makes the store's directories
  // A 2x2 8-bit greyscale PGM placed in the image store.
  ASSERT_TRUE(writeFile(root_.path("/flash/ocp/images/g.pgm"),
                        std::string("P5\n2 2\n255\n") + std::string("\x10\x80\xF0\x40", 4)));
  PrintPagePtr direct(PageCreate());
  // direct gets the same setup as InitPage LANDSCAPE. The panel word BLACK corresponds to
  // kPanelResin in the direct call.
  ASSERT_EQ(PageInit(direct.get(), kOrientationLandscape, 0, 1), 1);
  EXPECT_EQ(send(*s, "InitPage LANDSCAPE\r\n"), result("00000000 - Success"));
  // 15 arguments: opt1 and opt2 both reach the barcode.
  EXPECT_EQ(send(*s, "DrawBarcode BLACK 0 0 500 300 255 255 255 PDF417 LEFT 10 12345 2 4\r\n"),
            result("00000000 - Success"));
  ASSERT_EQ(PageDrawBarcode(direct.get(), kPanelResin, 0, 0, 500, 300, 255, 255, 255, "PDF417",
                            kAlignLeft, 10, "12345", 2, 4), 1);
  EXPECT_TRUE(samePanels(s->page(), direct.get()));
  // A file image lands on the colour panel whatever the panel word.
  EXPECT_EQ(send(*s, "DrawImage RESIN 600 10 700 110 255 255 255 FULL g.pgm\r\n"),
            result("00000000 - Success"));
  // The bare name typed on the command line is looked up under /flash/ocp/images.
  ASSERT_EQ(PageDrawImage(direct.get(), kPanelColor, 600, 10, 700, 110, 255, 255, 255, kScaleFull,
                          "/flash/ocp/images/g.pgm"), 1);
  EXPECT_TRUE(samePanels(s->page(), direct.get()));
  // The check can fail: other options draw another symbol.
  PrintPagePtr other(PageCreate());
  ASSERT_EQ(PageInit(other.get(), kOrientationLandscape, 0, 1), 1);
  ASSERT_EQ(PageDrawBarcode(other.get(), kPanelResin, 0, 0, 500, 300, 255, 255, 255, "PDF417",
                            kAlignLeft, 10, "12345", 2, 0), 1);
  EXPECT_FALSE(samePanels(s->page(), other.get()));
}

struct CleanCase {
  const char* why;
  bool coverOpen;
  int hopper;
  std::string reply;
  bool cleaned;
};

// Cleaning runs only with the cover open and the hopper empty. Otherwise it is refused and no
// cleaning is counted.
TEST_F(Commands, CleanPrinterOnlyWhenThePrinterIsReadyForIt) {
  const CleanCase cases[] = {
      {"cover closed", false, 0, "80000352 - Printer in not ready to clean", false},
      {"cards in the hopper", true, 5, "80000352 - Printer in not ready to clean", false},
      {"cover open and hopper empty", true, 0, "00000000 - Success", true},
  };
  auto s = openSession();
  for (const CleanCase& c : cases) {
    printer_->model().setCoverOpen(c.coverOpen);
    printer_->model().setHopper(c.hopper);
    // Waits 60 ms so the port's status, kept for 50 ms, reflects the new cover and hopper state.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Reads the simulated clock just before the command, so only this command's sleeps are
    // counted.
    int64_t slept = clock_.sleptMs();
    EXPECT_EQ(send(*s, "CleanPrinter\r\n"), result(c.reply.c_str())) << c.why;
    EXPECT_EQ(printer_->model().stateJson().find("\"cleanings\":1") != std::string::npos,
              c.cleaned)
        << c.why << printer_->model().stateJson();
    // The cleaning is watched once a second after a first second.
    EXPECT_EQ(clock_.sleptMs() - slept >= 1000, c.cleaned) << c.why;
  }
}

// Names with a slash, "..", a wildcard in a longer name, or 64 characters are refused before any
// file is touched. The file outside the images directory survives, and upload mode stays off.
TEST_F(Commands, FileNamesStayInsideTheStore) {
  auto s = openSession();
  ASSERT_TRUE(writeFile(root_.path("/flash/ocp/secret"), "keep"));
  ASSERT_TRUE(writeFile(root_.path("/flash/ocp/images/a.bmp"), "1234"));
  ASSERT_TRUE(writeFile(root_.path("/flash/ocp/images/b.bmp"), "12"));
  EXPECT_EQ(send(*s, "InitPage LANDSCAPE\r\n"), result("00000000 - Success"));
  const std::string refused = "80000342 - Invalid argument";
  const OrderCase cases[] = {
      {"remove up and out", "RemoveImage ../secret", refused},
      {"remove a pattern", "RemoveImage a*b", refused},
      {"remove a path", "RemoveFont x/y", refused},
      {"upload up and out", "UploadImage ../secret", refused},
      {"upload a path", "UploadFont /etc/passwd", refused},
      {"upload a pattern", "UploadImage *", refused},
      {"upload name of 64 characters", "UploadImage " + std::string(64, 'n'), refused},
      {"draw a file outside", "DrawImage COLOR 0 0 10 10 0 0 0 BEST ../secret", refused},
      {"font outside", "DrawText COLOR 0 0 300 40 0 0 0 ../../tmp/f.ttf LEFT 12 x", refused},
      {"dots alone are no name", "RemoveImage ..", refused},
  };
  for (const OrderCase& c : cases)
    EXPECT_EQ(send(*s, c.line + "\r\n"), result(c.reply.c_str())) << c.why;
  EXPECT_EQ(readFile(root_.path("/flash/ocp/secret")), "keep");
  EXPECT_EQ(s->uploadMode(), OcpSession::kUploadNone);

  // Each listing line is the size right-aligned in 8 columns, two spaces and the name, followed by
  // a count of files.
  std::string listing = send(*s, "ListImage\r\n");
  EXPECT_NE(listing.find("       4  a.bmp\r\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("       2  b.bmp\r\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("2 Files\r\n00000000 - Success\r\n"), std::string::npos) << listing;
  EXPECT_EQ(send(*s, "RemoveImage a.bmp\r\n"), result("00000000 - Success"));
  // Removing a file that is already gone answers "FFFFFFFF - Fail".
  EXPECT_EQ(send(*s, "RemoveImage a.bmp\r\n"), result("FFFFFFFF - Fail"));
  // A lone "*" removes every image, unlike "a*b" above, and the file outside the images directory
  // still stays.
  EXPECT_EQ(send(*s, "RemoveImage *\r\n"), result("00000000 - Success"));
  EXPECT_EQ(send(*s, "ListImage\r\n"), "0 Files\r\n" + result("00000000 - Success"));
  EXPECT_EQ(readFile(root_.path("/flash/ocp/secret")), "keep");
}

TEST_F(Commands, InformationLines) {
  auto s = openSession();
  // Fresh answers each time (the port keeps a status for 50 ms).
  auto status = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return send(*s, "GetStatus\r\n");
  };
  // The first 20 characters of a GetStatus reply: "0x", wordB and wordA as 8 hex digits each, then
  // CR LF.
  auto words = [&] {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X%08X\r\n", printer_->model().wordB(),
                  printer_->model().wordA());
    return std::string(text);
  };
  // With an empty hopper the no-card text appears; with 5 cards that line is gone.
  printer_->model().setHopper(0);
  std::string empty = status();
  EXPECT_EQ(empty.substr(0, 20), words());
  EXPECT_NE(empty.find("- There is no card on the hopper\r\n"), std::string::npos) << empty;
  EXPECT_NE(empty.find("- Dual side printer\r\n00000000 - Success\r\n"), std::string::npos)
      << empty;
  printer_->model().setHopper(5);
  std::string loaded = status();
  EXPECT_EQ(loaded.substr(0, 20), words());
  EXPECT_EQ(loaded.find("- There is no card on the hopper"), std::string::npos) << loaded;
  EXPECT_EQ(send(*s, "GetID\r\n"), "TAVIK TC-D200\r\n" + result("00000000 - Success"));
  EXPECT_EQ(send(*s, "GetVersion\r\n"), "TC-D200 V1.04.12\r\n" + result("00000000 - Success"));
  EXPECT_EQ(send(*s, "GetSerial\r\n"), "TD2A0012345\r\n" + result("00000000 - Success"));
  EXPECT_EQ(send(*s, "GetHeadSerial\r\n"), "HD7731550\r\n" + result("00000000 - Success"));
  EXPECT_EQ(send(*s, "GetRibbonRemain\r\n"), "250\r\n" + result("00000000 - Success"));
  printer_->model().setRibbonType(0x41);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // GetRibbonType prints the low 5 bits and the high 3 bits of byte 8 of the extended status. For
  // example, 0x41 gives "1 2", since 0x41 & 0x1F = 1 and 0x41 >> 5 = 2.
  uint8_t type = printer_->model().extendedStatus()[8];
  EXPECT_EQ(send(*s, "GetRibbonType\r\n"),
            std::to_string(type & 0x1F) + " " + std::to_string(type >> 5) + "\r\n" +
                result("00000000 - Success"));
  // The first 16 bytes of the extended status as two little-endian values,
  // then the status texts of the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::string s2 = send(*s, "GetStatus2\r\n");
  auto ext = printer_->model().extendedStatus();
  char line[64];
  std::snprintf(line, sizeof line, "0x%016llX 0x%016llX\r\n",
                static_cast<unsigned long long>(loadU64(ext.data())),
                static_cast<unsigned long long>(loadU64(ext.data() + 8)));
  std::string texts;
  ocp::appendStatusTexts(loadU64(ext.data()), &texts);
  EXPECT_EQ(s2, line + texts + result("00000000 - Success"));
}

// "MagWrite Hi" writes with high coercivity, and a later write without Hi clears that. MagRead
// prints each track with its byte count.
TEST_F(Commands, MovementAndMagneticOnTheVirtualPrinter) {
  auto s = openSession();
  const std::string ok = result("00000000 - Success");
  EXPECT_EQ(send(*s, "CardIn\r\n"), ok);
  EXPECT_EQ(send(*s, "Move MAGNETIC\r\n"), ok);
  EXPECT_EQ(send(*s, "MagWrite Hi T1 ABC T3 123\r\n"), ok);
  auto card = printer_->model().cardInside();
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->tracks[0], "ABC");
  EXPECT_EQ(card->tracks[2], "123");
  EXPECT_TRUE(card->highCoercivity);
  EXPECT_EQ(send(*s, "MagRead T1 T3\r\n"),
            "TRACK 1: ABC (3 bytes)\r\nTRACK 3: 123 (3 bytes)\r\n" + ok);
  // JIS alone: the read works and shows no track; a buffer query for no
  // track 1 to 3 is the printer's "no track" answer.
  EXPECT_EQ(send(*s, "MagRead JIS\r\n"), ok);
  EXPECT_EQ(send(*s, "MagGetBuffer JIS\r\n"), result("80000022 - No data on magnetic a track"));
  EXPECT_EQ(send(*s, "MagGetBuffer T3\r\n"), "TRACK 3: 123 (3 bytes)\r\n" + ok);
  EXPECT_EQ(send(*s, "MagWrite T2 456\r\n"), ok);
  EXPECT_FALSE(printer_->model().cardInside()->highCoercivity);
  EXPECT_EQ(send(*s, "CardOut\r\n"), ok);
  EXPECT_FALSE(printer_->model().cardInside().has_value());
}

// Runs once with plain Print and once with "Print nowait", each in a fresh session. After either
// print, drawing fails until InitPage is run again.
TEST_F(Commands, PrintLeavesThePageNotReady) {
  for (const char* print : {"Print", "Print nowait"}) {
    auto s = openSession();
    EXPECT_EQ(send(*s, "InitPage LANDSCAPE\r\n"), result("00000000 - Success"));
    EXPECT_EQ(send(*s, "DrawText COLOR 20 20 600 80 0 0 0 default LEFT 20 \"Card\"\r\n"),
              result("00000000 - Success"));
    EXPECT_EQ(send(*s, std::string(print) + "\r\n"), result("00000000 - Success")) << print;
    EXPECT_EQ(send(*s, "DrawLine COLOR 0 0 1 1 0 0 0 1\r\n"),
              result("80000345 - Page is not initialized"));
    // Ends this session before the next one opens, because only one session can hold the printer.
    s.reset();
  }
  // The two prints together must make printedSides reach 2, within up to 20 seconds.
  EXPECT_TRUE(waitFor([&] { return printer_->model().printedSides().size() == 2; },
                      std::chrono::seconds(20)))
      << printer_->model().stateJson();
}

}  // namespace
}  // namespace tavik::test
