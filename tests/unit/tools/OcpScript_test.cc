// A filled card as OCP shell lines: the commands and their arguments, and
// texts that the shell's own tokeniser reads back as they were.
#include "tools/cards/OcpScript.h"

#include <gtest/gtest.h>

#include <random>

#include "ocp/OcpText.h"
#include "tests/support/TestSupport.h"

namespace tavik::cards {
namespace {

// Splits the script at each CR LF, so "a\r\nb\r\n" gives {"a", "b"} and leaves start at 6, the
// script's size; text after the last CR LF leaves start short of the size and fails the check, so
// every line must end with CR LF.
std::vector<std::string> lines(const std::string& script) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = script.find("\r\n", start)) != std::string::npos; start = end + 2) {
    out.push_back(script.substr(start, end - start));
  }
  EXPECT_EQ(start, script.size()) << "every line ends with CR LF";
  return out;
}

// One object of each kind goes through cardToOcp. The image file's bytes 01 AB FF come back as the
// hex line "01abff", closed by a line holding ".". The ellipse is written as DrawCircle. The QR
// copy, with option1 -1 and option2 0, loses the two trailing numbers that the PDF417 barcode
// keeps. The object with empty text writes no line.
TEST(OcpScript, EveryObjectBecomesItsDrawingCommand) {
  const std::string photo = test::buildDir() + "/ocp-script-photo.bin";
  ASSERT_TRUE(test::writeFile(photo, std::string("\x01\xAB\xFF", 3)));
  FilledCard card;
  CardDesign& d = card.design;
  d.page = {3, false, 1, false, 2};
  DesignObject text;
  text.panel = Panel::kResin;
  text.sx = 10, text.sy = 20, text.ex = 500, text.ey = 80;
  text.align = 2;
  text.size = 14;
  // The quotes inside this text must come out escaped with backslashes inside a quoted argument,
  // as the DrawText line below shows.
  text.text = "Jane \"J\" Doe";
  DesignObject rect;
  rect.kind = ObjectKind::kRectangle;
  rect.ex = 1011, rect.ey = 150;
  rect.color = {40, 80, 140};
  rect.filled = true;
  DesignObject ellipse = rect;
  ellipse.kind = ObjectKind::kEllipse;
  ellipse.filled = false;
  ellipse.thickness = 6;
  ellipse.panel = Panel::kFluorescent;
  DesignObject line;
  line.kind = ObjectKind::kLine;
  line.sy = 610, line.ex = 1011, line.ey = 610;
  line.thickness = 12;
  DesignObject image;
  image.kind = ObjectKind::kImage;
  image.sx = 40, image.sy = 190, image.ex = 320, image.ey = 470;
  image.color = {255, 255, 255};
  image.scale = 3;
  image.source = photo;
  DesignObject pdf;
  pdf.kind = ObjectKind::kBarcode;
  pdf.panel = Panel::kResin;
  pdf.sx = 360, pdf.sy = 390, pdf.ex = 990, pdf.ey = 580;
  pdf.symbology = "pdf417";
  pdf.size = 6;
  pdf.text = "0012345";
  pdf.option1 = 4;
  pdf.option2 = 6;
  DesignObject qr = pdf;
  qr.symbology = "QRCode";
  qr.option2 = 0;
  qr.option1 = -1;
  DesignObject empty = text;
  empty.text = "";
  d.front = {text, rect, ellipse, line, image, pdf, qr, empty};
  std::string error;
  // With these options the expected script has no SetEncoding, SBSStart or CardIn lines, unlike
  // the next test, which passes default options.
  const std::string script = cardToOcp(card, {true, true}, &error);
  ASSERT_EQ(error, "");
  const std::vector<std::string> want = {
      "OpenDevice",
      "InitPage LANDSCAPE",
      "SetPage DITHER HALFTONE",
      "SetPage OVERLAY NO",
      "SetPage LAMINATION TOP",
      "SetPage EJECT NO",
      "SetPage MODE PARTIAL",
      "DrawText RESIN 10 20 500 80 0 0 0 default CENTER 14 \"Jane \\\"J\\\" Doe\"",
      "DrawRectangle COLOR 0 0 1011 150 40 80 140 FILLED",
      "DrawCircle FLUORESCENT 0 0 1011 150 40 80 140 6",
      "DrawLine COLOR 0 610 1011 610 0 0 0 12",
      "DrawImage COLOR 40 190 320 470 255 255 255 FULL",
      "01abff",
      ".",
      "DrawBarcode RESIN 360 390 990 580 0 0 0 PDF417 LEFT 6 0012345 4 6",
      "DrawBarcode RESIN 360 390 990 580 0 0 0 QRCODE LEFT 6 0012345",
      "Print",
      "CloseDevice",
      "exit",
  };
  EXPECT_EQ(lines(script), want);
}

