// The printer's two status words in words, for PC-side display. Public face
// of tools/client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/PrinterState.h"

namespace tavik::client {

// One phrase per set bit of status word A (state) and word B (faults).
std::vector<std::string> describeStatusA(uint32_t a);
std::vector<std::string> describeStatusB(uint32_t b);
// Phrases as one line: "card jam, ribbon out".
std::string joinWords(const std::vector<std::string>& words);

// The printer at a glance, as a person looking after it needs it (the
// dashboard): what stops it from printing first, then what it is doing.
// Read from the state table (tools/client/PrinterState.h).
struct PrinterCondition {
  DashboardState level = DashboardState::kReady;
  // The most important of `conditions`, or "ready".
  std::string headline;
  // Every notable condition, most important first: "cover open",
  // "card jam", "ribbon out", "hopper empty", "printing", "card in the
  // printer", ...
  std::vector<std::string> conditions;
};

PrinterCondition summarizeStatus(uint32_t a, uint32_t b);
// "ready", "busy", "warning", "error".
inline const char* levelName(DashboardState level) { return dashboardName(level); }

}  // namespace tavik::client
