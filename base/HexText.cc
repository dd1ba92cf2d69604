/*
 * Converts between bytes and hexadecimal text, with digitValue as the one digit parser.
 * decodeLeading pairs digits until a non-digit, decode accepts only when decodeLeading used the
 * whole text, and decodeDigits pairs digits while skipping everything else.
 */
#include "base/HexText.h"

namespace tavik::hex {

std::string encode(const uint8_t* data, size_t size, Case letters) {
  const char* digits = letters == Case::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes = decodeLeading(text);
  // A non-digit stops decodeLeading early, so a shorter result means the text held something else:
  // "0A0G" gives one byte, 1 * 2 != 4, false.
  if (bytes.size() * 2 != text.size()) return false;
  *out = std::move(bytes);
  return true;
}

std::vector<uint8_t> decodeLeading(std::string_view text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = digitValue(text[i]);
    const int low = digitValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

void decodeDigits(std::string_view text, std::vector<uint8_t>* out) {
  int high = -1;
  for (char c : text) {
    const int d = digitValue(c);
    // Non-digits are skipped without breaking a pair, so "A 1" gives the byte A1.
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out->push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
}

}  // namespace tavik::hex
