/*
 * Turns a line-oriented card description into drawing calls on a PrintPage, and also supplies a
 * built-in sample description. runCardScript splits the text into lines, and runLine picks the
 * command by its first word, ignoring case. The Words reader pulls the arguments out of the rest
 * of the line. Each command yields an empty string on success or a message. The first message ends
 * the run, prefixed with its line number. The page must be set up before any drawing: either an
 * explicit "page" line does it, or the first other command falls back to landscape, ribbon 0, type
 * 1.
 */
#include "tools/cardcompose/CardScript.h"

#include "render/CardVocabulary.h"
#include "render/PageDraw.h"
#include "render/PrintPage.h"

#include <strings.h>

#include <map>
#include <sstream>
#include <vector>

namespace tavik {

namespace {

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A word of one of the card vocabulary's lists, without regard to case; -1
// when the list has no such word.
int keyword(const std::string& word, CardWordList list) {
  // Returns -1 when cardWordValue does not recognise the word, so callers can test for a negative
  // value.
  int value = -1;
  return cardWordValue(list, word, &value) ? value : -1;
}

int panelOf(const std::string& word) { return keyword(word, CardWordList::kPanel); }

int alignOf(const std::string& word) { return keyword(word, CardWordList::kAlign); }

// Reads whitespace-separated words and integers from one line.
class Words {
 public:
  explicit Words(const std::string& line) : in_(line) {}
  bool word(std::string* out) { return static_cast<bool>(in_ >> *out); }
  // The word is used up even when parsing fails, so an optional number that is absent or bad still
  // swallows the next word. "12x", "" and values beyond the int32 range are all rejected.
  bool number(int* out) {
    std::string w;
    if (!word(&w)) return false;
    char* end = nullptr;
    const long v = std::strtol(w.c_str(), &end, 10);
    if (end == w.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
  }
  // The rest of the line, leading blanks dropped.
  std::string rest() {
    // Takes everything left on the line, inner spaces included, so text, barcode data and image
    // paths may hold blanks; if nothing is left the result is empty.
    std::string r;
    std::getline(in_, r);
    const size_t start = r.find_first_not_of(" \t");
    return start == std::string::npos ? "" : r.substr(start);
  }

 private:
  std::istringstream in_;
};

// Start and end corners of the object's area, followed by its red, green and blue.
struct Box {
  int sx, sy, ex, ey, r, g, b;
};

// Stops at the first missing or bad number, which can leave the box only partly filled; every
// caller then returns its usage message.
bool readBox(Words& w, Box* box) {
  return w.number(&box->sx) && w.number(&box->sy) && w.number(&box->ex) && w.number(&box->ey) &&
         w.number(&box->r) && w.number(&box->g) && w.number(&box->b);
}

// Thickness, or FILLED / F.
bool readStroke(Words& w, int* thickness, int* filled) {
  std::string word;
  if (!w.word(&word)) return false;
  if (same(word, "FILLED") || same(word, "F")) {
    *thickness = 1;
    *filled = 1;
    return true;
  }
  *filled = 0;
  Words again(word);
  return again.number(thickness);
}

// set NAME VALUE: the page settings the OCP shell's SetPage changes.
std::string setting(PrintPage* page, Words& w) {
  std::string name, value;
  if (!w.word(&name) || !w.word(&value)) return "set needs a name and a value";
  const PageSetting* s = findPageSetting(name);
  if (s == nullptr) return "unknown setting " + name;
  // The value must come from the word list that this setting names, so the same word can be valid
  // for one setting and rejected for another.
  const int v = keyword(value, s->values);
  if (v < 0) return "bad value " + value + " for " + name;
  s->store(*page, v);
  return "";
}

// Returns "" on success, otherwise a message without the line prefix, which the caller adds.
std::string runLine(PrintPage* page, const std::string& command, Words& w) {
  Box box{};
  int panel = -1;
  std::string word;
  // Reads the next word and sets both `word` and `panel`; it fails when the word is missing or is
  // not a panel name.
  auto needPanel = [&]() {
    if (!w.word(&word) || (panel = panelOf(word)) < 0) return false;
    return true;
  };
  if (same(command, "page")) {
    std::string orientation;
    int ribbon = 0;
    int type = 1;
    if (!w.word(&orientation)) return "page needs PORTRAIT or LANDSCAPE";
    const int o = keyword(orientation, CardWordList::kOrientation);
    if (o < 0) return "page needs PORTRAIT or LANDSCAPE";
    // Ribbon and type are optional and keep 0 and 1 when absent; a later "page" line calls
    // PageInit again.
    w.number(&ribbon);
    w.number(&type);
    return PageInit(page, o, ribbon, type) == 1 ? "" : "not enough memory";
  }
  // Any command except "page" first makes sure the page exists, so "set" and every drawing command
  // can assume an initialised page.
  if (!PageIsReady(page) && PageInit(page, kOrientationLandscape, 0, 1) != 1) {
    return "not enough memory";
  }
  if (same(command, "set")) return setting(page, w);
  int ok = 0;
  if (same(command, "line")) {
    int thickness = 0;
    if (!needPanel() || !readBox(w, &box) || !w.number(&thickness)) return "usage: line PANEL sx sy ex ey r g b thickness";
    ok = PageDrawLine(page, panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b, thickness);
  } else if (same(command, "rectangle") || same(command, "circle")) {
    int thickness = 0, filled = 0;
    if (!needPanel() || !readBox(w, &box) || !readStroke(w, &thickness, &filled)) {
      return "usage: " + command + " PANEL sx sy ex ey r g b thickness|FILLED";
    }
    ok = same(command, "circle")
             ? PageDrawCircle(page, panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b,
                              thickness, filled)
             : PageDrawRectangle(page, panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b,
                                 thickness, filled);
  } else if (same(command, "image")) {
    std::string scale;
    if (!readBox(w, &box) || !w.word(&scale)) return "usage: image sx sy ex ey r g b SCALE path";
    const int s = keyword(scale, CardWordList::kScale);
    const std::string path = w.rest();
    if (s < 0 || path.empty()) return "usage: image sx sy ex ey r g b BEST|WIDTH|HEIGHT|FULL path";
    // Images take no PANEL word and always go to the colour panel.
    ok = PageDrawImage(page, kPanelColor, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b, s,
                       path);
  } else if (same(command, "text")) {
    std::string font, align, encoding;
    int size = 0;
    if (!needPanel() || !readBox(w, &box) || !w.word(&font) || !w.word(&align) ||
        alignOf(align) < 0 || !w.number(&size) || !w.word(&encoding)) {
      return "usage: text PANEL sx sy ex ey r g b font LEFT|RIGHT|CENTER size encoding text";
    }
    ok = PageDrawText(page, panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b, font,
                      alignOf(align), size, encoding, w.rest());
  } else if (same(command, "barcode")) {
    std::string name, align;
    int size = 0, opt1 = -1, opt2 = 0;
    if (!needPanel() || !readBox(w, &box) || !w.word(&name) || !w.word(&align) ||
        alignOf(align) < 0 || !w.number(&size) || !w.number(&opt1) || !w.number(&opt2)) {
      return "usage: barcode PANEL sx sy ex ey r g b NAME LEFT|RIGHT|CENTER size opt1 opt2 text";
    }
    ok = PageDrawBarcode(page, panel, box.sx, box.sy, box.ex, box.ey, box.r, box.g, box.b, name,
                         alignOf(align), size, w.rest(), opt1, opt2);
  } else {
    return "unknown command " + command;
  }
  // The PageDraw functions report success as 1; any other value becomes one generic message.
  return ok == 1 ? "" : "Error on drawing an object";
}

}  // namespace

std::string runCardScript(PrintPage* page, const std::string& script) {
  std::istringstream in(script);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Drops the carriage return of CRLF text so that the last word of the line compares cleanly.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Words w(line);
    std::string command;
    // Skips blank lines and lines whose first word begins with '#'; command[0] exists because
    // word() only succeeds on a non-empty word. Skipped lines still count toward the line number.
    if (!w.word(&command) || command[0] == '#') continue;
    const std::string error = runLine(page, command, w);
    if (!error.empty()) return "line " + std::to_string(number) + ": " + error;
  }
  // A script made only of blanks and comments never initialises the page, so it is reported as an
  // error.
  if (!PageIsReady(page)) return "the description draws nothing";
  return "";
}

// The photo path ends its line and may contain spaces, but the font is read back as a single word.
std::string sampleCardScript(const std::string& photo, const std::string& font) {
  std::ostringstream s;
  s << "page LANDSCAPE 0 1\n"
    << "set DITHER DIFFUSION\n"
    << "rectangle COLOR 0 0 1011 110 20 60 140 FILLED\n"
    << "text COLOR 40 20 980 90 255 255 255 " << font << " LEFT 14 UTF-8 TAVIK CARD SERVICES\n"
    << "image 40 150 300 500 230 230 230 BEST " << photo << "\n"
    << "text RESIN 340 160 980 240 0 0 0 " << font << " LEFT 16 UTF-8 Jane Q. Example\n"
    << "text COLOR 340 250 980 310 90 90 90 " << font << " LEFT 9 UTF-8 Member since 2024\n"
    // "Shalom, world" in Hebrew: drawn right to left, ending at the right edge.
    << "text RESIN 340 320 980 390 0 0 0 " << font
    << " RIGHT 11 UTF-8 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D\n"
    << "barcode RESIN 340 420 700 600 0 0 0 CODE128 LEFT 6 -1 0 TAVIK-000042\n"
    << "barcode RESIN 760 400 980 610 0 0 0 QRCODE RIGHT 10 -1 0 https://example.com/card/42\n"
    << "circle FLUORESCENT 60 520 160 620 0 0 0 6\n";
  return s.str();
}

}  // namespace tavik
