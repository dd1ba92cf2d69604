// The text forms of the OCP shell that need no session: splitting a command
// line into arguments, numbers from arguments, hexadecimal upload data, the
// hexadecimal dump of card answers and the result line. Pure functions,
// internal to ocp/ (the session, the interpreter and the tests use them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ResultCodes.h"

namespace tavik::ocp {

// The argument table holds at most this many arguments, the command word
// included.
inline constexpr size_t kMaxArguments = 31;

// Splits a command line: blanks (space, tab) separate arguments; an argument
// that starts with a double quote runs to the next unescaped double quote
// (or the line's end) and inside it backslash escapes the next character
// (\t TAB, \r CR, \n LF, anything else itself; a final backslash stays).
// An empty argument ends the list. Returns false, with `args` holding the
// first kMaxArguments, when the line has more arguments than the table.
bool tokenize(std::string_view line, std::vector<std::string>* args);

// Base 10 with leading blanks and a sign; trailing garbage is ignored, no
// digits give 0, values beyond int are clamped.
int numberArg(const std::string& text);

// Case-insensitive comparison of ASCII words.
bool sameWord(std::string_view a, std::string_view b);

// Decodes hexadecimal text: 0-9 a-f A-F are digits (high digit first),
// everything else is skipped, a final unpaired digit is dropped. Appends
// the bytes to `out`.
void decodeHex(std::string_view text, std::vector<uint8_t>* out);

// Rows of 16 bytes: "%08X:", " %02X" per byte, three blanks per missing
// byte, " : ", the bytes as characters (unprintable as a blank), a blank per
// missing byte, CR LF.
void appendHexDump(const uint8_t* data, size_t length, std::string* out);

// "%08X - %s\r\n" with the code and its text.
void appendResultLine(ResultCode code, std::string* out);

}  // namespace tavik::ocp
