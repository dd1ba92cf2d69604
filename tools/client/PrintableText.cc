/*
 * Replaces control bytes with blanks so a module's words cannot add lines or terminal escapes.
 * printableLines splits the text on line feeds, drops each line's trailing carriage return, cleans
 * the line through printableText and puts the line feeds back.
 */
#include "tools/client/PrintableText.h"

namespace tavik::client {

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // a C1 control, which some terminals obey like ESC [
      // Skips the continuation byte, so the two-byte sequence becomes a single blank.
      ++i;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string printableLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop runs while at <= size, so text ending in a line feed still gets its final empty line:
  // "a\n" gives "a", then "", and so "a\n" back.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += printableText(line);
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace tavik::client
