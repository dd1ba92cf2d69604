// Help overview and entries, status texts.
#include <gtest/gtest.h>

#include "ocp/OcpHelp.h"

namespace tavik::ocp {
namespace {

// Passes the words of a help line to appendHelp, with "help" itself as the first word, and returns
// everything appended to a fresh string.
std::string help(std::vector<std::string> args) {
  std::string out;
  appendHelp(int(args.size()), args.data(), &out);
  return out;
}

// The overview text on its own; other tests compare against it to tell a single entry from a
// fallback to the overview.
std::string overview() {
  std::string out;
  appendHelpOverview(&out);
  return out;
}

TEST(Help, OverviewListsTheGroupsInColumnsOfSixteen) {
  std::string o = overview();
  // 124 = 22 (title) + 12 (heading) + 62 (four names, each padded to 16 columns, then CR LF) + 28
  // (a 16-column ListImage and the start of UploadImage's column).
  EXPECT_EQ(o.substr(0, 124),
            "Open Card Print Help\r\n"
            "[ System ]\r\n"
            "IsOpenDevice    OpenDevice      CloseDevice     CleanPrinter\r\n"
            "ListImage       UploadImage ");
  // Each group ends with its last row and a blank line before the next heading, so Exit is the
  // last System name.
  EXPECT_NE(o.find("\r\nExit\r\n\r\n[ Information ]\r\n"), std::string::npos);
  // GetRibbonRemain has 15 characters, so one space still fills its 16 columns, and the row ends
  // right after the last name with no padding.
  EXPECT_NE(o.find("\r\nGetRibbonRemain GetTemperature\r\n\r\n"), std::string::npos);
  EXPECT_NE(o.find("\r\nMagWrite        MagWriteAction  MagWriteAction2 MagSetBuffer\r\n"),
            std::string::npos);
  const std::string tail =
      "[ Contactless Smart Card Encoding ]\r\nRFPowerOn       RFPowerOff      RFTransmit\r\n\r\n";
  // The text ends with the last group's row and a blank line, with nothing after it.
  EXPECT_EQ(o.substr(o.size() - tail.size()), tail);
  // 36 lines, each with CR LF.
  size_t lines = 0;
  // Counts CR LF pairs, resuming two characters past each match.
  for (size_t at = o.find("\r\n"); at != std::string::npos; at = o.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 36u);
}

TEST(Help, WhichArgumentsGiveTheOverview) {
  // No name, an unknown name and more than one name all fall back to the overview, even when the
  // second word is a real command.
  const std::vector<std::string> overviews[] = {
      {"help"}, {"help", "NoSuchCommand"}, {"help", "Print", "DrawLine"}};
  for (const auto& args : overviews) EXPECT_EQ(help(args), overview()) << args.size();
}

TEST(Help, OneEntryByNameInAnyCase) {
  // Both "help" and the name match in any case; DESCRIPTION appears only for commands with
  // parameters, as GetID's entry shows.
  EXPECT_EQ(help({"HELP", "print"}),
            "NAME:\r\n"
            "    Print  -  print a page\r\n"
            "SYNOPSIS:\r\n"
            "    Print [NOWAIT]\r\n"
            "DESCRIPTION:\r\n"
            "    NOWAIT      Do not wait end of print\r\n");
  EXPECT_EQ(help({"help", "UploadImage"}),
            "NAME:\r\n"
            "    UploadImage  -  Upload a image\r\n"
            "SYNOPSIS:\r\n"
            "    UploadImage file_name\r\n"
            "    image_data terminator\r\n"
            "DESCRIPTION:\r\n"
            "    file_name   File name of the uploaded image\r\n"
            "    image_data  Hexidecimal image data\r\n"
            "    terminator  Termination char('.')\r\n");
  EXPECT_EQ(help({"help", "GetID"}),
            "NAME:\r\n    GetID  -  Get printer ID\r\nSYNOPSIS:\r\n    GetID\r\n");
}

TEST(Help, HeadSerialSharesTheSerialSummary) {
  EXPECT_NE(help({"help", "GetHeadSerial"}).find("GetHeadSerial  -  Get printer serial number\r\n"),
            std::string::npos);
}

TEST(Help, EveryOverviewNameHasAnEntry) {
  std::string o = overview();
  size_t entries = 0;
  for (const char* name : {"IsOpenDevice", "SetEncoding", "Exit", "GetTemperature", "SBSEnd",
                           "DrawImage", "Rotate", "MagSetBuffer", "ICTransmit", "RFTransmit"}) {
    std::string e = help({"help", name});
    EXPECT_NE(e, o) << name;
    // rfind from position 0 is a prefix test: only a real entry starts with "NAME:".
    entries += e.rfind("NAME:\r\n", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(entries, 10u);
}

struct StatusCase {
  const char* why;
  uint64_t value;
  std::string text;
};

TEST(StatusTexts, OneLinePerBitInTableOrder) {
  const StatusCase cases[] = {
      {"value 0: only the hopper line", 0, "- There is no card on the hopper\r\n"},
      {"bit 18 set silences the hopper line", 0x40000, ""},
      {"bits 20 and 21 both speak, in order", 0x340000,
       "- There is a card in the printer\r\n- There is no card in the printer\r\n"},
      {"bit 30 and bits 60-63 have no text", 0xF000000040040000ull, ""},
      {"second word: bit 32 and bit 52", 0x0010000100040000ull,
       "- Error on incoming a card\r\n- Ribbon is empty\r\n"},
      {"bit 37 keeps its short text", 0x0000002000040000ull, "- Error on move to \r\n"},
      {"bit 0 before the hopper line", 0x1,
       "- Incoming a card\r\n- There is no card on the hopper\r\n"},
  };
  for (const StatusCase& c : cases) {
    // Starts empty for each case because appendStatusTexts appends to what is already there.
    std::string out;
    appendStatusTexts(c.value, &out);
    EXPECT_EQ(out, c.text) << c.why;
  }
}

}  // namespace
}  // namespace tavik::ocp
