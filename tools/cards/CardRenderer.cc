/*
 * Turns a card design and one list row into what the printer and the preview need. `fill` copies
 * the design, puts the row's fields into texts, barcodes and image sources, and turns font and
 * image names into file paths from the asset folders or the photo source, noting a problem for
 * each object that fails. The filled card then goes to `check`, which draws each object alone and
 * measures texts and barcodes against their boxes; to `printImages`, which makes one PRN image per
 * side the design has; or to `preview`, which makes one side's PRN, decodes it again and encodes
 * the card as seen to PNG. `uploadProblem` tests an uploaded font or image file on its own.
 */
#include "tools/cards/CardRenderer.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "platform/Paths.h"
#include "protocol/PrnDecoder.h"
#include "render/CardPreview.h"
#include "render/ImageProbe.h"
#include "render/PageDraw.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"

namespace tavik::cards {

namespace fs = std::filesystem;

namespace {

// The renderer reads files by module path, which it puts under TAVIK_ROOT
// when that is set; a relative path is taken as it stands, so a file of
// this machine is handed on relative to the working folder then.
std::string renderPath(const std::string& hostPath) {
  if (platform::sysroot().empty()) return hostPath;
  std::error_code ec;
  // fs::relative works against the current working folder; on an error or an empty result the host
  // path is passed on as given.
  fs::path rel = fs::relative(hostPath, ec);
  return ec || rel.empty() ? hostPath : rel.string();
}

// Compared without case, so "Default" and "DEFAULT" also choose the built-in font.
bool isDefaultFont(const std::string& font) { return strcasecmp(font.c_str(), "default") == 0; }

bool asciiOnly(const std::string& s) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and would
  // pass a plain `< 0x80` test.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const char* sideName(bool back) { return back ? "back" : "front"; }

// Draws one filled object as the OCP command for it would. `panel` and
// `ink` override the object's own (for the lone drawings of the checks).
int drawObject(PrintPage* page, const DesignObject& o, int panel, Rgb ink) {
  switch (o.kind) {
    case ObjectKind::kText:
      // Returning 1, the drawing calls' success value, means an empty text is neither drawn nor
      // reported.
      if (o.text.empty()) return 1;  // nothing to write
      return PageDrawText(page, panel, o.sx, o.sy, o.ex, o.ey, ink.r, ink.g, ink.b,
                          isDefaultFont(o.font) ? "default" : renderPath(o.font), o.align,
                          o.size, "UTF-8", o.text);
    case ObjectKind::kRectangle:
      return PageDrawRectangle(page, panel, o.sx, o.sy, o.ex, o.ey, ink.r, ink.g, ink.b,
                               o.thickness, o.filled ? 1 : 0);
    case ObjectKind::kEllipse:
      return PageDrawCircle(page, panel, o.sx, o.sy, o.ex, o.ey, ink.r, ink.g, ink.b,
                            o.thickness, o.filled ? 1 : 0);
    case ObjectKind::kLine:
      return PageDrawLine(page, panel, o.sx, o.sy, o.ex, o.ey, ink.r, ink.g, ink.b, o.thickness);
    case ObjectKind::kImage:
      if (o.source.empty()) return 1;  // a design shown without its list
      // The image goes on the colour panel whatever `panel` asks, which is why `check` never finds
      // its ink on the resin panel.
      return PageDrawImage(page, kPanelColor, o.sx, o.sy, o.ex, o.ey, ink.r, ink.g, ink.b,
                           o.scale, renderPath(o.source));
    case ObjectKind::kBarcode:
      return PageDrawBarcode(page, panel, o.sx, o.sy, o.ex, o.ey, ink.r, ink.g, ink.b,
                             o.symbology, o.align, o.size, o.text, o.option1, o.option2);
  }
  // Reached only for a kind the switch does not name; 0 makes the caller report the object as not
  // drawn.
  return 0;
}

int drawObject(PrintPage* page, const DesignObject& o) {
  return drawObject(page, o, static_cast<int>(o.panel), o.color);
}

// The smallest box around every inked sample (value below 255) of a
// single-channel panel; false when nothing is inked.
bool inkBounds(const cv::Mat& panel, cv::Rect* out) {
  // `left` starts at the width and `right` at -1, so the first inked row sets both through min and
  // max.
  int top = -1, bottom = -1, left = panel.cols, right = -1;
  for (int y = 0; y < panel.rows; ++y) {
    const uint8_t* row = panel.ptr<uint8_t>(y);
    const uint8_t* end = row + panel.cols;
    const uint8_t* first = std::find_if(row, end, [](uint8_t v) { return v != 255; });
    if (first == end) continue;
    // The backward scan stops at `first` at the latest, since that sample is already known to be
    // below 255.
    const uint8_t* last = end - 1;
    while (*last == 255) --last;
    if (top < 0) top = y;
    bottom = y;
    left = std::min(left, static_cast<int>(first - row));
    right = std::max(right, static_cast<int>(last - row));
  }
  if (top < 0) return false;
  *out = cv::Rect(left, top, right - left + 1, bottom - top + 1);
  return true;
}

const char* whatDoesNotDraw(const DesignObject& o) {
  switch (o.kind) {
    case ObjectKind::kText:
      return "the text cannot be drawn (the font does not open, or the text is too long)";
    case ObjectKind::kImage:
      return "the picture does not decode (JPEG, BMP, PNG, PBM/PGM/PPM or Sun raster expected)";
    case ObjectKind::kBarcode:
      return "the barcode refuses this value or these options";
    default:
      return "the drawing library refuses the shape";
  }
}

void setUpPage(PrintPage* page, const CardDesign& d, uint32_t ribbonValue, bool back) {
  // One ribbon-type value yields both the code and the type PageInit takes; the design's page
  // settings then fill the driver fields, and the side marks the page front or back.
  PageInit(page, d.orientation, PageRibbonCode(ribbonValue), PageRibbonType(ribbonValue));
  page->prop.side = back ? kSideBack : kSideFront;
  page->oemdev.dwDocDither = static_cast<uint32_t>(d.page.dither);
  page->oemdev.dwDocLamiOverlay = d.page.overlay ? 1 : 0;
  page->oemdev.dwDocLamiSide = static_cast<uint32_t>(d.page.lamination);
  page->oemdev.dwEjectCard = d.page.eject ? kEjectYes : kEjectNo;
  page->oemdev.dwDocQuality = static_cast<uint32_t>(d.page.mode);
}

// Draws a whole side and makes its print image.
bool sidePrn(const FilledCard& card, uint32_t ribbonValue, bool back, std::vector<uint8_t>* prn,
             std::vector<Problem>* problems) {
  PrintPagePtr page(PageCreate());
  if (!page) return false;
  setUpPage(page.get(), card.design, ribbonValue, back);
  // A page that cannot be made ready is reported against the whole side (object -1).
  if (!PageIsReady(page.get())) {
    problems->push_back({card.row, sideName(back), -1, "not enough memory for the card page"});
    return false;
  }
  const std::vector<DesignObject>& objects = *sideObjects(card.design, back);
  bool ok = true;
  // Every object is tried, not just up to the first failure, so one pass reports all that do not
  // draw; the PRN is made only when none failed.
  for (size_t i = 0; i < objects.size(); ++i) {
    if (drawObject(page.get(), objects[i]) != 1) {
      problems->push_back({card.row, sideName(back), static_cast<int>(i),
                           describeObject(sideName(back), static_cast<int>(i), objects[i]) +
                               ": " + whatDoesNotDraw(objects[i])});
      ok = false;
    }
  }
  if (!ok) return false;
  // Both steps must return 1; the bytes are read only from a page whose PRN was made.
  if (PageMakePrn(page.get()) != 1 || PagePrnBytes(page.get(), prn) != 1) {
    problems->push_back({card.row, sideName(back), -1, "Error on making PRN image"});
    return false;
  }
  return true;
}

}  // namespace

CardRenderer::CardRenderer(AssetFolders folders) : folders_(std::move(folders)) {}

namespace {

std::string findIn(const std::vector<std::string>& folders, const std::string& name) {
  // A name with a slash, or "." or "..", is refused, so a lookup never leaves the listed folders;
  // the empty string means not found.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return "";
  }
  // Folders are searched in order and the first one holding a regular file of that name wins, so
  // earlier folders shadow later ones.
  for (const std::string& folder : folders) {
    std::error_code ec;
    fs::path p = fs::path(folder) / name;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return "";
}

bool hasBinding(const std::string& text) {
  // "{{" is a written brace and is stepped over; any other "{" starts a binding. For "{{{x}":
  // index 0 pairs with 1, then index 2 is followed by "x", so there is a binding.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        ++i;
        continue;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::string CardRenderer::fontPath(const std::string& name) const {
  return findIn(folders_.fonts, name);
}

std::string CardRenderer::imagePath(const std::string& name) const {
  return findIn(folders_.images, name);
}

bool CardRenderer::fill(const CardDesign& design, const std::vector<std::string>& columns,
                        const ListRow* row, int rowIndex, const PhotoSource* photos,
                        FilledCard* out, std::vector<Problem>* problems) const {
  // Success is judged by whether the vector grew, so problems the caller already had do not count
  // against this card.
  const size_t before = problems->size();
  // Only the copy in `out` is changed; `out->row` tags every problem with the row.
  out->design = design;
  out->row = rowIndex;
  // A row the list could not read is reported once and nothing is filled.
  if (row && !row->error.empty()) {
    problems->push_back({rowIndex, "", -1, row->error});
    return false;
  }
  for (int back = 0; back < 2; ++back) {
    // Pass 0 is the front; a design without a back skips pass 1.
    std::vector<DesignObject>* objects =
        back ? (out->design.back ? &*out->design.back : nullptr) : &out->design.front;
    if (!objects) continue;
    for (size_t i = 0; i < objects->size(); ++i) {
      DesignObject& o = (*objects)[i];
      auto problem = [&](const std::string& what) {
        problems->push_back({rowIndex, sideName(back), static_cast<int>(i),
                             describeObject(sideName(back), static_cast<int>(i), o) + ": " + what});
      };
      auto filled = [&](std::string* text) {
        if (!row) return true;  // the design alone shows its texts as written
        std::string value, why;
        if (!fillTemplate(*text, columns, row->fields, &value, &why)) {
          problem(why);
          return false;
        }
        *text = std::move(value);
        return true;
      };
      switch (o.kind) {
        case ObjectKind::kText:
          if (!filled(&o.text)) break;
          // The default font is written as "default" for the drawing call; a non-ASCII text is
          // reported, but the object stays in the card.
          if (isDefaultFont(o.font)) {
            o.font = "default";
            if (!asciiOnly(o.text)) {
              problem("the built-in font draws ASCII letters only: choose a TrueType font for \"" +
                      o.text + "\"");
            }
          } else if (std::string path = fontPath(o.font); path.empty()) {
            problem("there is no font \"" + o.font + "\"");
          } else {
            // A font found in the folders replaces its name with the full path the drawing library
            // opens.
            o.font = path;
          }
          break;
        case ObjectKind::kBarcode:
          // An empty value after filling is a problem; a template that failed to fill has already
          // reported its own reason.
          if (filled(&o.text) && o.text.empty()) problem("the barcode has no value");
          break;
        case ObjectKind::kImage: {
          // A source with a binding names one of the list's photos; one without names an uploaded
          // image in the image folders.
          const bool bound = hasBinding(o.source);
          if (bound && !row) {
            o.source.clear();  // the list's photo, not known yet
            break;
          }
          // The template is filled into a copy, so `o.source` keeps the template unless a path is
          // found.
          std::string name = o.source;
          if (!filled(&name)) break;
          std::string why, path;
          if (!bound) {
            path = imagePath(name);
            if (path.empty()) why = "there is no image \"" + name + "\"";
          } else if (name.empty()) {
            why = "the row names no photo";
          } else if (!photos) {
            why = "no photos were given with the list";
          } else {
            // The photo source decides; an empty path is reported with the reason it left in
            // `why`.
            path = photos->find(name, &why);
          }
          if (path.empty()) {
            problem(why);
          } else {
            o.source = path;
          }
          break;
        }
        default:
          break;
      }
    }
  }
  return problems->size() == before;
}

void CardRenderer::check(const FilledCard& card, std::vector<Problem>* problems) const {
  // Only the page's size and resin panel are used, set up with the preview ribbon; if no page can
  // be made ready, no check is done and nothing is reported.
  PrintPagePtr page(PageCreate());
  if (!page) return;
  setUpPage(page.get(), card.design, kPreviewRibbon, false);
  if (!PageIsReady(page.get())) return;
  const cv::Rect sheet(0, 0, page->prop.width, page->prop.height);
  for (int back = 0; back < 2; ++back) {
    const std::vector<DesignObject>* objects = sideObjects(card.design, back);
    if (!objects) continue;
    for (size_t i = 0; i < objects->size(); ++i) {
      const DesignObject& o = (*objects)[i];
      auto problem = [&](const std::string& what) {
        problems->push_back({card.row, sideName(back), static_cast<int>(i),
                             describeObject(sideName(back), static_cast<int>(i), o) + ": " + what});
      };
      // Alone, in black on the resin panel, whose ink is easy to find (an
      // image always goes on the colour panel, where nothing is measured).
      page->cvimg.pResin.setTo(255);
      // An object that does not draw is reported and not measured.
      if (drawObject(page.get(), o, kPanelResin, Rgb{0, 0, 0}) != 1) {
        problem(whatDoesNotDraw(o));
        continue;
      }
      // Shapes and images are only tested for drawing at all; texts and barcodes are also
      // measured.
      if (o.kind != ObjectKind::kText && o.kind != ObjectKind::kBarcode) continue;
      cv::Rect ink;
      // No ink, as for an empty text, gives no problem.
      if (!inkBounds(page->cvimg.pResin, &ink)) continue;
      // Barcode modules overlap their neighbours by one pixel, so a symbol
      // may reach one pixel past its box on the right and at the bottom.
      const int slack = o.kind == ObjectKind::kBarcode ? 1 : 0;
      // Object coordinates are inclusive: sx 10 and ex 109 give a box 100 wide, 101 for a barcode.
      const cv::Rect box(o.sx, o.sy, o.ex - o.sx + 1 + slack, o.ey - o.sy + 1 + slack);
      // Ink reaching a border of the sheet, from a box that also reaches or passes that border, is
      // reported as running off the card rather than as a misfit; br() is one past the last pixel,
      // so ink in the last column gives br().x == width.
      const bool edgeLeft = ink.x == 0 && o.sx <= 0;
      const bool edgeTop = ink.y == 0 && o.sy <= 0;
      const bool edgeRight = ink.br().x == sheet.width && o.ex >= sheet.width - 1;
      const bool edgeBottom = ink.br().y == sheet.height && o.ey >= sheet.height - 1;
      const char* what = o.kind == ObjectKind::kText ? "the text" : "the barcode";
      if (edgeLeft || edgeTop || edgeRight || edgeBottom) {
        problem(std::string(what) + " runs off the edge of the card");
      } else if ((ink & box) != ink) {
        problem(std::string(what) + " does not fit its box: it needs " +
                std::to_string(ink.width) + " x " + std::to_string(ink.height) +
                " pixels at (" + std::to_string(ink.x) + ", " + std::to_string(ink.y) +
                "), the box is " + std::to_string(o.ex - o.sx + 1) + " x " +
                std::to_string(o.ey - o.sy + 1));
      }
    }
  }
}

bool CardRenderer::printImages(const FilledCard& card, uint32_t ribbonValue,
                               std::vector<std::vector<uint8_t>>* sides,
                               std::vector<Problem>* problems) const {
  // Sides come out front first; when a side fails, `sides` keeps the ones already made and false
  // is returned.
  sides->clear();
  for (int back = 0; back < 2; ++back) {
    if (!sideObjects(card.design, back)) continue;
    std::vector<uint8_t> prn;
    if (!sidePrn(card, ribbonValue, back, &prn, problems)) return false;
    sides->push_back(std::move(prn));
  }
  return true;
}

bool CardRenderer::preview(const FilledCard& card, uint32_t ribbonValue, bool back,
                           unsigned panels, std::vector<uint8_t>* png,
                           std::vector<Problem>* problems) const {
  // A missing back is the only way a side can be absent, since a design always has a front.
  if (!sideObjects(card.design, back)) {
    problems->push_back({card.row, "back", -1, "the design has no back"});
    return false;
  }
  std::vector<uint8_t> prn;
  // The preview goes through the same PRN the printer would get, then decodes it, so the picture
  // shows that PRN, not the design.
  if (!sidePrn(card, ribbonValue, back, &prn, problems)) return false;
  prn::PrnImage image;
  std::string error;
  if (!prn::decodePrnImage(prn.data(), prn.size(), &image, &error)) {
    problems->push_back({card.row, sideName(back), -1, "the print image does not decode: " + error});
    return false;
  }
  prn::CardPicture seen =
      prn::cardAsSeen(image, card.design.orientation == kOrientationLandscape, panels);
  try {
    // This Mat constructor wraps `seen.bgr` without copying it; `seen` lives until the encode has
    // finished.
    cv::Mat picture(seen.height, seen.width, CV_8UC3, seen.bgr.data());
    // Fast compression: the preview is redrawn as the design is edited.
    return cv::imencode(".png", picture, *png, {cv::IMWRITE_PNG_COMPRESSION, 1});
  } catch (const cv::Exception& e) {
    problems->push_back({card.row, sideName(back), -1, std::string("PNG: ") + e.what()});
    return false;
  }
}

bool isFontName(const std::string& name) {
  // The extension is compared without case, so "Logo.TTF" is also taken as a font.
  const std::string ext = std::filesystem::path(name).extension().string();
  return strcasecmp(ext.c_str(), ".ttf") == 0 || strcasecmp(ext.c_str(), ".otf") == 0;
}

std::string uploadProblem(const std::string& name, const std::string& path) {
  if (isFontName(name)) {
    // A FreeType library is made for each call; the face and library are released before any
    // result is returned, so no exit leaves either open.
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return name + " is not checked: FreeType does not start";
    FT_Face face = nullptr;
    const FT_Error error = FT_New_Face(library, path.c_str(), 0, &face);
    // Scalability is read while the face is still open, since it is released on the next line.
    const bool scalable = error == 0 && FT_IS_SCALABLE(face);
    if (error == 0) FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (error == FT_Err_Unknown_File_Format) return name + " is not a font: FreeType knows no such font format";
    if (error != 0) return name + " is not a font: FreeType cannot load it (error " + std::to_string(error) + ")";
    if (!scalable) return name + " is not a font: it has no outlines to scale";
    return "";
  }
  // The header first: a small file may claim a picture that takes gigabytes.
  if (!imageSizeAllowed(path)) {
    return name + " is not an image: its header cannot be read or claims more than 4096 x 4096 pixels";
  }
  try {
    // After the header check the whole picture is decoded, and an OpenCV exception becomes the
    // reason given.
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) return name + " is not an image: no image decoder reads it";
  } catch (const cv::Exception& e) {
    return name + " is not an image: " + e.what();
  }
  return "";
}

}  // namespace tavik::cards
