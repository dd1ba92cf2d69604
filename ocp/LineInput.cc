/*
 * Line editing for one OCP session. feed walks a chunk byte by byte, keeping the unfinished line
 * in line_ across calls, and writes echo bytes to out. telnetCommandLength measures one IAC
 * sequence; both feed and skipTelnetCommands use it so that telnet negotiation is never taken for
 * typed text.
 */
#include "ocp/LineInput.h"

namespace tavik::ocp {
namespace {

constexpr uint8_t kNul = 0x00;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kBackspace = 0x08;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kDel = 0x7F;
constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kSb = 0xFA;  // subnegotiation begin
constexpr uint8_t kSe = 0xF0;  // subnegotiation end
constexpr uint8_t kWill = 0xFB;
constexpr uint8_t kDont = 0xFE;

// Backspace followed by ESC [K, which moves the cursor back one column and erases to the end of
// the line.
constexpr char kErase[] = "\x08\x1B[K";

}  // namespace

void LineInput::clear() {
  line_.clear();
  overflowed_ = false;
}

size_t LineInput::telnetCommandLength(const uint8_t* data, size_t n, size_t p) {
  // Returns 0 when the byte after IAC is not yet in the chunk. WILL..DONT take 3 bytes and other
  // commands take 2. SB runs up to and including IAC SE: for example, IAC SB a b IAC SE at p=0
  // finds q=4 and returns 6.
  if (p + 1 >= n) return 0;
  uint8_t command = data[p + 1];
  if (command >= kWill && command <= kDont) return p + 2 < n ? 3 : 0;
  if (command == kSb) {
    for (size_t q = p + 2; q + 1 < n; ++q)
      if (data[q] == kIac && data[q + 1] == kSe) return q + 2 - p;
    return 0;
  }
  return 2;
}

size_t LineInput::skipTelnetCommands(const uint8_t* data, size_t n, size_t pos) {
  while (pos < n && data[pos] == kIac) {
    size_t length = telnetCommandLength(data, n, pos);
    // An incomplete command stops the skip, and pos is left pointing at its IAC.
    if (length == 0) break;
    pos += length;
  }
  return pos;
}

bool LineInput::feed(const uint8_t* data, size_t n, size_t* pos, bool echo, bool hidden,
                     std::string* out) {
  size_t p = *pos;
  bool ended = false;
  while (p < n && !ended) {
    uint8_t c = data[p];
    size_t left = n - p;
    if (c == kNul) {
      ++p;
    } else if (c == kBackspace || c == kDel) {
      // Terminals send DEL for the backspace key as often as BS.
      ++p;
      if (line_.empty()) {
        if (echo) out->push_back(char(kBel));
      } else {
        line_.pop_back();
        if (echo) out->append(kErase, sizeof kErase - 1);
      }
    } else if (c == kEsc && left >= 3 && data[p + 1] == '[') {
      // Only three-byte sequences are consumed, and only when all three bytes are in this chunk.
      p += 3;  // a cursor key: no editing beyond backspace
    } else if (c == kIac && telnetCommandLength(data, n, p) > 0) {
      // A telnet client answers the negotiation whenever it likes; its
      // answers are not typed text.
      p += telnetCommandLength(data, n, p);
    } else if (c == kCr) {
      ++p;
      // CR LF and CR NUL each count as a single line end.
      if (left >= 2 && (data[p] == kLf || data[p] == kNul)) ++p;
      ended = true;
    } else if (c == kLf) {
      ++p;
      ended = true;
    } else {
      ++p;
      // Once kCapacity bytes are held, further characters are consumed but dropped. overflowed_
      // then stays set until clear().
      if (line_.size() < kCapacity) {
        line_.push_back(char(c));
        if (echo && !hidden) out->push_back(char(c));
      } else {
        overflowed_ = true;
      }
    }
  }
  // The line end is echoed even when hidden, so the cursor still moves to a new line after a
  // password.
  if (ended && echo) out->append("\r\n");
  *pos = p;
  return ended;
}

}  // namespace tavik::ocp
