/*
 * Splits a control line into blank-separated words and converts single words to numbers, with
 * stricter checks than strtoll and strtoull make alone.
 */
#include "sim/ControlLine.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tavik::sim {

const std::string& ControlLine::word(size_t i) const {
  static const std::string kNone;
  return i < words.size() ? words[i] : kNone;
}

ControlLine parseControlLine(const std::string& line) {
  ControlLine out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.words.push_back(w);
  if (!out.words.empty()) {
    // The verb is the first non-blank token, so its first occurrence is where it starts; rest
    // keeps the blank after it, e.g. "stall on" gives rest " on".
    const size_t at = line.find(out.words[0]);
    out.rest = line.substr(at + out.words[0].size());
  }
  return out;
}

bool parseNumber(std::string_view word, int64_t min, int64_t max, int64_t* out) {
  // Digits only after an optional sign: no blanks, no '+'.
  const std::string text(word);
  const size_t first = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // strtoll would skip leading blanks and take '+', hence the digit check; base 0 then reads
  // "0x1F" as 31 and rejects "08", since parsing stops at '8'.
  if (text.size() <= first || text[first] < '0' || text[first] > '9') return false;
  if (first == 1 && min >= 0) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parseCount(std::string_view word, uint64_t max, uint64_t* out) {
  const std::string text(word);
  // strtoull alone would accept "-1" and wrap it to the largest value.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace tavik::sim
