/*
 * Implements the shell's session-free text helpers. tokenize walks the line once, skipping blanks
 * and handing each argument that opens with a double quote to quoted(), which unescapes it.
 * numberArg, sameWord and the two append functions stand alone, and decodeHex forwards to the
 * shared hexadecimal decoder. The append functions add to the caller's string without clearing it;
 * tokenize clears `args` first.
 */
#include "ocp/OcpText.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/HexText.h"
#include "smartcard/ResultText.h"

namespace tavik::ocp {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// ASCII only: bytes outside A to Z, including those of multi-byte text, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// One quoted argument starting after its opening quote; `*pos` ends after
// the closing quote (or at the line's end).
std::string quoted(std::string_view line, size_t* pos) {
  std::string arg;
  size_t p = *pos;
  while (p < line.size() && line[p] != '"') {
    char c = line[p++];
    // A backslash at the line's end has no character to escape, so it is kept as itself.
    if (c == '\\' && p < line.size()) {
      char e = line[p++];
      c = e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : e;
    }
    arg.push_back(c);
  }
  // Without a closing quote the argument runs to the end of the line.
  if (p < line.size()) ++p;  // the closing quote
  *pos = p;
  return arg;
}

}  // namespace

bool tokenize(std::string_view line, std::vector<std::string>* args) {
  args->clear();
  size_t p = 0;
  for (;;) {
    while (p < line.size() && isBlank(line[p])) ++p;
    std::string arg;
    if (p < line.size() && line[p] == '"') {
      ++p;
      arg = quoted(line, &p);
    } else {
      size_t start = p;
      while (p < line.size() && !isBlank(line[p])) ++p;
      arg.assign(line.substr(start, p - start));
      // Stepping over the single blank that ended the word lets the next turn skip any further
      // blanks.
      if (p < line.size()) ++p;  // the blank that ended it
    }
    // Trailing blanks, an empty line and a quoted empty argument ("") all end the list here, so
    // anything after "" is dropped.
    if (arg.empty()) return true;
    // Checked before pushing: the 31st argument is stored and a 32nd makes the result false.
    if (args->size() == kMaxArguments) return false;
    args->push_back(std::move(arg));
  }
}

int numberArg(const std::string& text) {
  errno = 0;
  long v = std::strtol(text.c_str(), nullptr, 10);
  // Where long is wider than int this clamps; strtol itself already saturates at LONG_MAX or
  // LONG_MIN.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void decodeHex(std::string_view text, std::vector<uint8_t>* out) { hex::decodeDigits(text, out); }

void appendHexDump(const uint8_t* data, size_t length, std::string* out) {
  char cell[16];
  for (size_t row = 0; row < length; row += 16) {
    // The last row may be short: 20 bytes give a full row at 00000000 and a row at 00000010 with 4
    // bytes and 12 blank cells.
    size_t n = length - row < 16 ? length - row : 16;
    std::snprintf(cell, sizeof cell, "%08X:", unsigned(row));
    out->append(cell);
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        std::snprintf(cell, sizeof cell, " %02X", data[row + i]);
        out->append(cell);
      } else {
        out->append("   ");
      }
    }
    out->append(" : ");
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        uint8_t b = data[row + i];
        out->push_back(b >= 0x20 && b < 0x7F ? char(b) : ' ');
      } else {
        out->push_back(' ');
      }
    }
    out->append("\r\n");
  }
}

void appendResultLine(ResultCode code, std::string* out) {
  char head[16];
  // A code of 5 gives "00000005 - " followed by its text.
  std::snprintf(head, sizeof head, "%08X - ", unsigned(code));
  out->append(head);
  out->append(resultText(code));
  out->append("\r\n");
}

}  // namespace tavik::ocp
