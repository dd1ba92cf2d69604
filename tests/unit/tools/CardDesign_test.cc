// The card design file: what it reads, what it refuses and why, what it
// writes back, and the column names in its texts.
#include "tools/cards/CardDesign.h"

#include <gtest/gtest.h>

#include "render/CardVocabulary.h"

#include "tests/support/TestSupport.h"

namespace tavik::cards {
namespace {

// Reads the example design from the source tree, so the test depends on that file's exact bytes.
std::string example() { return test::readFile(test::sourceDir() + "/tools/cards/examples/badge.json"); }

TEST(CardDesign, TheExampleReadsAndWritesBackTheSameDesign) {
  CardDesign d;
  std::string error;
  ASSERT_TRUE(parseDesign(example(), &d, &error)) << error;
  EXPECT_EQ(d.name, "Staff badge");
  EXPECT_EQ(d.orientation, 2);
  EXPECT_FALSE(d.back.has_value());
  ASSERT_EQ(d.front.size(), 7u);
  const DesignObject& band = d.front[0];
  EXPECT_EQ(band.kind, ObjectKind::kRectangle);
  EXPECT_TRUE(band.filled);
  EXPECT_EQ(band.color, (Rgb{0x28, 0x50, 0x8c}));
  EXPECT_EQ(d.front[5].symbology, "code128");
  EXPECT_EQ(d.front[5].text, "{number}");
  EXPECT_EQ(d.front[6].panel, Panel::kFluorescent);

  // What it writes is the file as a person wrote it, and reads back equal.
  EXPECT_EQ(designToJson(d), example());
  CardDesign again;
  ASSERT_TRUE(parseDesign(designToJson(d), &again, &error)) << error;
  EXPECT_EQ(again, d);
}

// Builds a design by hand so that every object kind and a back side go through designToJson and
// parseDesign, which must give back an equal design.
TEST(CardDesign, ABackSideAndEveryKindSurviveTheRoundTrip) {
  CardDesign d;
  d.name = "Both sides";
  d.orientation = 1;
  d.page = {3, false, 2, false, 2};
  DesignObject text;
  // Non-ASCII letters, embedded quotes and a placeholder check that the writer's escaping reads
  // back unchanged.
  text.text = "Ünïcode \"quoted\" {name}";
  text.font = "DejaVuSans.ttf";
  text.align = 1;
  DesignObject ellipse;
  ellipse.kind = ObjectKind::kEllipse;
  ellipse.thickness = 7;
  ellipse.ex = 50;
  ellipse.ey = 40;
  DesignObject barcode;
  barcode.kind = ObjectKind::kBarcode;
  barcode.symbology = "PDF417";
  barcode.option1 = 4;
  barcode.option2 = 6;
  barcode.text = "{number}";
  DesignObject image;
  image.kind = ObjectKind::kImage;
  image.source = "logo.jpg";
  image.scale = 3;
  image.color = {1, 2, 3};
  d.front = {text, ellipse};
  d.back = std::vector<DesignObject>{barcode, image};
  CardDesign again;
  std::string error;
  ASSERT_TRUE(parseDesign(designToJson(d), &again, &error)) << error;
  EXPECT_EQ(again, d);
}

// Each text must be refused, and its error must contain the path to the bad value, such as
// front[0].box, together with the reason where one is given.
TEST(CardDesign, BadFilesAreRefusedWithWhereAndWhy) {
  const std::string head = R"({"format": "tavik-card-design", "orientation": "landscape", )";
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {"{not json", "not valid JSON"},
      {R"({"format": "other", "orientation": "landscape", "front": []})", "format"},
      {R"({"format": "tavik-card-design", "front": []})", "orientation: missing"},
      {head + R"("front": [{"type": "text", "box": [1, 2, 3], "text": "x"}]})", "front[0].box"},
      {head + R"("front": [{"type": "text", "box": [0, 0, 9, 9], "text": "x", "colour": "#000000"}]})",
       "front[0].colour: not a known key"},
      {head + R"("front": [{"type": "text", "box": [0, 0, 9, 9], "text": "x", "align": "middle"}]})",
       "front[0].align: one of left, right, center"},
      {head + R"("front": [{"type": "line", "box": [0, 0, 9, 9], "thickness": 0}]})",
       "front[0].thickness: must lie between 1 and 255"},
      {head + R"("front": [{"type": "line", "box": [0, 0, 9, 9], "thickness": "filled"}]})",
       "front[0].thickness"},
      {head + R"("front": [{"type": "rectangle", "box": [0, 0, 9, 9], "color": "#12345"}]})",
       "front[0].color"},
      {head + R"("front": [{"type": "circle", "box": [0, 0, 9, 9]}]})", "front[0].type"},
      {head + R"("front": [{"type": "image", "box": [0, 0, 9, 9]}]})", "front[0].source: missing"},
      {head + R"("front": [], "back": [{"type": "text", "box": [0, 0, 99999, 9], "text": "x"}]})",
       "back[0].box: coordinates must lie between"},
      {head + R"("front": [], "page": {"dither": "fiddusion"}})", "page.dither"},
      {head + R"("front": []})" + "x", "not valid JSON"},
      {R"({"format": "tavik-card-design", "orientation": "landscape"})", "front: missing"},
  };
  for (const Case& c : cases) {
    CardDesign d;
    std::string error;
    EXPECT_FALSE(parseDesign(c.text, &d, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << "\n  said: " << error;
  }
}

// Each keyword of a design takes every word of its list in the card
// vocabulary (in either case, written back in lower case with the same
// value), the symbology check knows every barcode name, and a word of
// another list is refused.
TEST(CardDesign, KeywordsAreTheCardVocabularysWords) {
  const std::string head = R"({"format": "tavik-card-design", "orientation": "landscape", )";
  const struct {
    CardWordList list;
    std::string before, after;  // the design around the word
  } fields[] = {
      {CardWordList::kPanel, R"("front": [{"type": "line", "box": [0, 0, 9, 9], "panel": ")", R"("}]})"},
      {CardWordList::kAlign, R"("front": [{"type": "text", "box": [0, 0, 9, 9], "text": "x", "align": ")",
       R"("}]})"},
      {CardWordList::kScale, R"("front": [{"type": "image", "box": [0, 0, 9, 9], "source": "a.png", "scale": ")",
       R"("}]})"},
      {CardWordList::kDither, R"("front": [], "page": {"dither": ")", R"("}})"},
      {CardWordList::kLamination, R"("front": [], "page": {"lamination": ")", R"("}})"},
      {CardWordList::kMode, R"("front": [], "page": {"mode": ")", R"("}})"},
      {CardWordList::kYesNo, R"("front": [], "page": {"overlay": ")", R"("}})"},
  };
  for (const auto& f : fields) {
    for (const CardWord& w : cardWords(f.list)) {
      // Each word is tried once as listed and once in lower case.
      for (bool lower : {false, true}) {
        std::string word = w.word;
        if (lower) {
          for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        CardDesign d;
        std::string error;
        ASSERT_TRUE(parseDesign(head + f.before + word + f.after, &d, &error)) << word << ": " << error;
        CardDesign again;
        ASSERT_TRUE(parseDesign(designToJson(d), &again, &error)) << word << ": " << error;
        // Writing the design again after a second read must give identical JSON, so the written
        // form of every word is stable.
        EXPECT_EQ(designToJson(again), designToJson(d)) << word;
      }
    }
    CardDesign d;
    std::string error;
    // A word that is not in the field's list must make the parse fail.
    EXPECT_FALSE(parseDesign(head + f.before + "maxicode" + f.after, &d, &error));
  }
  for (const CardWord& w : cardWords(CardWordList::kSymbology)) {
    CardDesign d;
    DesignObject o;
    o.kind = ObjectKind::kBarcode;
    o.panel = Panel::kResin;
    o.ex = o.ey = 100;
    o.size = 9;
    o.symbology = w.word;
    d.front.push_back(o);
    // Only messages that mention the symbology count, so problems found by other checks do not
    // fail this loop.
    for (const Problem& p : checkDesign(d)) EXPECT_EQ(p.message.find("symbology"), std::string::npos) << w.word;
    // After the symbology is changed, the check must report a symbology problem.
    d.front[0].symbology = "EAN13";
    bool refused = false;
    for (const Problem& p : checkDesign(d)) refused = refused || p.message.find("symbology") != std::string::npos;
    EXPECT_TRUE(refused);
  }
}

