/*
 * Reads, writes and checks card designs stored as JSON, and fills the "{column}" templates in
 * their texts. A Reader walks one JSON object, records every key it is asked for and keeps only
 * the first error, which all Readers sharing one error string see. parseDesign builds each side
 * through readSide and readObject, and designToJson writes it back through objectJson and
 * readable. checkDesign runs checkObject over the front and then the back. walkTemplate is the
 * brace parser shared by boundColumns and fillTemplate.
 */
#include "tools/cards/CardDesign.h"

#include "render/CardVocabulary.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace tavik::cards {

namespace {

using json = nlohmann::ordered_json;

// Compared exactly with != in parseDesign, so unlike the keywords its case matters.
constexpr const char* kFormat = "tavik-card-design";
// parseDesign accepts versions 1 to kVersion; designToJson always writes kVersion.
constexpr int kVersion = 1;
// The page is 1012 x 636 pixels; coordinates beyond this are mistakes.
constexpr int kCoordinateLimit = 4096;

// A word paired with its enum value; both lookup directions scan the table in order and take the
// first match.
struct Word {
  const char* word;
  int value;
};

// The table order is also the order in which the words are listed in the "one of ..." error
// message.
constexpr Word kKinds[] = {{"text", int(ObjectKind::kText)},
                           {"rectangle", int(ObjectKind::kRectangle)},
                           {"ellipse", int(ObjectKind::kEllipse)},
                           {"line", int(ObjectKind::kLine)},
                           {"image", int(ObjectKind::kImage)},
                           {"barcode", int(ObjectKind::kBarcode)}};
// The object kinds are the design's own; every other word is the card
// vocabulary's (render/CardVocabulary.h), written here in lower case.
template <size_t N>
bool lookup(const Word (&table)[N], const std::string& word, int* out) {
  // strcasecmp makes the match case-blind, so "Ellipse" or "ELLIPSE" both give
  // ObjectKind::kEllipse.
  for (const Word& w : table) {
    if (strcasecmp(w.word, word.c_str()) == 0) {
      *out = w.value;
      return true;
    }
  }
  return false;
}

bool lookup(CardWordList list, const std::string& word, int* out) {
  return cardWordValue(list, word, out);
}

// Each char goes through unsigned char first, so bytes above 127 do not reach tolower as negative
// values.
std::string lowered(const char* word) {
  std::string out = word;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <size_t N>
const char* wordOf(const Word (&table)[N], int value) {
  for (const Word& w : table) {
    if (w.value == value) return w.word;
  }
  // Returned for a value the table lacks, so kindName never returns null.
  return "?";
}

std::string wordOf(CardWordList list, int value) {
  const char* word = cardWordOf(list, value);
  // cardWordOf may return null for a value with no word; that becomes "?".
  return word ? lowered(word) : "?";
}

std::string choices(CardWordList list) {
  std::string out;
  // Builds the comma-separated word list used in keyword() error messages.
  for (const CardWord& w : cardWords(list)) out += (out.empty() ? "" : ", ") + lowered(w.word);
  return out;
}

// Reads one JSON object field by field, remembering the first error with
// the path where it happened.
class Reader {
 public:
  // Keeps a reference to the JSON object, which must outlive the Reader. Readers that share one
  // error pointer share one first-error slot.
  Reader(const json& object, std::string path, std::string* error)
      : object_(object), path_(std::move(path)), error_(error) {}

  // True while nothing at all has been recorded in the shared error string, including errors from
  // other Readers that share it.
  bool ok() const { return error_->empty(); }

  bool fail(const std::string& key, const std::string& what) {
    // Only the first failure is kept. For example, path "front[0]" and key "box" give
    // "front[0].box: missing", and an empty key gives the path alone.
    if (error_->empty()) *error_ = (key.empty() ? path_ : path_ + "." + key) + ": " + what;
    // Always false, so callers can write "return fail(...)".
    return false;
  }

  const json* find(const std::string& key) {
    // The key is marked as seen before it is looked up, so noOthers accepts every key that any
    // reader asked for, whether or not it was present.
    seen_.insert(key);
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  bool text(const std::string& key, std::string* out, bool required = false) {
    const json* v = find(key);
    // An absent key that is optional leaves *out untouched, so the caller's default stays.
    if (!v) return !required || fail(key, "missing");
    if (!v->is_string()) return fail(key, "a text is expected");
    *out = v->get<std::string>();
    return true;
  }

  bool integer(const std::string& key, int* out, int low, int high) {
    const json* v = find(key);
    // Numbers are always optional. The range is inclusive and is checked on the long long value
    // before narrowing, so values beyond int are refused rather than wrapped. A float such as 12.0
    // is not a JSON integer and is refused.
    if (!v) return true;
    if (!v->is_number_integer()) return fail(key, "a whole number is expected");
    const long long n = v->get<long long>();
    if (n < low || n > high) {
      return fail(key, "must lie between " + std::to_string(low) + " and " + std::to_string(high));
    }
    *out = static_cast<int>(n);
    return true;
  }

  bool keyword(const std::string& key, CardWordList table, int* out, bool required = false) {
    const json* v = find(key);
    if (!v) return !required || fail(key, "missing");
    // For yes/no lists, a JSON true or false is accepted as 1 or 0 alongside the words.
    if (v->is_boolean() && table == CardWordList::kYesNo) {
      *out = v->get<bool>() ? 1 : 0;
      return true;
    }
    if (!v->is_string() || !lookup(table, v->get<std::string>(), out)) {
      return fail(key, "one of " + choices(table) + " is expected");
    }
    return true;
  }

  // Overload for the design's own word tables, such as kKinds; it lists the table's words in its
  // message.
  template <size_t N>
  bool keyword(const std::string& key, const Word (&table)[N], int* out, bool required = false) {
    const json* v = find(key);
    if (!v) return !required || fail(key, "missing");
    if (!v->is_string() || !lookup(table, v->get<std::string>(), out)) {
      std::string words;
      for (const Word& w : table) words += (words.empty() ? "" : ", ") + std::string(w.word);
      return fail(key, "one of " + words + " is expected");
    }
    return true;
  }

  bool color(const std::string& key, Rgb* out) {
    const json* v = find(key);
    if (!v) return true;
    // The array form needs exactly three integers, each from 0 to 255.
    if (v->is_array() && v->size() == 3) {
      int c[3];
      for (int i = 0; i < 3; ++i) {
        if (!(*v)[i].is_number_integer()) return fail(key, "three numbers 0 to 255 are expected");
        long long n = (*v)[i].get<long long>();
        if (n < 0 || n > 255) return fail(key, "three numbers 0 to 255 are expected");
        c[i] = static_cast<int>(n);
      }
      *out = {c[0], c[1], c[2]};
      return true;
    }
    unsigned r = 0, g = 0, b = 0;
    int used = 0;
    if (v->is_string()) {
      const std::string s = v->get<std::string>();
      // The length test and %n both require that all seven characters be consumed, so trailing
      // text is refused. For example, "#ff8000" gives 255, 128, 0.
      if (s.size() == 7 && std::sscanf(s.c_str(), "#%2x%2x%2x%n", &r, &g, &b, &used) == 3 &&
          used == 7) {
        *out = {int(r), int(g), int(b)};
        return true;
      }
    }
    return fail(key, "a colour \"#rrggbb\" or [r, g, b] is expected");
  }

  bool box(const std::string& key, DesignObject* o) {
    const json* v = find(key);
    // Every object must have a box. Only the range is checked here; corner order is left to
    // checkObject.
    if (!v) return fail(key, "missing");
    if (!v->is_array() || v->size() != 4) return fail(key, "four whole numbers are expected");
    int c[4];
    for (int i = 0; i < 4; ++i) {
      if (!(*v)[i].is_number_integer()) return fail(key, "four whole numbers are expected");
      long long n = (*v)[i].get<long long>();
      // The limits are inclusive: -4096 and 4096 themselves pass.
      if (n < -kCoordinateLimit || n > kCoordinateLimit) {
        return fail(key, "coordinates must lie between -4096 and 4096");
      }
      c[i] = static_cast<int>(n);
    }
    o->sx = c[0];
    o->sy = c[1];
    o->ex = c[2];
    o->ey = c[3];
    return true;
  }

  // Thickness as a number or the word "filled".
  bool stroke(DesignObject* o, bool mayFill) {
    const json* v = find("thickness");
    if (!v) return true;
    // "filled" is honoured only when mayFill is set, which readObject passes as false for lines.
    // It sets filled and leaves thickness at its old value.
    if (v->is_string() && mayFill && strcasecmp(v->get<std::string>().c_str(), "filled") == 0) {
      o->filled = true;
      return true;
    }
    if (!v->is_number_integer()) {
      return fail("thickness", mayFill ? "a number 1 to 255 or \"filled\" is expected"
                                       : "a number 1 to 255 is expected");
    }
    long long n = v->get<long long>();
    if (n < 1 || n > 255) return fail("thickness", "must lie between 1 and 255");
    o->thickness = static_cast<int>(n);
    return true;
  }

  // Keys that no reader asked for.
  bool noOthers() {
    // Must run after every read for this object, since it relies on seen_. It reports the first
    // unknown key in the object's own key order.
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (!seen_.count(it.key())) return fail(it.key(), "not a known key");
    }
    return true;
  }

 private:
  const json& object_;
  std::string path_;
  std::string* error_;
  // Keys asked for through find(), present or not.
  std::set<std::string> seen_;
};

bool readObject(const json& j, const std::string& path, DesignObject* o, std::string* error) {
  if (!j.is_object()) {
    *error = path + ": an object is expected";
    return false;
  }
  Reader r(j, path, error);
  int kind = 0;
  // The type is read first and failure returns at once, because the kind decides which keys are
  // valid.
  if (!r.keyword("type", kKinds, &kind, true)) return false;
  o->kind = static_cast<ObjectKind>(kind);
  // From here the return values are ignored: fail keeps the first error and r.ok() reports it at
  // the end.
  r.text("label", &o->label);
  r.box("box", o);
  // Read as a vocabulary number and cast at the end; if "panel" is absent it stays 0, which is
  // Panel::kColour.
  int panel = 0;
  switch (o->kind) {
    case ObjectKind::kText:
      r.keyword("panel", CardWordList::kPanel, &panel);
      r.color("color", &o->color);
      r.text("font", &o->font);
      r.integer("size", &o->size, 1, 500);
      r.keyword("align", CardWordList::kAlign, &o->align);
      r.text("text", &o->text, true);
      break;
    case ObjectKind::kRectangle:
    case ObjectKind::kEllipse:
    case ObjectKind::kLine:
      r.keyword("panel", CardWordList::kPanel, &panel);
      r.color("color", &o->color);
      r.stroke(o, o->kind != ObjectKind::kLine);
      break;
    case ObjectKind::kImage:
      r.keyword("panel", CardWordList::kPanel, &panel);
      // The white default is set before color(), so an absent "background" keeps it.
      o->color = {255, 255, 255};
      r.color("background", &o->color);
      r.keyword("scale", CardWordList::kScale, &o->scale);
      r.text("source", &o->source, true);
      break;
    case ObjectKind::kBarcode:
      r.keyword("panel", CardWordList::kPanel, &panel);
      r.color("color", &o->color);
      r.text("symbology", &o->symbology, true);
      r.keyword("align", CardWordList::kAlign, &o->align);
      // Barcodes default to size 6 instead of DesignObject's 12 when "size" is absent.
      o->size = 6;
      r.integer("size", &o->size, 1, 500);
      r.text("value", &o->text, true);
      r.integer("option1", &o->option1, -1000000, 1000000);
      r.integer("option2", &o->option2, -1000000, 1000000);
      break;
  }
  o->panel = static_cast<Panel>(panel);
  // Called after the switch, so a key that belongs to another kind, such as "font" on a rectangle,
  // counts as unknown.
  r.noOthers();
  return r.ok();
}

bool readSide(const json& j, const std::string& path, std::vector<DesignObject>* out,
              std::string* error) {
  if (!j.is_array()) {
    *error = path + ": a list of objects is expected";
    return false;
  }
  // Objects are read in order, and the first bad one stops the read with a path such as
  // "front[2]".
  out->clear();
  for (size_t i = 0; i < j.size(); ++i) {
    DesignObject o;
    if (!readObject(j[i], path + "[" + std::to_string(i) + "]", &o, error)) return false;
    out->push_back(std::move(o));
  }
  return true;
}

std::string hexColor(const Rgb& c) {
  char buf[8];
  // Masking keeps each part to two hex digits, so the result always fits buf: seven characters
  // plus the NUL.
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r & 0xFF, c.g & 0xFF, c.b & 0xFF);
  return buf;
}

// ordered_json keeps insertion order, so the order of these assignments is the written file's
// fixed key order.
json objectJson(const DesignObject& o) {
  json j;
  j["type"] = kindName(o.kind);
  // An empty label is left out, and an absent label reads back as empty, so both forms give the
  // same design.
  if (!o.label.empty()) j["label"] = o.label;
  // An image on the colour panel omits "panel"; it reads back as colour because that is the
  // default.
  if (o.kind != ObjectKind::kImage || o.panel != Panel::kColour) j["panel"] = panelWord(o.panel);
  j["box"] = {o.sx, o.sy, o.ex, o.ey};
  switch (o.kind) {
    case ObjectKind::kText:
      j["color"] = hexColor(o.color);
      j["font"] = o.font;
      j["size"] = o.size;
      j["align"] = alignWord(o.align);
      j["text"] = o.text;
      break;
    case ObjectKind::kRectangle:
    case ObjectKind::kEllipse:
    case ObjectKind::kLine:
      j["color"] = hexColor(o.color);
      if (o.filled) {
        j["thickness"] = "filled";
      } else {
        j["thickness"] = o.thickness;
      }
      break;
    case ObjectKind::kImage:
      j["background"] = hexColor(o.color);
      j["scale"] = scaleWord(o.scale);
      j["source"] = o.source;
      break;
    case ObjectKind::kBarcode:
      j["color"] = hexColor(o.color);
      j["symbology"] = o.symbology;
      j["align"] = alignWord(o.align);
      j["size"] = o.size;
      j["value"] = o.text;
      // option1 and option2 are written only when they differ from their defaults of -1 and 0.
      if (o.option1 != -1) j["option1"] = o.option1;
      if (o.option2 != 0) j["option2"] = o.option2;
      break;
  }
  return j;
}

// JSON as a person writes it: objects one key a line, lists of numbers
// (boxes) on one line, lists of objects one object after the other.
std::string readable(const json& j, int indent) {
  // pad is the indent for the children, two spaces deeper than the brackets.
  const std::string pad(indent + 2, ' ');
  if (j.is_object()) {
    if (j.empty()) return "{}";
    std::string out = "{\n";
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Dumping the key as a JSON string quotes and escapes it.
      out += pad + json(it.key()).dump() + ": " + readable(it.value(), indent + 2);
      out += std::next(it) == j.end() ? "\n" : ",\n";
    }
    return out + std::string(indent, ' ') + "}";
  }
  if (j.is_array()) {
    bool flat = true;
    // An array holding only scalars is flat and goes on one line; an empty array is also flat and
    // comes out as "[]".
    for (const json& v : j) flat = flat && !v.is_structured();
    if (flat) {
      std::string out = "[";
      for (size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + readable(j[i], indent);
      return out + "]";
    }
    if (j.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < j.size(); ++i) {
      out += pad + readable(j[i], indent + 2) + (i + 1 < j.size() ? ",\n" : "\n");
    }
    return out + std::string(indent, ' ') + "]";
  }
  // Scalars are written compactly, and invalid UTF-8 is replaced rather than throwing.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string sideName(bool back) { return back ? "back" : "front"; }

void checkObject(const std::string& side, int index, const DesignObject& o,
                 std::vector<Problem>* out) {
  auto problem = [&](const std::string& what) {
    // Each problem has row -1 and a message that starts with where the object sits, from
    // describeObject.
    out->push_back({-1, side, index, describeObject(side, index, o) + ": " + what});
  };
  if (o.panel == Panel::kOverlay) {
    problem("nothing can be drawn on the overlay panel; the overlay covers the whole card "
            "when the page's overlay is on");
  }
  // Only these kinds need a positive width and height: a box such as [10, 10, 10, 50] has no width
  // and is reported. Ellipses may be flat, and rectangles and lines are not checked here.
  const bool boxed = o.kind == ObjectKind::kText || o.kind == ObjectKind::kImage ||
                     o.kind == ObjectKind::kBarcode;
  if (boxed && (o.ex <= o.sx || o.ey <= o.sy)) {
    problem("the box is empty: its end corner must lie right of and below its start");
  }
  if (o.kind == ObjectKind::kEllipse && (o.ex < o.sx || o.ey < o.sy)) {
    problem("the box's end corner must not lie left of or above its start");
  }
  switch (o.kind) {
    case ObjectKind::kImage:
      if (o.panel != Panel::kColour) problem("images are always printed on the colour panel");
      if (o.source.empty()) problem("the image has no source");
      break;
    case ObjectKind::kText:
      if (o.font.empty()) problem("the text has no font");
      if (o.font.find('/') != std::string::npos) problem("a font is named without a folder");
      break;
    case ObjectKind::kBarcode: {
      bool known = false;
      for (const std::string& n : barcodeNames()) {
        // The comparison is case-blind, so "code128" matches a name written in upper case.
        known = known || strcasecmp(n.c_str(), o.symbology.c_str()) == 0;
      }
      if (!known) problem("unknown symbology \"" + o.symbology + "\"");
      // Linear and stacked codes take size / 3 pixels per module, the
      // two-dimensional ones size / 2: a module must be at least one pixel.
      if (o.size < 3) problem("the size must be at least 3 (modules of one pixel or more)");
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::string problemsText(const std::vector<Problem>& problems) {
  std::string out;
  // An empty list gives an empty string.
  for (const Problem& p : problems) out += (out.empty() ? "" : "; ") + p.message;
  return out;
}

std::string describeObject(const std::string& side, int index, const DesignObject& object) {
  // The shown number is index + 1, so index 2 reads "front object 3".
  std::string s = side + " object " + std::to_string(index + 1);
  if (!object.label.empty()) s += " (" + object.label + ")";
  return s;
}

bool parseDesign(const std::string& text, CardDesign* out, std::string* error) {
  // The error is cleared first, because every Reader treats an empty error string as success.
  error->clear();
  // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    *error = "the design is not valid JSON";
    return false;
  }
  if (!j.is_object()) {
    *error = "the design must be a JSON object";
    return false;
  }
  // The design is built in d and moved into *out only on full success, so *out is untouched on any
  // failure.
  CardDesign d;
  Reader r(j, "design", error);
  std::string format;
  if (!r.text("format", &format, true)) return false;
  if (format != kFormat) return r.fail("format", std::string("must be \"") + kFormat + "\"");
  int version = 0;
  // A missing version is accepted and left at 0; any version above kVersion is refused.
  if (!r.integer("version", &version, 1, kVersion)) return false;
  r.text("name", &d.name);
  // Required; a failure here is caught by p.ok() or r.ok() further down, since all the Readers
  // share one error string.
  r.keyword("orientation", CardWordList::kOrientation, &d.orientation, true);
  if (const json* page = r.find("page")) {
    if (!page->is_object()) return r.fail("page", "an object is expected");
    Reader p(*page, "page", error);
    // Both default to 1, so an absent page or key means overlay and eject stay on.
    int overlay = 1, eject = 1;
    p.keyword("dither", CardWordList::kDither, &d.page.dither);
    p.keyword("overlay", CardWordList::kYesNo, &overlay);
    p.keyword("lamination", CardWordList::kLamination, &d.page.lamination);
    p.keyword("eject", CardWordList::kYesNo, &eject);
    p.keyword("mode", CardWordList::kMode, &d.page.mode);
    p.noOthers();
    d.page.overlay = overlay != 0;
    d.page.eject = eject != 0;
    if (!p.ok()) return false;
  }
  const json* front = r.find("front");
  if (!front) return r.fail("front", "missing");
  if (!readSide(*front, "front", &d.front, error)) return false;
  // A "back" of null counts as no back at all, while an empty list gives a back with no objects.
  if (const json* back = r.find("back"); back && !back->is_null()) {
    d.back.emplace();
    if (!readSide(*back, "back", &*d.back, error)) return false;
  }
  r.noOthers();
  if (!r.ok()) return false;
  *out = std::move(d);
  return true;
}

std::string designToJson(const CardDesign& d) {
  json j;
  j["format"] = kFormat;
  j["version"] = kVersion;
  j["name"] = d.name;
  j["orientation"] = wordOf(CardWordList::kOrientation, d.orientation);
  // Every page setting and the name are written, even when they are at their defaults or empty.
  j["page"] = {{"dither", ditherWord(d.page.dither)},
               {"overlay", d.page.overlay ? "yes" : "no"},
               {"lamination", laminationWord(d.page.lamination)},
               {"eject", d.page.eject ? "yes" : "no"},
               {"mode", modeWord(d.page.mode)}};
  j["front"] = json::array();
  for (const DesignObject& o : d.front) j["front"].push_back(objectJson(o));
  if (d.back) {
    j["back"] = json::array();
    for (const DesignObject& o : *d.back) j["back"].push_back(objectJson(o));
  }
  // The file ends with a newline.
  return readable(j, 0) + "\n";
}

const char* kindName(ObjectKind kind) { return wordOf(kKinds, int(kind)); }
std::string panelWord(Panel panel) { return wordOf(CardWordList::kPanel, int(panel)); }
std::string alignWord(int align) { return wordOf(CardWordList::kAlign, align); }
std::string scaleWord(int scale) { return wordOf(CardWordList::kScale, scale); }
std::string ditherWord(int dither) { return wordOf(CardWordList::kDither, dither); }
std::string laminationWord(int lamination) { return wordOf(CardWordList::kLamination, lamination); }
std::string modeWord(int mode) { return wordOf(CardWordList::kMode, mode); }

const std::vector<std::string>& barcodeNames() {
  // Built once, on the first call, from the vocabulary's symbology list; the names are kept as the
  // vocabulary spells them.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const CardWord& w : cardWords(CardWordList::kSymbology)) names.push_back(w.word);
    return names;
  }();
  return kNames;
}

std::vector<Problem> checkDesign(const CardDesign& design) {
  std::vector<Problem> out;
  if (design.front.empty() && (!design.back || design.back->empty())) {
    // This design-wide problem has an empty side and object -1.
    out.push_back({-1, "", -1, "the design has no objects"});
  }
  // Side 0 is the front and side 1 the back; sideObjects gives null for an absent back, which is
  // skipped.
  for (int back = 0; back < 2; ++back) {
    const std::vector<DesignObject>* side = sideObjects(design, back);
    if (!side) continue;
    for (size_t i = 0; i < side->size(); ++i) {
      checkObject(sideName(back), static_cast<int>(i), (*side)[i], &out);
    }
  }
  return out;
}

namespace {

// Calls `named(name)` for every "{name}" of a template; false at a lone
// brace (with its position in *where).
template <typename Named, typename Literal>
bool walkTemplate(const std::string& text, Named named, Literal literal, size_t* where) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A doubled brace stands for one literal brace. For example, "No. {{{n}}}" gives literal '{',
    // then named("n"), then literal '}'.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal(c);
      ++i;
      continue;
    }
    if (c == '}') {
      *where = i;
      return false;
    }
    if (c != '{') {
      literal(c);
      continue;
    }
    const size_t close = text.find('}', i + 1);
    // Fails when there is no closing brace or when another '{' comes first, as in "{a{b}". The
    // position reported is that of the opening brace.
    if (close == std::string::npos || text.find('{', i + 1) < close) {
      *where = i;
      return false;
    }
    // Empty braces "{}" pass an empty name. A false answer from named stops the walk without
    // setting *where.
    if (!named(text.substr(i + 1, close - i - 1))) return false;
    i = close;
  }
  return true;
}

}  // namespace

