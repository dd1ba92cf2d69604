// Line input: editing keys, line ends, echo, telnet answers, the limit.
#include <gtest/gtest.h>

#include "ocp/LineInput.h"

namespace tavik::ocp {
namespace {

// One case feeds one chunk with echo on; hidden suppresses the echo of typed characters. pending
// is the unfinished text left in the line afterwards.
struct LineCase {
  const char* why;
  std::string chunk;
  bool hidden;
  std::vector<std::string> lines;  // completed lines in order
  std::string echo;
  std::string pending;             // what stays in the line afterwards
};

// Backspace or DEL echoes BS followed by ESC [K, and on an empty line it rings the bell. ESC [
// sequences and telnet option sequences are dropped from both the line and the echo.
TEST(LineInput, EditsEchoesAndEndsLinesAsATerminalExpects) {
  const LineCase cases[] = {
      {"CR LF ends one line", "ab\r\ncd\r\n", false, {"ab", "cd"}, "ab\r\ncd\r\n", ""},
      {"CR NUL ends one line", std::string("ab\r\0cd\n", 7), false, {"ab", "cd"},
       "ab\r\ncd\r\n", ""},
      {"lone CR at the chunk's end", "ab\r", false, {"ab"}, "ab\r\n", ""},
      {"CR followed by a character keeps it", "ab\rcd", false, {"ab"}, "ab\r\ncd", "cd"},
      {"LF alone", "ab\n", false, {"ab"}, "ab\r\n", ""},
      {"CR LF is one line end, not two", "\r\n", false, {""}, "\r\n", ""},
      {"backspace on an empty line rings", "\x08" "a", false, {}, "\x07" "a", "a"},
      {"backspace removes and erases", "ab\x08" "c", false, {}, "ab\x08\x1B[Kc", "ac"},
      {"DEL works like backspace", "ab\x7F", false, {}, "ab\x08\x1B[K", "a"},
      {"arrow keys are dropped", "a\x1B[Db\x1B[A", false, {}, "ab", "ab"},
      {"ESC without [ is a character", "\x1Bx", false, {}, "\x1Bx", "\x1Bx"},
      {"ESC [ cut by the chunk's end stays characters", "\x1B[", false, {}, "\x1B[", "\x1B["},
      {"zero bytes are skipped", std::string("a\0b", 3), false, {}, "ab", "ab"},
      {"a password is not echoed, its line end is", "pw\r\n", true, {"pw"}, "\r\n", ""},
      {"telnet answers are not input", "\xFF\xFB\x01" "a\xFF\xFA\x21\x01\xFF\xF0" "b", false, {},
       "ab", "ab"},
      {"an unfinished line waits for the next chunk", "Open", false, {}, "Open", "Open"},
  };
  // Uses a fresh LineInput per case. Each time feed reports a finished line, the loop stores it
  // and clears it, then continues from pos in the same chunk.
  for (const LineCase& c : cases) {
    LineInput input;
    std::string echo;
    std::vector<std::string> lines;
    const auto* data = reinterpret_cast<const uint8_t*>(c.chunk.data());
    size_t pos = 0;
    while (pos < c.chunk.size()) {
      // feed moves pos forward itself. When it returns false it has used up the rest of the chunk,
      // which the check of pos against the chunk size confirms.
      if (!input.feed(data, c.chunk.size(), &pos, true, c.hidden, &echo)) break;
      lines.emplace_back(input.line());
      input.clear();
    }
    EXPECT_EQ(pos, c.chunk.size()) << c.why;
    EXPECT_EQ(lines, c.lines) << c.why;
    EXPECT_EQ(echo, c.echo) << c.why;
    EXPECT_EQ(std::string(input.line()), c.pending) << c.why;
  }
}

// With echo off, nothing is written back, not even the bell for a backspace on an empty line.
// Editing still applies: "ab" with one backspace leaves "a".
TEST(LineInput, WithoutEchoNothingIsSentBack) {
  LineInput input;
  std::string echo;
  std::string chunk = "\x08" "ab\x08\r\n";
  size_t pos = 0;
  EXPECT_TRUE(input.feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), &pos,
                         false, false, &echo));
  EXPECT_EQ(input.line(), "a");
  EXPECT_EQ(echo, "");
}

// pos is reset to 0 for each new buffer. "Get" stays in the line until the second chunk ends it
// with CR LF.
TEST(LineInput, ALineContinuesAcrossChunks) {
  LineInput input;
  std::string echo;
  size_t pos = 0;
  const uint8_t first[] = {'G', 'e', 't'};
  EXPECT_FALSE(input.feed(first, sizeof first, &pos, true, false, &echo));
  pos = 0;
  const uint8_t second[] = {'I', 'D', '\r', '\n'};
  EXPECT_TRUE(input.feed(second, sizeof second, &pos, true, false, &echo));
  EXPECT_EQ(input.line(), "GetID");
}

// A line longer than kCapacity keeps only kCapacity characters and sets overflowed, but it still
// ends at the CR LF. clear() resets the flag.
TEST(LineInput, ALineBeyondTheBufferIsCutAndMarked) {
  LineInput input;
  std::string chunk(LineInput::kCapacity + 10, 'x');
  chunk += "\r\n";
  std::string echo;
  size_t pos = 0;
  EXPECT_TRUE(input.feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), &pos,
                         true, false, &echo));
  EXPECT_EQ(input.line().size(), LineInput::kCapacity);
  EXPECT_TRUE(input.overflowed());
  input.clear();
  EXPECT_FALSE(input.overflowed());
}

}  // namespace
}  // namespace tavik::ocp
