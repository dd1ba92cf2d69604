// Tokenising, numbers, hexadecimal data and dumps, the result line.
#include <gtest/gtest.h>

#include "ocp/OcpText.h"

namespace tavik::ocp {
namespace {

// One tokenizer input, the exact argument list it must give, and a reason printed with any failing
// check.
struct TokenCase {
  const char* why;
  std::string line;
  std::vector<std::string> args;
};

TEST(Tokenize, SplitsLikeTheShell) {
  // The cases fix the edge rules. An unknown escape such as \q keeps only the character. An empty
  // quoted argument ends the list, so the "b" after it is lost. A quote inside a word is an
  // ordinary character. A closing quote ends its argument even with no blank after it.
  const TokenCase cases[] = {
      {"blank line", "", {}},
      {"only blanks", " \t  \t", {}},
      {"words by spaces and tabs", "DrawLine\tCOLOR  1 2", {"DrawLine", "COLOR", "1", "2"}},
      {"quoted keeps its blank", "DrawText \"Hello world\" x", {"DrawText", "Hello world", "x"}},
      {"escaped quote", "a \"a\\\"b\"", {"a", "a\"b"}},
      {"escapes t r n and backslash", "\"\\t\\r\\n\\\\\\q\"", {"\t\r\n\\q"}},
      {"unterminated quote runs to the end", "x \"open end", {"x", "open end"}},
      {"backslash at the very end stays", "\"ab\\", {"ab\\"}},
      {"empty quoted argument ends the list", "a \"\" b", {"a"}},
      {"trailing blanks add nothing", "GetStatus   ", {"GetStatus"}},
      {"a quote inside a word is a character", "ab\"c d", {"ab\"c", "d"}},
      {"text right after a closing quote starts the next argument", "\"ab\"cd", {"ab", "cd"}},
  };
  // Each case must both succeed and give exactly the expected list.
  for (const TokenCase& c : cases) {
    std::vector<std::string> args;
    EXPECT_TRUE(tokenize(c.line, &args)) << c.why;
    EXPECT_EQ(args, c.args) << c.why;
  }
}

// Thirty-one arguments fill the table. A 32nd makes tokenize return false, and it still stores no
// more than 31.
TEST(Tokenize, MoreThanThirtyOneArgumentsIsRefused) {
  std::string line;
  for (int i = 0; i < 31; ++i) line += "a ";
  std::vector<std::string> args;
  EXPECT_TRUE(tokenize(line, &args));
  EXPECT_EQ(args.size(), 31u);
  EXPECT_FALSE(tokenize(line + "b", &args));
  EXPECT_EQ(args.size(), 31u);  // never more than the table holds
}

// Leading blanks and a sign are read, and reading stops at the first non-digit. No digits gives 0,
// and values out of range clamp to the 32-bit limits, e.g. 99999999999 gives 2147483647.
TEST(NumberArg, ReadsLikeStrtol) {
  const std::pair<const char*, int> cases[] = {
      {"42", 42}, {"  -7", -7}, {"+3", 3}, {"12abc", 12}, {"abc", 0}, {"", 0},
      {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
  };
  for (auto& [text, value] : cases) EXPECT_EQ(numberArg(text), value) << text;
}

// Hex digits are paired in order, whatever characters lie between them: in "1 2\n3" the 1 and 2
// make 0x12.
TEST(DecodeHex, SkipsNonDigitsAndDropsAnOddDigit) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"", {}},
      {"0aFf", {0x0A, 0xFF}},
      {"0a ff\r\n10", {0x0A, 0xFF, 0x10}},
      {"1 2\n3", {0x12}},  // the unpaired 3 is dropped
      {"zz-9g", {}},        // lone 9: nothing
  };
  for (auto& [text, bytes] : cases) {
    std::vector<uint8_t> out;
    decodeHex(text, &out);
    EXPECT_EQ(out, bytes) << text;
  }
}

// The 18 bytes start at 0x3B. Row one holds 16 of them at offset 00000000. Row two, at 00000010,
// holds 0x4B 0x4C with blanks filling both the hex and the character columns to sixteen places.
// The unprintable 0x07 shows as a blank, and every row ends in CR LF.
TEST(HexDump, RowsOfSixteenWithPaddingAndCharacters) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 18; ++i) data.push_back(uint8_t(0x3B + i));
  data[1] = 0x07;  // not printable
  std::string out;
  appendHexDump(data.data(), data.size(), &out);
  EXPECT_EQ(out,
            "00000000: 3B 07 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 4A : ; =>?@ABCDEFGHIJ\r\n"
            "00000010: 4B 4C                                           : KL              \r\n");
}

// Each line appends to what is already in out: eight upper-case hex digits, " - ", the code's
// text, then CR LF.
TEST(ResultLine, CodeInUpperCaseHexAndItsText) {
  std::string out;
  appendResultLine(rc::kSuccess, &out);
  appendResultLine(rc::kErrOcpDeviceNotOpened, &out);
  EXPECT_EQ(out, "00000000 - Success\r\n80000344 - Device is not opened\r\n");
}

}  // namespace
}  // namespace tavik::ocp
