// The card vocabulary: every word keeps the value the OCP shell gave it,
// the renderer draws every symbology it names, and cardcompose takes
// exactly its words.
#include "render/CardVocabulary.h"

#include "render/PageDraw.h"
#include "render/PrintPage.h"
#include "tools/cardcompose/CardScript.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik {
namespace {

using L = CardWordList;

// One expected entry: the list a word belongs to, the word in upper case, and the value it must
// map to.
struct Pinned {
  L list;
  const char* word;
  int value;
};

// Every word and the number the page takes for it: what the OCP shell's
// commands, the print image and saved designs have always meant.
const Pinned kPinned[] = {
    {L::kPanel, "COLOR", 0},        {L::kPanel, "RGB", 0},          {L::kPanel, "RESIN", 1},
    {L::kPanel, "BLACK", 1},        {L::kPanel, "FLUORESCENT", 2},  {L::kPanel, "UV", 2},
    {L::kPanel, "OVERLAY", 3},      {L::kAlign, "LEFT", 0},         {L::kAlign, "RIGHT", 1},
    {L::kAlign, "CENTER", 2},       {L::kScale, "BEST", 0},         {L::kScale, "WIDTH", 1},
    {L::kScale, "HEIGHT", 2},       {L::kScale, "FULL", 3},         {L::kOrientation, "LANDSCAPE", 2},
    {L::kOrientation, "PORTRAIT", 1}, {L::kSide, "FRONT", 0},       {L::kSide, "BACK", 1},
    {L::kEject, "YES", 0},          {L::kEject, "NO", 128},         {L::kMode, "STANDARD", 0},
    {L::kMode, "PARTIAL", 2},       {L::kDither, "THRESHOLD", 0},   {L::kDither, "RANDOM", 1},
    {L::kDither, "DIFFUSION", 2},   {L::kDither, "HALFTONE", 3},    {L::kLamination, "NO", 0},
    {L::kLamination, "TOP", 1},     {L::kLamination, "BOTTOM", 2},  {L::kLamination, "BOTH", 3},
    {L::kYesNo, "YES", 1},          {L::kYesNo, "NO", 0},           {L::kSymbology, "CODE39", 0},
    {L::kSymbology, "ECODE39", 1},  {L::kSymbology, "EANX", 2},     {L::kSymbology, "EAN14", 3},
    {L::kSymbology, "ITF14", 4},    {L::kSymbology, "CODABAR", 5},  {L::kSymbology, "CODE128", 6},
    {L::kSymbology, "CODE128B", 7}, {L::kSymbology, "PDF417", 8},   {L::kSymbology, "MICROPDF417", 9},
    {L::kSymbology, "DATAMATRIX", 10}, {L::kSymbology, "QRCODE", 11}, {L::kSymbology, "MAXICODE", 12},
};

// All list sizes are summed and compared with kPinned. A word added to any list without an entry
// here fails the count, even if every pinned word still resolves.
TEST(CardVocabulary, EveryWordKeepsItsValueAndNoneIsAdded) {
  size_t words = 0;
  for (const CardWordListInfo& info : cardWordLists()) words += cardWords(info.list).size();
  EXPECT_EQ(words, std::size(kPinned));
  for (const Pinned& p : kPinned) {
    int value = -1;
    EXPECT_TRUE(cardWordValue(p.list, p.word, &value)) << p.word;
    EXPECT_EQ(value, p.value) << p.word;
    // Typed in any case, as the shell and the designs take them.
    std::string lower = p.word;
    // Each word is lowered byte by byte and looked up again, so lookup must ignore case.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    value = -1;
    EXPECT_TRUE(cardWordValue(p.list, lower, &value)) << lower;
    EXPECT_EQ(value, p.value) << lower;
  }
}

// Each case is an exact-match failure: prefixes, longer words, other spellings and words from a
// different list all miss.
TEST(CardVocabulary, NearWordsAndWordsOfAnotherListAreRefused) {
  const struct {
    L list;
    const char* word;
    const char* why;
  } cases[] = {
      {L::kDither, "FIDDUSION", "the help text's misspelling is not a word"},
      {L::kPanel, "COLOUR", "British spelling"},
      {L::kPanel, "COLO", "a prefix"},
      {L::kPanel, "COLORS", "longer than the word"},
      {L::kPanel, "", "empty"},
      {L::kAlign, "CENTRE", "British spelling"},
      {L::kAlign, "BEST", "a scale word"},
      {L::kSymbology, "CODE", "a prefix of a symbology"},
      {L::kSymbology, "EAN13", "not a symbology the renderer draws"},
  };
  for (const auto& c : cases) {
    int value = 77;
    EXPECT_FALSE(cardWordValue(c.list, c.word, &value)) << c.why;
    // The 77 sentinel checks that a refused lookup leaves the output value untouched.
    EXPECT_EQ(value, 77) << c.why;
  }
}

// A list is ordered so that the first word for a value is its usual word, and later words with the
// same value are aliases. In the panel list COLOR is at 0 and RGB at 1. cardWordOf returns null
// for a value no word has, such as 9.
TEST(CardVocabulary, EachValueHasOneUsualWordAndItsAliasesFollow) {
  const CardWords panels = cardWords(L::kPanel);
  EXPECT_STREQ(cardWordOf(L::kPanel, kPanelColor), "COLOR");
  EXPECT_STREQ(cardWordOf(L::kPanel, kPanelResin), "RESIN");
  EXPECT_STREQ(cardWordOf(L::kPanel, kPanelFluorescent), "FLUORESCENT");
  EXPECT_EQ(cardWordOf(L::kPanel, 9), nullptr);
  int aliases = 0;
  for (size_t i = 0; i < panels.size(); ++i) aliases += isCardWordAlias(panels, i) ? 1 : 0;
  EXPECT_EQ(aliases, 3);  // RGB, BLACK, UV
  EXPECT_FALSE(isCardWordAlias(panels, 0));
  EXPECT_TRUE(isCardWordAlias(panels, 1));
}

TEST(CardVocabulary, TheRendererDrawsEverySymbologyAndNoOther) {
  PrintPagePtr page(PageCreate());
  ASSERT_EQ(PageInit(page.get(), kOrientationLandscape, 0, 1), 1);
  for (const CardWord& w : cardWords(L::kSymbology)) {
    // Digits every symbology takes; Codabar wants its start and stop letters.
    const std::string value = std::string(w.word) == "CODABAR" ? "A123456B" : "1234567890128";
    // A return of 1 means the symbology was recognised and drawn. The value 1234567890128 is used
    // for every symbology except Codabar, so the test depends on each one accepting a 13-digit
    // numeric string.
    EXPECT_EQ(PageDrawBarcode(page.get(), kPanelResin, 0, 0, 1000, 600, 0, 0, 0, w.word,
                              kAlignLeft, 9, value, -1, 0),
              1)
        << w.word;
  }
  // EAN13 is not in the symbology list, and drawing it must return 0. This keeps the list and the
  // renderer from drifting apart.
  EXPECT_EQ(PageDrawBarcode(page.get(), kPanelResin, 0, 0, 1000, 600, 0, 0, 0, "EAN13",
                            kAlignLeft, 9, "1234567890128", -1, 0),
            0);
}

TEST(CardVocabulary, SetPageWritesEachSettingToItsField) {
  PrintPagePtr page(PageCreate());
  ASSERT_EQ(PageInit(page.get(), kOrientationLandscape, 0, 1), 1);
  const struct {
    const char* option;
    const char* word;
  } cases[] = {{"side", "BACK"},      {"ORIENTATION", "PORTRAIT"}, {"EJECT", "NO"},
               {"MODE", "PARTIAL"},   {"DITHER", "HALFTONE"},      {"LAMINATION", "BOTH"},
               {"OVERLAY", "NO"}};
  // Option names are found in any case ("side" works), and each setting's word list turns the word
  // into the value that store writes.
  for (const auto& c : cases) {
    const PageSetting* s = findPageSetting(c.option);
    ASSERT_NE(s, nullptr) << c.option;
    int v = -1;
    ASSERT_TRUE(cardWordValue(s->values, c.word, &v)) << c.word;
    s->store(*page, v);
  }
  EXPECT_EQ(page->prop.side, kSideBack);
  EXPECT_EQ(page->prop.orientation, kOrientationPortrait);
  // EJECT NO is pinned at 128, which is the value this field must then hold.
  EXPECT_EQ(page->oemdev.dwEjectCard, kEjectNo);
  EXPECT_EQ(page->oemdev.dwDocQuality, kQualityPartial);
  EXPECT_EQ(page->oemdev.dwDocDither, kDitherHalftone);
  EXPECT_EQ(page->oemdev.dwDocLamiSide, kLaminationBoth);
  // OVERLAY reads from the yes/no list, so NO stores 0.
  EXPECT_EQ(page->oemdev.dwDocLamiOverlay, 0u);
  EXPECT_EQ(findPageSetting("COLOUR"), nullptr);
}

// cardcompose's description takes every word of the lists it uses, in any
// case, and no other.
TEST(CardVocabulary, CardcomposeTakesExactlyTheVocabularysWords) {
  auto run = [](const std::string& line) {
    PrintPagePtr page(PageCreate());
    return runCardScript(page.get(), "page LANDSCAPE\n" + line + "\n");
  };
  for (const CardWord& w : cardWords(L::kPanel)) {
    const std::string line = std::string("line ") + w.word + " 0 0 100 100 0 0 0 3";
    // The overlay panel is never drawn on: the word is known, the drawing fails.
    const bool drawable = w.value != kPanelOverlay;
    // Any panel word parses, but drawing on the overlay panel fails. So the overlay case expects a
    // drawing error, not a usage error.
    EXPECT_EQ(run(line), drawable ? "" : "line 2: Error on drawing an object") << line;
  }
  for (const CardWord& w : cardWords(L::kAlign)) {
    const std::string line = std::string("text RESIN 0 0 400 100 0 0 0 default ") + w.word +
                             " 10 UTF-8 Name";
    EXPECT_EQ(run(line), "") << line;
  }
  for (const CardWord& w : cardWords(L::kOrientation)) {
    PrintPagePtr page(PageCreate());
    EXPECT_EQ(runCardScript(page.get(), std::string("page ") + w.word + "\n"), "") << w.word;
  }
  for (const PageSetting& s : pageSettings()) {
    // Every word of every setting's list is set, then a small resin line is drawn. This shows the
    // setting both parses and leaves a page that can still be drawn on.
    for (const CardWord& w : cardWords(s.values)) {
      const std::string line = std::string("set ") + s.option + " " + w.word;
      EXPECT_EQ(run(line + "\nline RESIN 0 0 9 9 0 0 0 1"), "") << line;
    }
  }
  const struct {
    const char* line;
    const char* error;
  } refused[] = {
      {"line COLOUR 0 0 100 100 0 0 0 3", "line 2: usage: line PANEL sx sy ex ey r g b thickness"},
      {"set DITHER FIDDUSION", "line 2: bad value FIDDUSION for DITHER"},
      {"set COLOUR RED", "line 2: unknown setting COLOUR"},
  };
  // Each refusal is matched against its exact message. A word outside the vocabulary must give the
  // usage, bad value or unknown setting error, not a silent default.
  for (const auto& r : refused) EXPECT_EQ(run(r.line), r.error) << r.line;
}

}  // namespace
}  // namespace tavik
