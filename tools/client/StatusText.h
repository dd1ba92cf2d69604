// The printer's two status words in words, for PC-side display. Public face
// of tools/client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik::client {

// One phrase per set bit of status word A (state) and word B (faults).
std::vector<std::string> describeStatusA(uint32_t a);
std::vector<std::string> describeStatusB(uint32_t b);
// Phrases as one line: "card jam, ribbon out".
std::string joinWords(const std::vector<std::string>& words);

// The printer at a glance, as a person looking after it needs it: what
// stops it from printing first, then what it is doing.
struct PrinterCondition {
  enum Level { kReady, kBusy, kWarning, kError };
  Level level = kReady;
  // The most important of `conditions`, or "ready".
  std::string headline;
  // Every notable condition, most important first: "cover open",
  // "card jam", "ribbon out", "hopper empty", "printing", "card in the
  // printer", ...
  std::vector<std::string> conditions;
};

PrinterCondition summarizeStatus(uint32_t a, uint32_t b);
// "ready", "busy", "warning", "error".
const char* levelName(PrinterCondition::Level level);

}  // namespace tavik::client