TEST(CardDesign, ChecksFindWhatTheRendererWouldRefuse) {
  // The base object passes every check, and each case below changes one field so that exactly one
  // problem, or none, is expected.
  auto object = [](ObjectKind kind) {
    DesignObject o;
    o.kind = kind;
    o.ex = 100;
    o.ey = 50;
    o.text = "x";
    o.source = "logo.jpg";
    o.symbology = "QRCODE";
    return o;
  };
  struct Case {
    const char* why;
    DesignObject o;
    const char* says;  // "" for no problem
  } cases[] = {
      {"a plain text", object(ObjectKind::kText), ""},
      {"the overlay cannot be drawn on",
       [&] { auto o = object(ObjectKind::kRectangle); o.panel = Panel::kOverlay; return o; }(),
       "overlay panel"},
      {"an empty text box",
       [&] { auto o = object(ObjectKind::kText); o.ey = o.sy; return o; }(), "box is empty"},
      {"an ellipse drawn backwards",
       [&] { auto o = object(ObjectKind::kEllipse); o.sx = 200; return o; }(), "must not lie left"},
      {"a line may run any way",
       [&] { auto o = object(ObjectKind::kLine); o.sx = 200; return o; }(), ""},
      {"images are colour only",
       [&] { auto o = object(ObjectKind::kImage); o.panel = Panel::kResin; return o; }(),
       "colour panel"},
      {"an unknown symbology",
       [&] { auto o = object(ObjectKind::kBarcode); o.symbology = "UPC"; return o; }(),
       "unknown symbology \"UPC\""},
      {"symbologies in any case",
       [&] { auto o = object(ObjectKind::kBarcode); o.symbology = "qrcode"; return o; }(), ""},
      {"modules under a pixel",
       [&] { auto o = object(ObjectKind::kBarcode); o.size = 2; return o; }(), "at least 3"},
      {"a font with a folder",
       [&] { auto o = object(ObjectKind::kText); o.font = "../x.ttf"; return o; }(), "without a folder"},
  };
  for (const Case& c : cases) {
    CardDesign d;
    d.front = {c.o};
    std::vector<Problem> problems = checkDesign(d);
    // An empty says means no problem is expected. The message streamed at 708 is only evaluated
    // when the expectation fails, and then problems is not empty.
    if (*c.says == '\0') {
      EXPECT_TRUE(problems.empty()) << c.why << ": " << problems[0].message;
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << c.why;
    EXPECT_NE(problems[0].message.find(c.says), std::string::npos) << c.why << ": " << problems[0].message;
    // rfind with position 0 is a prefix test: each message must begin with "front object 1", which
    // numbers objects from 1.
    EXPECT_EQ(problems[0].message.rfind("front object 1", 0), 0u) << problems[0].message;
  }
}

// fillTemplate replaces {column} with the row value at that column's index and does not scan the
// inserted value again. Doubled braces give a literal brace. A lone brace is refused with its
// 1-based position: in "open {name" the brace is the 6th character.
TEST(CardDesign, TemplatesTakeTheRowsValuesByColumnName) {
  const std::vector<std::string> columns = {"name", "number", "photo"};
  const std::vector<std::string> row = {"Jane {Doe}", "0012345", "jane.jpg"};
  struct Case {
    const char* text;
    const char* want;  // null: refused
    const char* says;
  } cases[] = {
      {"{name}", "Jane {Doe}", ""},  // a value's braces are not read again
      {"No. {number}", "No. 0012345", ""},
      {"{{name}} is {name}", "{name} is Jane {Doe}", ""},
      {"plain text", "plain text", ""},
      {"", "", ""},
      {"{surname}", nullptr, "no column \"surname\""},
      {"open {name", nullptr, "brace at position 6"},
      {"close }", nullptr, "brace at position 7"},
      {"{na{me}", nullptr, "brace"},
  };
  for (const Case& c : cases) {
    std::string out, error;
    const bool ok = fillTemplate(c.text, columns, row, &out, &error);
    if (c.want) {
      EXPECT_TRUE(ok) << c.text << ": " << error;
      EXPECT_EQ(out, c.want) << c.text;
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    }
  }
  CardDesign d;
  std::string error;
  ASSERT_TRUE(parseDesign(example(), &d, &error)) << error;
  // The example design binds the columns photo, name and number, and they are expected in that
  // order.
  EXPECT_EQ(boundColumns(d), (std::vector<std::string>{"photo", "name", "number"}));
}

}  // namespace
}  // namespace tavik::cards
