// The words a card is drawn with: panels, alignment, image scaling, page
// orientation and sides, the print settings SetPage changes (dithering,
// lamination, overlay, mode, eject) and the barcode symbologies. One table
// that the OCP shell, cardcompose, card designs and the dashboard's Cards
// page (through its vocabulary route) all read, so that a word one of them
// accepts is a word every one of them accepts with the same meaning.
// Public face of render/ for everything that turns typed words into page
// numbers.
//
// Words are compared without regard to case. Each list gives a value's
// usual word first; a later word with the same value is an alias ("RGB" for
// "COLOR"). Words are kept as the OCP shell types them (upper case); card
// designs and the Cards page write them in lower case. Nothing here
// allocates, locks or fails.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tavik {

struct PrintPage;

struct CardWord {
  const char* word;
  int value;
};

using CardWords = std::span<const CardWord>;

// What a list of words names.
enum class CardWordList {
  kPanel,        // drawing panel (kPanelColor ..)
  kAlign,        // text and barcode alignment (kAlignLeft ..)
  kScale,        // image placement (kScaleBest ..)
  kOrientation,  // page orientation (kOrientationPortrait ..)
  kSide,         // SetPage SIDE
  kEject,        // SetPage EJECT
  kMode,         // SetPage MODE
  kDither,       // SetPage DITHER
  kLamination,   // SetPage LAMINATION
  kYesNo,        // SetPage OVERLAY, and a design's yes/no settings
  kSymbology,    // DrawBarcode's barcode names; the value is the row's index
};

// One list, the name it goes by in the dashboard's vocabulary route, and
// its words.
struct CardWordListInfo {
  CardWordList list;
  const char* name;
  CardWords words;
};
// Every list, in the order the route shows them.
std::span<const CardWordListInfo> cardWordLists();

CardWords cardWords(CardWordList list);

// The value of `word` in `list`; false (and *value untouched) when the list
// has no such word.
bool cardWordValue(CardWordList list, std::string_view word, int* value);
// The usual word of `value` in `list`; nullptr when the list has none.
const char* cardWordOf(CardWordList list, int value);
// Whether `word` at position `index` of `list` is an alias of an earlier word.
bool isCardWordAlias(CardWords words, size_t index);

// SetPage: each option, its list of values and the page field it writes.
struct PageSetting {
  const char* option;
  CardWordList values;
  void (*store)(PrintPage& page, int value);
};
std::span<const PageSetting> pageSettings();
// The setting called `option` (any case); nullptr when there is none.
const PageSetting* findPageSetting(std::string_view option);

}  // namespace tavik
