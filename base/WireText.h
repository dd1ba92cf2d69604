// Text as the network carries it: 16-bit little-endian units ending with a
// 0 unit. Inside the module text is 8-bit: each unit is reduced to its low
// byte, and 8-bit text going out is widened unit by unit. Public face of
// base/ for every reader and writer of such text (TVNP arguments, discovery,
// the printer's text frames, the administrator operations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

// Reads units up to the first 0 unit, never past `size` bytes. `units` gets
// the units before the 0 unit, or every whole unit when there is none.
// Returns whether a 0 unit ended the text inside `size`.
bool readWireText(const uint8_t* data, size_t size, std::u16string* units);
// The same reduced to 8-bit text; false (output untouched) when no 0 unit
// ends it inside `size`.
bool decodeWireText(const uint8_t* data, size_t size, std::string* out);
// Widens each 8-bit character to one unit and appends the 0 unit.
std::vector<uint8_t> encodeWireText(std::string_view text);

// The low byte of each unit.
std::string narrowText(std::u16string_view units);
// The same as a C string: it ends at its first 0 byte (a unit whose low
// byte is 0), as names and passwords are taken.
std::string narrowCString(std::u16string_view units);
// A zero-terminated 16-bit text reduced to 8-bit units ("" for null).
std::string narrowText(const char16_t* text);
// Widens 8-bit text unit by unit.
std::u16string widenText(std::string_view text);
// Unit-by-unit comparison of 8-bit text with received text: each unit
// against the unsigned value of one character, same length.
bool sameText(std::string_view narrow, std::u16string_view wide);

}  // namespace tavik
