/*
 * Holds the fixed word lists for card drawing and SetPage, and the lookups over them. Each list is
 * a constexpr array of word/value pairs, and kLists names them for cardWords. Every lookup is a
 * linear scan that compares words through sameWord, without regard to case. kPageSettings ties
 * each SetPage option to the list its value is looked up in and to a function that stores that
 * value into a PrintPage. A caller finds the setting, converts the typed value with cardWordValue
 * against the setting's list, then calls store.
 */
#include "render/CardVocabulary.h"

#include "render/PageDraw.h"
#include "render/PrintPage.h"

#include <strings.h>


namespace tavik {
namespace {

// The usual word comes before its aliases ("RGB", "BLACK", "UV"); cardWordOf and isCardWordAlias
// rely on that order.
constexpr CardWord kPanels[] = {{"COLOR", kPanelColor},
                                {"RGB", kPanelColor},
                                {"RESIN", kPanelResin},
                                {"BLACK", kPanelResin},
                                {"FLUORESCENT", kPanelFluorescent},
                                {"UV", kPanelFluorescent},
                                {"OVERLAY", kPanelOverlay}};
constexpr CardWord kAligns[] = {
    {"LEFT", kAlignLeft}, {"RIGHT", kAlignRight}, {"CENTER", kAlignCenter}};
constexpr CardWord kScales[] = {
    {"BEST", kScaleBest}, {"WIDTH", kScaleWidth}, {"HEIGHT", kScaleHeight}, {"FULL", kScaleFull}};
constexpr CardWord kOrientations[] = {{"LANDSCAPE", kOrientationLandscape},
                                      {"PORTRAIT", kOrientationPortrait}};
constexpr CardWord kSides[] = {{"FRONT", kSideFront}, {"BACK", kSideBack}};
constexpr CardWord kEjects[] = {{"YES", int(kEjectYes)}, {"NO", int(kEjectNo)}};
constexpr CardWord kModes[] = {{"STANDARD", int(kQualityStandard)},
                               {"PARTIAL", int(kQualityPartial)}};
constexpr CardWord kDithers[] = {{"THRESHOLD", int(kDitherThreshold)},
                                 {"RANDOM", int(kDitherRandom)},
                                 {"DIFFUSION", int(kDitherDiffusion)},
                                 {"HALFTONE", int(kDitherHalftone)}};
// "NO" also appears in kEjects and kYesNo. Each list is searched on its own, so the same word can
// carry a different value in each.
constexpr CardWord kLaminations[] = {{"NO", int(kLaminationNo)},
                                     {"TOP", int(kLaminationTop)},
                                     {"BOTTOM", int(kLaminationBottom)},
                                     {"BOTH", int(kLaminationBoth)}};
// Yes (1) or no (0): the overlay panel printed or left off.
constexpr CardWord kYesNo[] = {{"YES", 1}, {"NO", 0}};
// The names the barcode drawing knows (render/PageBarcode.cc maps each to
// its encoder).
constexpr CardWord kSymbologies[] = {
    {"CODE39", 0},      {"ECODE39", 1},     {"EANX", 2},       {"EAN14", 3},
    {"ITF14", 4},       {"CODABAR", 5},     {"CODE128", 6},    {"CODE128B", 7},
    {"PDF417", 8},      {"MICROPDF417", 9}, {"DATAMATRIX", 10}, {"QRCODE", 11},
    {"MAXICODE", 12}};

// This order is the order cardWordLists returns. A list left out here makes cardWords return an
// empty span for it.
constexpr CardWordListInfo kLists[] = {
    {CardWordList::kPanel, "panel", kPanels},
    {CardWordList::kAlign, "align", kAligns},
    {CardWordList::kScale, "scale", kScales},
    {CardWordList::kOrientation, "orientation", kOrientations},
    {CardWordList::kSide, "side", kSides},
    {CardWordList::kEject, "eject", kEjects},
    {CardWordList::kMode, "mode", kModes},
    {CardWordList::kDither, "dither", kDithers},
    {CardWordList::kLamination, "lamination", kLaminations},
    {CardWordList::kYesNo, "yesno", kYesNo},
    {CardWordList::kSymbology, "symbology", kSymbologies},
};

// Captureless lambdas convert to plain function pointers, which keeps the table constexpr. Each
// one writes exactly one PrintPage field with a value already looked up in its list.
constexpr PageSetting kPageSettings[] = {
    {"SIDE", CardWordList::kSide, [](PrintPage& p, int v) { p.prop.side = v; }},
    {"ORIENTATION", CardWordList::kOrientation,
     [](PrintPage& p, int v) { p.prop.orientation = v; }},
    {"EJECT", CardWordList::kEject,
     [](PrintPage& p, int v) { p.oemdev.dwEjectCard = uint32_t(v); }},
    {"MODE", CardWordList::kMode,
     [](PrintPage& p, int v) { p.oemdev.dwDocQuality = uint32_t(v); }},
    {"DITHER", CardWordList::kDither,
     [](PrintPage& p, int v) { p.oemdev.dwDocDither = uint32_t(v); }},
    {"LAMINATION", CardWordList::kLamination,
     [](PrintPage& p, int v) { p.oemdev.dwDocLamiSide = uint32_t(v); }},
    {"OVERLAY", CardWordList::kYesNo,
     [](PrintPage& p, int v) { p.oemdev.dwDocLamiOverlay = uint32_t(v); }},
};

// The length check comes first because the string_view need not end in a 0. With equal lengths,
// strncasecmp compares exactly the two words: "color" matches "COLOR", but "COLORS" does not.
bool sameWord(std::string_view a, const char* b) {
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

std::span<const CardWordListInfo> cardWordLists() { return kLists; }

CardWords cardWords(CardWordList list) {
  for (const CardWordListInfo& row : kLists) {
    if (row.list == list) return row.words;
  }
  // An unknown list yields an empty span, so every lookup over it finds nothing.
  return {};
}

bool cardWordValue(CardWordList list, std::string_view word, int* value) {
  // The first match wins; no list holds the same word twice.
  for (const CardWord& w : cardWords(list)) {
    if (sameWord(word, w.word)) {
      *value = w.value;
      return true;
    }
  }
  return false;
}

const char* cardWordOf(CardWordList list, int value) {
  for (const CardWord& w : cardWords(list)) {
    // This returns the first word with the value, which is the usual one: kPanelColor gives
    // "COLOR", never "RGB".
    if (w.value == value) return w.word;
  }
  return nullptr;
}

// index is expected to lie within words. Index 0 is never an alias, while in kPanels index 1
// ("RGB") matches index 0 and so is one.
bool isCardWordAlias(CardWords words, size_t index) {
  for (size_t i = 0; i < index && i < words.size(); ++i) {
    if (words[i].value == words[index].value) return true;
  }
  return false;
}

std::span<const PageSetting> pageSettings() { return kPageSettings; }

const PageSetting* findPageSetting(std::string_view option) {
  for (const PageSetting& s : kPageSettings) {
    // The returned pointer points into the static table and stays valid for the life of the
    // program.
    if (sameWord(option, s.option)) return &s;
  }
  return nullptr;
}

}  // namespace tavik
