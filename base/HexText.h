// Bytes as hexadecimal text and back: log and transcript lines, the
// simulators' control lines, password digests, OCP uploads and the PC
// tools. Public face of base/; pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::hex {

enum class Case { kLower, kUpper };

// Two digits a byte, no separators.
std::string encode(const uint8_t* data, size_t size, Case letters = Case::kLower);
inline std::string encode(const std::vector<uint8_t>& bytes, Case letters = Case::kLower) {
  return encode(bytes.data(), bytes.size(), letters);
}
inline std::string encode(std::string_view bytes, Case letters = Case::kLower) {
  return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), letters);
}

// The value of one hexadecimal digit (either case), or -1.
int digitValue(char c);

// The whole text as bytes: an even number of digits and nothing else.
// False (and `out` cleared) otherwise.
bool decode(std::string_view text, std::vector<uint8_t>* out);
// The bytes of the text's leading digit pairs, up to the first character
// that does not make one ("0A0B..." of a cut transcript field gives 0A 0B).
std::vector<uint8_t> decodeLeading(std::string_view text);
// Appends every digit of the text paired in order, whatever stands between
// them (blanks, line breaks); a lone last digit is dropped.
void decodeDigits(std::string_view text, std::vector<uint8_t>* out);

}  // namespace tavik::hex
