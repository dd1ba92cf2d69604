// Reads the virtual printer's transcript back into exchanges, so that tests
// compare the bytes that went to the printer rather than the line's layout
// (VirtualPrinter.h describes the line). Public face of sim/printer for
// tests, in its own small library (tavik_printertranscript).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik::sim {

struct TranscriptEntry {
  std::string op;            // "CMD_WRITE", "CMD_READ", "WRITE", "READ", "OPEN", ...
  uint32_t arg = 0;          // request number, or size for READ and WRITE
  std::vector<uint8_t> in;   // bytes to the printer (the first 64 of longer ones)
  int64_t result = 0;
  int error = 0;             // errno
  std::vector<uint8_t> out;  // bytes from the printer (the first 64)
  std::string frame;         // short name of a command frame, or ""
};

// One entry a line; lines that are not exchanges are left out.
std::vector<TranscriptEntry> parseTranscript(const std::string& text);

// The frames of the command writes, in order.
std::vector<std::vector<uint8_t>> commandWrites(const std::vector<TranscriptEntry>& entries);

}  // namespace tavik::sim
