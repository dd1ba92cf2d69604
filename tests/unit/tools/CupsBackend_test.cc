// The backend's decisions that need no module: status words to CUPS
// reasons, the reason board's STATE lines, the device URI, and how print
// images group into cards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/cups/DeviceUri.h"
#include "tools/cups/PrinterReasons.h"
#include "tools/cups/PrnStream.h"

namespace tavik::cups {
namespace {

using Reasons = std::set<std::string>;

TEST(PrinterReasons, StatusWordsMapToStandardReasons) {
  constexpr uint32_t kReady = status_a::kCardInHopper;  // a card in the hopper, nothing else
  struct Case {
    const char* why;
    uint32_t a, b;
    Reasons reasons;
    bool waitable;
    const char* text;
  } cases[] = {
      {"ready", kReady, 0, {}, false, ""},
      {"hopper empty", 0, 0, {"media-empty", "media-needed"}, true, "hopper empty"},
      {"hopper empty but a card inside", 0x00100000, 0, {}, false, ""},
      {"card-in fault of an empty hopper is the hopper", 0, 0x4001,
       {"media-empty", "media-needed", "other-error"}, true, "printing fault"},
      {"card-in fault with cards is a jam", kReady, 0x1, {"media-jam"}, false, "card-in fault"},
      {"stuck on the way to print", kReady, 0x2, {"media-jam"}, false, "print position"},
      {"cover open", kReady | 0x10000000, 0, {"door-open", "cover-open"}, true, "cover open"},
      {"ribbon empty", kReady, 0x00100000, {"marker-supply-empty"}, true, "ribbon empty"},
      {"overheated head", kReady, 0x00080000, {"other-error"}, false, "overheated"},
      {"locked", kReady, 0x10000000, {"other-error"}, false, "printer locked"},
  };
  for (const Case& c : cases) {
    const QueueState got = conditionOf(c.a, c.b);
    EXPECT_EQ(got.reasons, c.reasons) << c.why;
    EXPECT_EQ(got.waitable, c.waitable) << c.why;
    if (*c.text) EXPECT_NE(got.text.find(c.text), std::string::npos) << c.why << ": " << got.text;
    else EXPECT_EQ(got.text, "") << c.why;
  }
}

std::vector<std::string> lines(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::vector<std::string> out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  return out;
}

TEST(ReasonBoard, TellsOnlyWhatChangedAndKeepsTheBackendsOwnReasons) {
  FILE* f = std::tmpfile();
  {
    ReasonBoard board(f);
    board.setPrinter({"media-empty", "media-needed"});
    board.setOwn("connecting-to-device", true);
    board.setPrinter({"media-empty", "media-needed"});  // nothing new
    board.setPrinter({"door-open"});
    board.setPrinter({});
    EXPECT_EQ(board.current(), Reasons{"connecting-to-device"});
    board.setOwn("connecting-to-device", false);
  }
  const std::vector<std::string> expected = {
      "STATE: +media-empty,media-needed", "STATE: +connecting-to-device",
      "STATE: -media-empty,media-needed", "STATE: +door-open",
      "STATE: -door-open",                "STATE: -connecting-to-device"};
  EXPECT_EQ(lines(f), expected);
  std::fclose(f);
}

TEST(DeviceUri, OptionsAndRefusals) {
  struct Case {
    const char* uri;
    bool ok;
    const char* host;
    int port;
    TlsMode tls;
    int timeout;
    const char* error;
    const char* pin = "";
  } cases[] = {
      {"tavik://198.18.0.2", true, "198.18.0.2", 0, TlsMode::kAuto, 30, ""},
      {"tavik://198.18.0.2/", true, "198.18.0.2", 0, TlsMode::kAuto, 30, ""},
      {"tavik://module.local:11112?tls=no&timeout=5", true, "module.local", 11112, TlsMode::kOff,
       5, ""},
      {"tavik://198.18.0.2/?tls=yes", true, "198.18.0.2", 0, TlsMode::kOn, 30, ""},
      {"socket://198.18.0.2", false, "", 0, TlsMode::kAuto, 0, "scheme"},
      {"tavik://admin:secret@198.18.0.2", false, "", 0, TlsMode::kAuto, 0, "no user or password"},
      {"tavik://198.18.0.2?tls=maybe", false, "", 0, TlsMode::kAuto, 0, "tls must be"},
      {"tavik://198.18.0.2?timeout=0", false, "", 0, TlsMode::kAuto, 0, "timeout must be"},
      {"tavik://198.18.0.2?colour=red", false, "", 0, TlsMode::kAuto, 0, "unknown option"},
      {"tavik://198.18.0.2?tls=anonymous", true, "198.18.0.2", 0, TlsMode::kAnonymous, 30, ""},
      // The module's key, with the characters base64 has beside letters.
      {"tavik://198.18.0.2?pin=SHA256:ab+/0123456789abcdefghijklmnopqrstuvwxyzABC&timeout=9", true,
       "198.18.0.2", 0, TlsMode::kAuto, 9, "", "SHA256:ab+/0123456789abcdefghijklmnopqrstuvwxyzABC"},
      {"tavik://198.18.0.2?pin=SHA256:short", false, "", 0, TlsMode::kAuto, 0, "pin must be"},
      {"tavik://198.18.0.2?tls=no&pin=SHA256:ab+/0123456789abcdefghijklmnopqrstuvwxyzABC", false,
       "", 0, TlsMode::kAuto, 0, "not with tls=no"},
      {"tavik://198.18.0.2?tls=anonymous&pin=SHA256:ab+/0123456789abcdefghijklmnopqrstuvwxyzABC",
       false, "", 0, TlsMode::kAuto, 0, "not with tls=no or tls=anonymous"},
  };
  for (const Case& c : cases) {
    DeviceUri u;
    std::string error;
    ASSERT_EQ(parseDeviceUri(c.uri, &u, &error), c.ok) << c.uri << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.uri << ": " << error;
      // A refused URI's password never reaches the message.
      EXPECT_EQ(error.find("secret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(u.host, c.host) << c.uri;
    EXPECT_EQ(u.port, c.port) << c.uri;
    EXPECT_EQ(u.tls, c.tls) << c.uri;
    EXPECT_EQ(u.timeoutSeconds, c.timeout) << c.uri;
    EXPECT_EQ(u.pin, c.pin) << c.uri;
  }
}

// A minimal print image: a CP frame of 20 bytes with the side byte.
std::vector<uint8_t> image(uint8_t side, uint8_t tag) {
  std::vector<uint8_t> b(20, 0);
  b[0] = 'C';
  b[1] = 'P';
  b[2] = 2;
  b[3] = side;
  b[4] = 20;
  b[12] = tag;  // tells the images apart
  return b;
}

// The cards a stream of images makes, as "F1 B2 | F3" strings.
std::string cardsOf(const std::vector<std::vector<uint8_t>>& images, std::string* error) {
  FILE* f = std::tmpfile();
  for (const auto& i : images) std::fwrite(i.data(), 1, i.size(), f);
  std::fflush(f);
  std::rewind(f);
  PrnReader reader(fileno(f));
  std::string out;
  Card card;
  int r;
  while ((r = reader.next(&card)) == 1) {
    if (!out.empty()) out += " | ";
    for (size_t s = 0; s < card.sides.size(); ++s)
      out += std::string(s ? " " : "") + (isBackImage(card.sides[s]) ? "B" : "F") +
             std::to_string(card.sides[s][12]);
  }
  if (r < 0) *error = reader.error();
  std::fclose(f);
  return out;
}

TEST(PrnReader, AFrontFollowedByABackIsOneCard) {
  constexpr uint8_t F = 0x80, B = 0x01, FT = 0xA0 /* front, laminated */, BT = 0x11;
  struct Case {
    std::vector<std::vector<uint8_t>> images;
    const char* cards;
  } cases[] = {
      {{image(F, 1)}, "F1"},
      {{image(F, 1), image(B, 2)}, "F1 B2"},
      {{image(F, 1), image(F, 2), image(B, 3)}, "F1 | F2 B3"},
      {{image(B, 1), image(F, 2)}, "B1 | F2"},
      {{image(F, 1), image(B, 2), image(B, 3)}, "F1 B2 | B3"},
      {{image(FT, 1), image(BT, 2), image(F, 3)}, "F1 B2 | F3"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(cardsOf(c.images, &error), c.cards);
    EXPECT_EQ(error, "");
  }
}

TEST(PrnReader, DataThatIsNotWholePrintImagesIsRefused) {
  std::vector<uint8_t> cut = image(0x80, 1);
  cut.resize(12);
  std::vector<uint8_t> raw(20, 'x');
  std::vector<uint8_t> tooShort = image(0x80, 1);
  tooShort[4] = 8;  // a valid CP frame, but no print image fits in it
  struct Case {
    const char* why;
    std::vector<std::vector<uint8_t>> images;
    const char* cards;
    const char* error;
  } cases[] = {
      {"cut", {image(0x80, 1), cut}, "F1", "ends inside"},
      {"not CP", {raw}, "", "not a card print image"},
      {"too short", {tooShort}, "", "not a card print image"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(cardsOf(c.images, &error), c.cards) << c.why;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.why << ": " << error;
  }
}

}  // namespace
}  // namespace tavik::cups
