/*
 * Turns a filled card into the text of an OCP shell script. A Writer collects CRLF-ended lines in
 * its `out` string and keeps only the first error in the caller's string. side() writes one side's
 * font uploads, page settings and drawing commands, and cardToOcp wraps the sides in open, print
 * and close commands. File bytes travel as hexadecimal blocks ended by a '.' line, and each file
 * is measured against the shell's upload buffer before it is written; any failure makes cardToOcp
 * return "" with the reason in *error.
 */
#include "tools/cards/OcpScript.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "render/PrintPage.h"

namespace tavik::cards {

namespace {

namespace fs = std::filesystem;

// The shell keeps an upload in a 2 MiB buffer of hexadecimal text.
constexpr size_t kUploadLimit = 2u << 20;
// 64 digits hold 32 bytes, so each full line of a hex block carries 32 bytes.
constexpr size_t kHexPerLine = 64;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Reads the whole file as raw bytes in binary mode; false when the file cannot be opened.
bool readBytes(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

// The bytes in hexadecimal, 64 digits a line, ended by the '.' line.
std::string hexBlock(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + bytes.size() / 32 * 2 + 4);
  size_t onLine = 0;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    onLine += 2;
    if (onLine == kHexPerLine) {
      out += "\r\n";
      onLine = 0;
    }
  }
  // A partial last line is ended too, so the '.' always stands on its own line: 33 bytes give a
  // 64-digit line, a 2-digit line, then '.'; no bytes give only the '.' line.
  if (onLine) out += "\r\n";
  return out + ".\r\n";
}

// Each value gets a leading space, so the result can follow a word directly: {10, 20} gives " 10
// 20", and no values give "".
std::string numbers(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += " " + std::to_string(v);
  return out;
}

// Shared by both sides of a card, so a file uploaded for the front is not uploaded again for the
// back.
class Writer {
 public:
  explicit Writer(std::string* error) : error_(error) {}

  std::string out;

  void line(const std::string& text) { out += text + "\r\n"; }

  // Uploads a file once under a name the shell's store accepts; returns
  // that name, "" on failure.
  std::string upload(const char* command, const std::string& path, const char* what) {
    // A path uploaded before, such as a font used by several texts, reuses its stored name and
    // adds no lines.
    auto known = names_.find(path);
    if (known != names_.end()) return known->second;
    std::string bytes;
    if (!readBytes(path, &bytes)) return fail(std::string("cannot read the ") + what + " " + path);
    // The left side is the hex text's length: two digits a byte plus a CRLF per 32 bytes.
    // 1,048,576 bytes give 2,097,152 + 65,536, over the 2 MiB limit, so a file must stay under 1
    // MiB.
    if (bytes.size() * 2 + bytes.size() / 16 >= kUploadLimit) {
      return fail(std::string("the ") + what + " " + path +
                  " is too large for the shell's upload (under 1 MiB is needed)");
    }
    std::string name;
    // Characters other than letters, digits, '.', '-' and '_' become '_': "my logo.png" is stored
    // as "my_logo.png".
    for (char c : fs::path(path).filename().string()) {
      name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
                  ? c : '_';
    }
    name = name.substr(0, 48);
    // Two files of one name from different folders get different names.
    for (int n = 2; taken_.count(name); ++n) name = std::to_string(n) + "-" + name.substr(0, 44);
    taken_.insert({name, path});
    names_[path] = name;
    line(std::string(command) + " " + name);
    out += hexBlock(bytes);
    return name;
  }

  // Keeps only the first reason, so later failures do not hide the cause; returning "" lets
  // upload() hand the failure straight back.
  std::string fail(const std::string& why) {
    if (error_->empty()) *error_ = why;
    return "";
  }

  bool failed() const { return !error_->empty(); }

