// Module-supplied texts as the PC tools print them: a printer name, a
// firmware version or a certificate subject can carry no line, escape
// sequence or other control of its own into the CUPS backend's messages,
// a terminal or the dashboard's page.
#include "tools/client/PrintableText.h"

#include <gtest/gtest.h>

namespace tavik::client {
namespace {

TEST(PrintableText, ControlCharactersBecomeBlanksAndTheRestStays) {
  struct Case {
    std::string text, printed;
    const char* why;
  } cases[] = {
      {"TAVIK TC-D200", "TAVIK TC-D200", "a plain name as it is"},
      {"TC-D200\nATTR: marker-levels=0", "TC-D200 ATTR: marker-levels=0",
       "a second line for cupsd stays on the first"},
      {"TC\r\nSTATE: +media-empty", "TC  STATE: +media-empty", "CR LF is two blanks"},
      {"x\x1b]0;owned\x07y", "x ]0;owned y", "an escape sequence loses its ESC and BEL"},
      {"a\tb\x7f", "a b ", "tab and DEL"},
      {std::string("a\0b", 3), "a b", "a zero byte inside"},
      {"Zo\xc3\xab \xe2\x80\x94 Karte", "Zo\xc3\xab \xe2\x80\x94 Karte", "UTF-8 text stays whole"},
      {"a\xc2\x9b" "31mb", "a 31mb", "a C1 control (CSI) written in UTF-8"},
      {"\xc2", "\xc2", "a lone lead byte at the end is no control"},
  };
  for (const Case& c : cases) EXPECT_EQ(printableText(c.text), c.printed) << c.why;
}

// A list of lines (tavikctl's own report, the module's USB devices) keeps
// its lines; each line is cleaned as above.
TEST(PrintableText, ListsKeepTheirLines) {
  struct Case {
    std::string text, printed;
    const char* why;
  } cases[] = {
      {"PORT 0:  TC-D200\nPORT 1:  PC Twin Reader", "PORT 0:  TC-D200\nPORT 1:  PC Twin Reader",
       "the lines stay lines"},
      {"kernel 2.1\r\nfs\x1b[2J 2.1\n", "kernel 2.1\nfs [2J 2.1\n", "CR before LF dropped, ESC cleaned"},
      {"", "", "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(printableLines(c.text), c.printed) << c.why;
}

}  // namespace
}  // namespace tavik::client
