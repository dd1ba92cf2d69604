/*
 * Reads a text transcript of device exchanges into entries and picks out the command writes. Each
 * line holds a time, an operation name and key=value tokens, and only lines with an arg token are
 * kept as exchanges.
 */
#include "sim/printer/Transcript.h"
#include "base/HexText.h"

#include <cstdlib>
#include <sstream>

namespace tavik::sim {
namespace {

// The leading hex pairs of a field ("-" and the "...(N bytes)" tail of a
// cut one are not bytes).
std::vector<uint8_t> hexBytes(const std::string& field) { return hex::decodeLeading(field); }

// The value of a "key=value" token, or false.
bool value(const std::string& token, const char* key, std::string* out) {
  std::string prefix = std::string(key) + "=";
  if (token.compare(0, prefix.size(), prefix) != 0) return false;
  *out = token.substr(prefix.size());
  return true;
}

}  // namespace

std::vector<TranscriptEntry> parseTranscript(const std::string& text) {
  std::vector<TranscriptEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream tokens(line);
    std::string time;
    TranscriptEntry e;
    // Lines without both a time and an op token are skipped, and unknown keys are ignored.
    if (!(tokens >> time >> e.op)) continue;
    bool exchange = false;
    std::string token, v;
    while (tokens >> token) {
      if (value(token, "arg", &v)) {
        // arg is read as hex, while result and errno are decimal; text with no digits reads as 0.
        e.arg = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 16));
        exchange = true;
      } else if (value(token, "in", &v)) {
        e.in = hexBytes(v);
      } else if (value(token, "result", &v)) {
        e.result = std::strtoll(v.c_str(), nullptr, 10);
      } else if (value(token, "errno", &v)) {
        e.error = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
      } else if (value(token, "out", &v)) {
        e.out = hexBytes(v);
      } else if (value(token, "frame", &v)) {
        e.frame = v;
      }
    }
    if (exchange) entries.push_back(std::move(e));
  }
  return entries;
}

// Returns the in bytes of every CMD_WRITE entry, in transcript order.
std::vector<std::vector<uint8_t>> commandWrites(const std::vector<TranscriptEntry>& entries) {
  std::vector<std::vector<uint8_t>> frames;
  for (const TranscriptEntry& e : entries) {
    if (e.op == "CMD_WRITE") frames.push_back(e.in);
  }
  return frames;
}

}  // namespace tavik::sim