 private:
  std::string* error_;
  std::map<std::string, std::string> names_;  // path -> name in the store
  std::map<std::string, std::string> taken_;  // name -> path
};

// The set is built with an explicit length of 3 because the literal starts with NUL and would
// otherwise be empty; tabs, CR and LF are not refused here since ocpArgument escapes them.
bool shellCanCarry(const std::string& text) {
  // The shell's line editor acts on NUL, backspace and ESC before it
  // tokenises: such characters cannot reach a command.
  return text.find_first_of(std::string("\0\x08\x1B", 3)) == std::string::npos;
}

// Writes one side; `back` may be true only when the design has a back, which cardToOcp ensures.
// False as soon as an error is recorded.
bool side(Writer& w, const FilledCard& card, bool back) {
  const CardDesign& d = card.design;
  const std::vector<DesignObject>& objects = back ? *d.back : d.front;
  // Fonts and fixed images go to the store before the page is begun.
  std::map<const DesignObject*, std::string> stored;
  for (const DesignObject& o : objects) {
    // Only texts that will be drawn need their font uploaded; the built-in "default" font needs
    // none.
    if (o.kind == ObjectKind::kText && o.font != "default" && !o.text.empty()) {
      stored[&o] = w.upload("UploadFont", o.font, "font");
    }
  }
  // Stops before InitPage when an upload failed, since a text line would then name an empty font.
  if (w.failed()) return false;
  w.line(std::string("InitPage ") + (d.orientation == kOrientationPortrait ? "PORTRAIT" : "LANDSCAPE"));
  if (back) w.line("SetPage SIDE BACK");
  w.line("SetPage DITHER " + upper(ditherWord(d.page.dither)));
  w.line(std::string("SetPage OVERLAY ") + (d.page.overlay ? "YES" : "NO"));
  w.line("SetPage LAMINATION " + upper(laminationWord(d.page.lamination)));
  w.line(std::string("SetPage EJECT ") + (d.page.eject ? "YES" : "NO"));
  w.line("SetPage MODE " + upper(modeWord(d.page.mode)));
  for (const DesignObject& o : objects) {
    const std::string panel = upper(panelWord(o.panel));
    // Position, corner and colour as one run of numbers, e.g. " 10 20 300 80 0 0 0".
    const std::string box = numbers({o.sx, o.sy, o.ex, o.ey, o.color.r, o.color.g, o.color.b});
    const std::string stroke = o.filled ? " FILLED" : " " + std::to_string(o.thickness);
    switch (o.kind) {
      case ObjectKind::kText: {
        if (o.text.empty()) break;  // nothing to write, and "" would end the arguments
        // The comma records the reason through fail() and then returns false.
        if (!shellCanCarry(o.text)) return w.fail("the text \"" + o.text + "\" holds a control "
                                                  "character the shell cannot take"), false;
        // The name the font got in the shell's store, found by the object's address.
        const std::string font = o.font == "default" ? "default" : stored[&o];
        w.line("DrawText " + panel + box + " " + ocpArgument(font) + " " +
               upper(alignWord(o.align)) + " " + std::to_string(o.size) + " " +
               ocpArgument(o.text));
        break;
      }
      case ObjectKind::kRectangle:
        w.line("DrawRectangle " + panel + box + stroke);
        break;
      case ObjectKind::kEllipse:
        w.line("DrawCircle " + panel + box + stroke);
        break;
      case ObjectKind::kLine:
        w.line("DrawLine " + panel + box + " " + std::to_string(o.thickness));
        break;
      case ObjectKind::kImage: {
        // A picture without a source is left out, while a barcode without a value fails the card.
        if (o.source.empty()) break;
        std::string bytes;
        if (!readBytes(o.source, &bytes)) return w.fail("cannot read the picture " + o.source), false;
        // The same length test as upload(), since the inline bytes pass through the same buffer.
        if (bytes.size() * 2 + bytes.size() / 16 >= kUploadLimit) {
          return w.fail("the picture " + o.source + " is too large for the shell (under 1 MiB "
                        "is needed)"), false;
        }
        // The picture's bytes follow the command, as DrawImage without a
        // file name expects them.
        w.line("DrawImage COLOR" + box + " " + upper(scaleWord(o.scale)));
        w.out += hexBlock(bytes);
        break;
      }
      case ObjectKind::kBarcode: {
        if (o.text.empty()) return w.fail("the barcode has no value"), false;
        if (!shellCanCarry(o.text)) return w.fail("the barcode value holds a control character "
                                                  "the shell cannot take"), false;
        std::string opts;
        // Options as given: option1 -1 and option2 0 give none, 3 and 0 give " 3", -1 and 5 give "
        // -1 5".
        if (o.option2 != 0) {
          opts = numbers({o.option1, o.option2});
        } else if (o.option1 != -1) {
          opts = numbers({o.option1});
        }
        w.line("DrawBarcode " + panel + box + " " + upper(o.symbology) + " " +
               upper(alignWord(o.align)) + " " + std::to_string(o.size) + " " +
               ocpArgument(o.text) + opts);
        break;
      }
    }
    if (w.failed()) return false;
  }
  return true;
}

}  // namespace

// Quotes only when needed: "AB12" stays as it is, while `Jane "J" Doe` becomes "Jane \"J\" Doe"
// and an empty text becomes "", so it still counts as an argument.
std::string ocpArgument(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t\r\n\"\\") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string cardToOcp(const FilledCard& card, const OcpOptions& options, std::string* error) {
  // Cleared first because fail() records only into an empty string; a stale message would block
  // every reason and mark the script failed.
  error->clear();
  Writer w(error);
  const CardDesign& d = card.design;
  if (options.openAndClose) w.line("OpenDevice");
  // Any text with a file font on either side, even an empty one, switches the shell to UTF-8.
  bool fontFile = false;
  for (int back = 0; back < 2; ++back) {
    const std::vector<DesignObject>* objects = sideObjects(d, back);
    if (!objects) continue;
    for (const DesignObject& o : *objects) {
      fontFile = fontFile || (o.kind == ObjectKind::kText && o.font != "default");
    }
  }
  // Texts are UTF-8; the shell starts in EUC-KR.
  if (fontFile) w.line("SetEncoding UTF-8");
  if (!d.back) {
    if (!side(w, card, false)) return "";
    w.line("Print");
  } else {
    // A two-sided card is printed step by step: the card is taken in, the front printed, the card
    // turned, the back printed, then the card put out.
    w.line("SBSStart");
    w.line("CardIn");
    if (!side(w, card, false)) return "";
    w.line("Print");
    w.line("DoPrint");
    w.line("Rotate");
    if (!side(w, card, true)) return "";
    w.line("Print");
    w.line("DoPrint");
    w.line("CardOut");
    w.line("SBSEnd");
  }
  if (options.openAndClose) w.line("CloseDevice");
  if (options.exitAtEnd) w.line("exit");
  // An error recorded anywhere gives "" even though lines were written.
  return w.failed() ? "" : w.out;
}

}  // namespace tavik::cards
