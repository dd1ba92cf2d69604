// The simulators' control lines (NAME.ctl): a verb and words split at
// blanks, and the numbers in them. Public face of sim/ for the simulators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::sim {

struct ControlLine {
  std::vector<std::string> words;  // the verb first
  std::string rest;                // the text after the verb, as sent

  const std::string& verb() const { return word(0); }
  // Word i (the verb is word 0); "" past the end.
  const std::string& word(size_t i) const;
  // The number of words after the verb.
  size_t argCount() const { return words.empty() ? 0 : words.size() - 1; }
};

ControlLine parseControlLine(const std::string& line);

// A whole word as a number: decimal, 0x hexadecimal or 0 octal, with a
// leading '-' where `min` allows it, within [min, max]. False otherwise.
bool parseNumber(std::string_view word, int64_t min, int64_t max, int64_t* out);
// The same for a count that cannot be negative.
bool parseCount(std::string_view word, uint64_t max, uint64_t* out);

}  // namespace tavik::sim
