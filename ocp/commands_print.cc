// Page and print commands: compose the card page on its panels and print it.
#include "ocp/OcpCommands.h"
#include "ocp/OcpFiles.h"
#include "ocp/OcpSession.h"
#include "ocp/OcpText.h"
#include "printer/PrinterApi.h"
#include "render/CardVocabulary.h"
#include "render/PageDraw.h"
#include "render/PrintDataTransfer.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"

namespace tavik::ocp {
namespace {

// Every word a drawing or page command takes comes from the card
// vocabulary; unknown words are an argument error.
bool lookup(CardWordList list, const std::string& word, int* value) {
  return cardWordValue(list, word, value);
}

constexpr CardWordList kPanels = CardWordList::kPanel;
constexpr CardWordList kAligns = CardWordList::kAlign;
constexpr CardWordList kScales = CardWordList::kScale;
constexpr CardWordList kOrientations = CardWordList::kOrientation;

// The page drawing functions return 1 on success; any other value becomes kErrOcpDraw.
ResultCode drawn(int ok) { return ok == 1 ? rc::kSuccess : rc::kErrOcpDraw; }

// sx sy ex ey r g b: arguments 2 to 8.
struct Box {
  int sx, sy, ex, ey, r, g, b;
  // Reads a[2] to a[8] directly, so `a` must hold at least nine entries.
  explicit Box(const Args& a)
      : sx(numberArg(a[2])),
        sy(numberArg(a[3])),
        ex(numberArg(a[4])),
        ey(numberArg(a[5])),
        r(numberArg(a[6])),
        g(numberArg(a[7])),
        b(numberArg(a[8])) {}
};

// "FILLED" and "F" in any case mark a filled shape.
bool isFilled(const std::string& word) { return sameWord(word, "FILLED") || sameWord(word, "F"); }

using ShapeDraw = int (*)(PrintPage*, int, int, int, int, int, int, int, int, int, int);

ResultCode shape(OcpSession& s, const Args& a, ShapeDraw draw) {
  int panel = 0;
  if (!lookup(kPanels, a[1], &panel)) return rc::kErrOcpArgument;
  Box box(a);
  // Argument 9 serves twice: "F" gives 0 as the number and fill 1, while "3" gives 3 and fill 0.
  return drawn(draw(s.page(), panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b,
                    numberArg(a[9]), isFilled(a[9]) ? 1 : 0));
}

}  // namespace

ResultCode initPage(OcpSession& s, const Args& a, std::string*) {
  int orientation = 0;
  if (!lookup(kOrientations, a[1], &orientation)) return rc::kErrOcpArgument;
  uint32_t ribbon = 0;
  // The ribbon is read first because the page's ribbon code and type derive from it; if the query
  // fails, the printer's code is returned and the page is not touched.
  ResultCode r = s.printer().getRibbonType(&ribbon);
  if (r != rc::kSuccess) return r;
  // A missing page and a failed initialisation are both reported as kErrOcpMemory.
  if (s.page() == nullptr ||
      PageInit(s.page(), orientation, PageRibbonCode(ribbon), PageRibbonType(ribbon)) != 1)
    return rc::kErrOcpMemory;
  return rc::kSuccess;
}

ResultCode setPage(OcpSession& s, const Args& a, std::string*) {
  // Each page setting carries its own word list, against which a[2] is checked before the value is
  // stored in the page.
  const PageSetting* setting = findPageSetting(a[1]);
  int value = 0;
  if (setting == nullptr || !lookup(setting->values, a[2], &value)) return rc::kErrOcpArgument;
  setting->store(*s.page(), value);
  return rc::kSuccess;
}

ResultCode clearPage(OcpSession& s, const Args&, std::string*) {
  // Any failure to clear becomes the generic kFail.
  return PageClear(s.page()) == 1 ? rc::kSuccess : rc::kFail;
}

ResultCode print(OcpSession& s, const Args& a, std::string*) {
  // "PRINT" waits (flag 1); "PRINT nowait" in any case passes 0; any other single extra word is an
  // argument error.
  const bool noWait = a.size() == 2;
  if (noWait && !sameWord(a[1], "NOWAIT")) return rc::kErrOcpArgument;
  // The printer data is built from the page before anything is sent; if that fails, nothing is
  // transferred.
  if (PageMakePrn(s.page()) != 1) return rc::kErrOcpMakePrn;
  PrintDataTransfer<PrinterApi> transfer(s.printer());
  ResultCode r = PageSendPrn(s.page(), transfer, noWait ? 0 : 1);
  // PageRelease runs whatever the send returned, and the send's result is what the command
  // reports.
  PageRelease(s.page());
  return r;
}

// Needs no page: it only asks the printer to print.
ResultCode doPrint(OcpSession& s, const Args&, std::string*) { return s.printer().doPrint(); }

ResultCode drawLine(OcpSession& s, const Args& a, std::string*) {
  int panel = 0;
  if (!lookup(kPanels, a[1], &panel)) return rc::kErrOcpArgument;
  Box box(a);
  // Argument 9 is passed as a number after the colour.
  return drawn(PageDrawLine(s.page(), panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b,
                            numberArg(a[9])));
}

ResultCode drawRectangle(OcpSession& s, const Args& a, std::string*) {
  return shape(s, a, PageDrawRectangle);
}

ResultCode drawCircle(OcpSession& s, const Args& a, std::string*) {
  return shape(s, a, PageDrawCircle);
}

ResultCode drawText(OcpSession& s, const Args& a, std::string*) {
  int panel = 0, align = 0;
  if (!lookup(kPanels, a[1], &panel)) return rc::kErrOcpArgument;
  std::string font = a[9];
  // "default" in any case is passed on unchanged; any other font must be a plain file name and is
  // looked up under kFontDir.
  if (!sameWord(font, "default")) {
    // Fonts come from the store only.
    if (!isPlainFileName(font)) return rc::kErrOcpArgument;
    font = kFontDir + font;
  }
  if (!lookup(kAligns, a[10], &align)) return rc::kErrOcpArgument;
  Box box(a);
  // Argument 12 is the text, passed with the session's current encoding.
  return drawn(PageDrawText(s.page(), panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b,
                            font, align, numberArg(a[11]), s.encoding(), a[12]));
}

ResultCode drawBarcode(OcpSession& s, const Args& a, std::string*) {
  int panel = 0, align = 0;
  if (!lookup(kPanels, a[1], &panel) || !lookup(kAligns, a[10], &align)) return rc::kErrOcpArgument;
  // 13 arguments give -1 and 0, 14 give a[13] and 0, and 15 give a[13] and a[14].
  int opt1 = a.size() >= 14 ? numberArg(a[13]) : -1;
  int opt2 = a.size() == 15 ? numberArg(a[14]) : 0;
  Box box(a);
  return drawn(PageDrawBarcode(s.page(), panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b,
                               a[9], align, numberArg(a[11]), a[12], opt1, opt2));
}

ResultCode drawImage(OcpSession& s, const Args& a, std::string*) {
  int scale = 0;
  // The scale word is argument 9.
  if (!lookup(kScales, a[9], &scale)) return rc::kErrOcpArgument;
  Box box(a);
  // Images always land on the colour panel; the panel word is not read.
  OcpSession::ImagePlacement p{kPanelColor, box.sx, box.sy, box.ex, box.ey,
                               box.r,       box.g,  box.b,  scale};
  // With 11 arguments, a[10] names a stored image that is drawn at once; otherwise the placement
  // is kept and upload mode starts, so success here means only that the upload has begun.
  if (a.size() == 11) {
    if (!isPlainFileName(a[10])) return rc::kErrOcpArgument;
    return drawn(PageDrawImage(s.page(), p.panel, p.sx, p.sy, p.ex, p.ey, p.r, p.g, p.b, p.scale,
                               kImageDir + a[10]));
  }
  s.beginUpload(OcpSession::kUploadDrawImage, "", p);
  return rc::kSuccess;
}

}  // namespace tavik::ocp