std::vector<std::string> boundColumns(const CardDesign& design) {
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    size_t where = 0;
    // The walk's result is ignored, so a text with a lone brace still adds the names found before
    // it.
    walkTemplate(
        text,
        [&](const std::string& name) {
          bool have = false;
          for (const std::string& n : out) have = have || n == name;
          // Names are kept in order of first appearance, without duplicates.
          if (!have) out.push_back(name);
          return true;
        },
        [](char) {}, &where);
  };
  for (int back = 0; back < 2; ++back) {
    const std::vector<DesignObject>* side = sideObjects(design, back);
    if (!side) continue;
    for (const DesignObject& o : *side) {
      // Only texts, barcode values and image sources can name columns.
      if (o.kind == ObjectKind::kText || o.kind == ObjectKind::kBarcode) add(o.text);
      if (o.kind == ObjectKind::kImage) add(o.source);
    }
  }
  return out;
}

bool fillTemplate(const std::string& text, const std::vector<std::string>& columns,
                  const std::vector<std::string>& values, std::string* out, std::string* error) {
  std::string result;
  size_t where = 0;
  bool unknown = false;
  const bool ok = walkTemplate(
      text,
      [&](const std::string& name) {
        for (size_t i = 0; i < columns.size(); ++i) {
          if (columns[i] == name) {
            // The first column with this name wins. A row shorter than the header gives an empty
            // value.
            result += i < values.size() ? values[i] : std::string();
            return true;
          }
        }
        *error = "the list has no column \"" + name + "\"";
        // Marks the failure as an unknown column, since walkTemplate returns false for that and
        // for a lone brace alike.
        unknown = true;
        return false;
      },
      [&](char c) { result += c; }, &where);
  if (!ok) {
    if (!unknown) {
      *error = "a brace at position " + std::to_string(where + 1) +
               " is not closed or opened (write {{ or }} for a brace itself)";
    }
    return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace tavik::cards
