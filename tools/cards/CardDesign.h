// A card design: the page settings and the objects of a card's front and
// optional back, each one of the OCP shell's drawing commands with its
// arguments, and texts that may name columns of a list ("{name}"). Read
// from and written to a readable JSON file. Public face of tools/cards.
//
// The file:
//   {"format": "tavik-card-design", "version": 1, "name": "Staff badge",
//    "orientation": "landscape",
//    "page": {"dither": "diffusion", "overlay": "yes", "lamination": "no",
//             "eject": "yes", "mode": "standard"},
//    "front": [OBJECT, ...], "back": [OBJECT, ...]}       ("back" optional)
// where an OBJECT is one of
//   {"type": "text", "panel": "color", "box": [sx, sy, ex, ey],
//    "color": "#rrggbb", "font": "default" | "FILE.ttf", "size": 12,
//    "align": "left" | "right" | "center", "text": "No. {number}"}
//   {"type": "rectangle" | "ellipse", "panel": ..., "box": [...],
//    "color": ..., "thickness": 3 | "filled"}
//   {"type": "line", "panel": ..., "box": [x1, y1, x2, y2], "color": ...,
//    "thickness": 3}
//   {"type": "image", "box": [...], "background": "#rrggbb",
//    "scale": "best" | "width" | "height" | "full", "source": "{photo}" | "logo.jpg"}
//   {"type": "barcode", "panel": ..., "box": [...], "color": ...,
//    "symbology": "code128", "align": ..., "size": 10, "value": "{number}",
//    "option1": -1, "option2": 0}
// Keywords are read without regard to case; "label" names an object for the
// designer. Coordinates are the card's pixels at 300 dpi, origin top-left.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavik::cards {

enum class ObjectKind { kText, kRectangle, kEllipse, kLine, kImage, kBarcode };

// The panel numbers of the page (0 colour, 1 resin, 2 fluorescent, 3 overlay).
enum class Panel { kColour = 0, kResin = 1, kFluorescent = 2, kOverlay = 3 };

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};

struct DesignObject {
  ObjectKind kind = ObjectKind::kText;
  std::string label;
  Panel panel = Panel::kColour;
  int sx = 0, sy = 0, ex = 0, ey = 0;  // the box; a line runs from (sx, sy) to (ex, ey)
  Rgb color;                           // ink; the background of an image
  int thickness = 1;                   // rectangle, ellipse, line
  bool filled = false;                 // rectangle, ellipse
  // Text and barcode.
  int size = 12;
  int align = 0;  // kAlignLeft, kAlignRight, kAlignCenter (render/PageDraw.h)
  std::string text;  // text: the words; barcode: the value; may name columns
  std::string font = "default";
  std::string symbology;
  int option1 = -1;
  int option2 = 0;
  // Image: a file name, or a text that names the list's photo column.
  std::string source;
  int scale = 0;  // kScaleBest .. kScaleFull

  bool operator==(const DesignObject&) const = default;
};

struct PageSettings {
  int dither = 2;      // SetPage DITHER: 0 THRESHOLD, 1 RANDOM, 2 DIFFUSION, 3 HALFTONE
  bool overlay = true;  // SetPage OVERLAY
  int lamination = 0;  // SetPage LAMINATION: 0 NO, 1 TOP, 2 BOTTOM, 3 BOTH
  bool eject = true;   // SetPage EJECT
  int mode = 0;        // SetPage MODE: 0 STANDARD, 2 PARTIAL
  bool operator==(const PageSettings&) const = default;
};

struct CardDesign {
  std::string name;
  int orientation = 2;  // kOrientationLandscape or kOrientationPortrait
  PageSettings page;
  std::vector<DesignObject> front;
  std::optional<std::vector<DesignObject>> back;
  bool operator==(const CardDesign&) const = default;
};

// Something wrong with a design or with a card made from it, in words.
struct Problem {
  int row = -1;      // list row (0 = first data row), -1 for the design itself
  std::string side;  // "front", "back" or ""
  int object = -1;   // index on that side, -1 for none
  std::string message;
};

// The objects of one side; null for a back the design does not have.
inline const std::vector<DesignObject>* sideObjects(const CardDesign& d, bool back) {
  return back ? (d.back ? &*d.back : nullptr) : &d.front;
}

// The problems' messages joined by "; ".
std::string problemsText(const std::vector<Problem>& problems);

// Where an object sits, for messages: "front object 3 (Name)".
std::string describeObject(const std::string& side, int index, const DesignObject& object);

// Reads a design file's text. False with the reason (and where) in *error
// for text that is not JSON or not a design; unknown keys are refused too,
// so that a typing mistake does not silently vanish.
bool parseDesign(const std::string& text, CardDesign* out, std::string* error);
// The design as readable JSON (two-space indent, keys in a fixed order).
std::string designToJson(const CardDesign& design);

// The kinds, and the card vocabulary's words in lower case as designs
// write them ("?" for a value the vocabulary has no word for).
const char* kindName(ObjectKind kind);
std::string panelWord(Panel panel);
std::string alignWord(int align);
std::string scaleWord(int scale);
std::string ditherWord(int dither);
std::string laminationWord(int lamination);
std::string modeWord(int mode);

// The barcode names the renderer knows (the card vocabulary's), in upper case.
const std::vector<std::string>& barcodeNames();

// The checks that need no list and no file: boxes, sizes, keywords, the
// overlay panel. Every problem found, in object order.
std::vector<Problem> checkDesign(const CardDesign& design);

// The column names a design's texts, values and sources name ("{name}").
std::vector<std::string> boundColumns(const CardDesign& design);

// Replaces every "{column}" with the row's value; "{{" and "}}" stand for
// single braces. False with the reason when a name is not a column or a
// brace is left open.
bool fillTemplate(const std::string& text, const std::vector<std::string>& columns,
                  const std::vector<std::string>& values, std::string* out, std::string* error);

}  // namespace tavik::cards
