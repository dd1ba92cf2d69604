/*
 * Converts between text and the wire's form: little-endian 16-bit units ended by a zero unit.
 * Narrowing keeps only each unit's low byte and widening zero-extends each byte, so only
 * characters in the byte range survive a round trip.
 */
#include "base/WireText.h"

#include "base/ByteOrder.h"

namespace tavik {

bool readWireText(const uint8_t* data, size_t size, std::u16string* units) {
  std::u16string text;
  for (size_t off = 0; off + 2 <= size; off += 2) {
    char16_t unit = char16_t(loadU16(data + off));
    // The first zero unit ends the text, and any units after it are ignored.
    if (unit == 0) {
      *units = std::move(text);
      return true;
    }
    text.push_back(unit);
  }
  *units = std::move(text);
  // Without a zero unit the units read so far are still handed back, but the result is false; an
  // odd trailing byte is never read.
  return false;
}

bool decodeWireText(const uint8_t* data, size_t size, std::string* out) {
  std::u16string units;
  if (!readWireText(data, size, &units)) return false;
  *out = narrowText(units);
  return true;
}

std::vector<uint8_t> encodeWireText(std::string_view text) {
  // The two extra zero bytes are the terminator: "AB" gives 41 00 42 00 00 00.
  std::vector<uint8_t> out(text.size() * 2 + 2, 0);
  for (size_t i = 0; i < text.size(); ++i) storeU16(out.data() + 2 * i, uint8_t(text[i]));
  return out;
}

std::string narrowText(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (char16_t unit : units) out.push_back(char(uint8_t(unit)));
  return out;
}

std::string narrowCString(std::u16string_view units) {
  std::string text = narrowText(units);
  // find returns npos when there is no zero, and substr then keeps the whole text.
  return text.substr(0, text.find('\0'));
}

std::string narrowText(const char16_t* text) {
  if (text == nullptr) return {};
  return narrowText(std::u16string_view(text));
}

std::u16string widenText(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(char16_t(uint8_t(c)));
  return out;
}

bool sameText(std::string_view narrow, std::u16string_view wide) {
  if (narrow.size() != wide.size()) return false;
  for (size_t i = 0; i < narrow.size(); ++i)
    if (uint16_t(wide[i]) != uint8_t(narrow[i])) return false;
  return true;
}

}  // namespace tavik
