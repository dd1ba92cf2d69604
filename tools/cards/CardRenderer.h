// Makes cards from a design with the module's own renderer (render/): fills
// a design's texts from a list row, checks every object of a card by
// drawing it alone (it draws at all, and stays inside its box), makes the
// print images (PRN) the printer takes, and the preview of a side as the
// virtual printer pictures the same print image. Public face of tools/cards.
//
// Font and image names are looked up in the folders given at construction,
// in order. File names handed on are this machine's paths; the renderer is
// fed paths that reach them even when TAVIK_ROOT is set in this process.
// Const methods may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cards/CardDesign.h"
#include "tools/cards/CardList.h"

namespace tavik::cards {

struct AssetFolders {
  std::vector<std::string> fonts;   // TrueType and other FreeType fonts
  std::vector<std::string> images;  // logos and other fixed pictures
};

// The fonts Debian's fonts-dejavu-core installs, offered to every design.
inline constexpr const char* kSystemFontFolder = "/usr/share/fonts/truetype/dejavu";

// The ribbon-type value a preview assumes when no printer is asked: 0, the
// colour ribbon with black and overlay (YMCKO).
inline constexpr uint32_t kPreviewRibbon = 0;

// One card made from a design and a row: every text final, every font and
// image a path on this machine ("default" for the built-in font).
struct FilledCard {
  CardDesign design;
  int row = -1;
};

// Whether an uploaded file is what its name says, read as the renderer
// will read it: a font (".ttf", ".otf") FreeType loads, anything else an
// image the image codecs decode within the renderer's size bound. "" when
// it is; otherwise why not, naming the file ("fake.jpg is not an image:
// no image decoder reads it"). `name` is the file's name, `path` where
// its bytes are.
std::string uploadProblem(const std::string& name, const std::string& path);

// Whether a file's name names a font (".ttf", ".otf", any case).
bool isFontName(const std::string& name);

class CardRenderer {
 public:
  explicit CardRenderer(AssetFolders folders);

  // The path of a font or image file by name; "" when no folder holds it.
  std::string fontPath(const std::string& name) const;
  std::string imagePath(const std::string& name) const;

  // Fills the design for one row (`row` null: the design alone, whose texts
  // must then name no column). Adds a problem for each thing that cannot be
  // filled: a missing column, a photo not found, a font or image not found,
  // a barcode without value, non-ASCII text in the built-in font. False
  // when there was any.
  bool fill(const CardDesign& design, const std::vector<std::string>& columns, const ListRow* row,
            int rowIndex, const PhotoSource* photos, FilledCard* out,
            std::vector<Problem>* problems) const;

  // Draws every object of a filled card alone and adds a problem for each
  // that does not draw (a photo that does not decode, a value the barcode
  // refuses, a font that does not open) or whose ink leaves its box.
  void check(const FilledCard& card, std::vector<Problem>* problems) const;

  // The print image of each side of a filled card for a printer with this
  // ribbon-type value (front first). False with problems when an object
  // does not draw or the image cannot be made.
  bool printImages(const FilledCard& card, uint32_t ribbonValue,
                   std::vector<std::vector<uint8_t>>* sides, std::vector<Problem>* problems) const;

  // The side as the virtual printer pictures it, as PNG bytes: `panels` is
  // a combination of the prn::kShow* bits (daylight: colour and black).
  bool preview(const FilledCard& card, uint32_t ribbonValue, bool back, unsigned panels,
               std::vector<uint8_t>* png, std::vector<Problem>* problems) const;

 private:
  AssetFolders folders_;
};

}  // namespace tavik::cards