TEST(OcpScript, FontsAreUploadedOnceAndTwoSidedCardsPrintStepByStep) {
  const std::string font = test::buildDir() + "/My Font.ttf";
  ASSERT_TRUE(test::writeFile(font, "FONT"));
  FilledCard card;
  DesignObject a;
  a.font = font;
  a.text = "Zoë";
  a.ex = 100, a.ey = 100;
  DesignObject b = a;
  b.text = "Ångström";
  card.design.orientation = 1;
  card.design.front = {a, b};
  card.design.back = std::vector<DesignObject>{a};
  std::string error;
  const std::vector<std::string> got = lines(cardToOcp(card, {}, &error));
  ASSERT_EQ(error, "");
  const std::vector<std::string> want = {
      "OpenDevice", "SetEncoding UTF-8", "SBSStart", "CardIn",
      "UploadFont My_Font.ttf", "464f4e54", ".",
      "InitPage PORTRAIT", "SetPage DITHER DIFFUSION", "SetPage OVERLAY YES",
      "SetPage LAMINATION NO", "SetPage EJECT YES", "SetPage MODE STANDARD",
      "DrawText COLOR 0 0 100 100 0 0 0 My_Font.ttf LEFT 12 Zoë",
      "DrawText COLOR 0 0 100 100 0 0 0 My_Font.ttf LEFT 12 Ångström",
      "Print", "DoPrint", "Rotate",
      "InitPage PORTRAIT", "SetPage SIDE BACK", "SetPage DITHER DIFFUSION", "SetPage OVERLAY YES",
      "SetPage LAMINATION NO", "SetPage EJECT YES", "SetPage MODE STANDARD",
      "DrawText COLOR 0 0 100 100 0 0 0 My_Font.ttf LEFT 12 Zoë",
      "Print", "DoPrint", "CardOut", "SBSEnd", "CloseDevice",
  };
  EXPECT_EQ(got, want);
}

// A refused card gives an empty script and the reason in error. The backspace is refused first;
// then an unreadable font path is refused even though its text is plain.
TEST(OcpScript, WhatTheShellCannotTakeIsRefusedWithTheReason) {
  FilledCard card;
  DesignObject t;
  t.ex = 100, t.ey = 100;
  t.text = std::string("back\x08space");
  card.design.front = {t};
  std::string error;
  EXPECT_EQ(cardToOcp(card, {}, &error), "");
  EXPECT_NE(error.find("control character"), std::string::npos) << error;
  t.font = "/no/such/font.ttf";
  t.text = "x";
  card.design.front = {t};
  EXPECT_EQ(cardToOcp(card, {}, &error), "");
  EXPECT_NE(error.find("cannot read the font"), std::string::npos) << error;
}

// Each text is placed by ocpArgument between a command and a following word. It must tokenize back
// to exactly three tokens, with the middle one equal to the text, so no quote, backslash or line
// break spills into the next token.
TEST(OcpScript, TheShellsTokeniserReadsEveryArgumentBackUnchanged) {
  const char* fixed[] = {"plain", "two words", "\"", "\\", "a\\\"b", "tab\there", "line\r\nend",
                         "trailing\\", " lead", "Zoë Ångström", "{x}"};
  auto roundTrip = [](const std::string& text) {
    std::vector<std::string> args;
    EXPECT_TRUE(tavik::ocp::tokenize("DrawText " + ocpArgument(text) + " next", &args));
    return args.size() == 3 && args[1] == text && args[2] == "next";
  };
  for (const char* t : fixed) EXPECT_TRUE(roundTrip(t)) << t;
  // The fixed seed makes the 2000 random texts the same on every run.
  std::mt19937 random(27);
  // Bytes are picked one at a time, so the two bytes of "é" (C3 A9) can also turn up alone or
  // reversed, which puts broken UTF-8 through the tokenizer.
  const std::string alphabet = "ab \t\"\\\r\nZ\xC3\xA9{}";
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    // random() % 12 is 0 to 11, so each text is 1 to 12 bytes long.
    const int n = 1 + static_cast<int>(random() % 12);
    for (int k = 0; k < n; ++k) t += alphabet[random() % alphabet.size()];
    ASSERT_TRUE(roundTrip(t)) << t;
  }
}

}  // namespace
}  // namespace tavik::cards
