// The line editor of one OCP session: takes the bytes a terminal sends,
// one chunk at a time, builds the current line and produces the echo a
// character-mode telnet client expects. Internal to ocp/; owned by
// OcpSession. Not thread-safe (one session's calls never overlap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::ocp {

class LineInput {
 public:
  // The line buffer holds 8192 bytes with its terminating zero.
  static constexpr size_t kCapacity = 8191;

  // Reads from data[*pos] on until a line ends or the chunk is used up and
  // advances *pos past what it consumed. With `echo` on, appends the echo
  // to *out: typed characters (not while `hidden`, for passwords), BEL for
  // a backspace on an empty line, backspace + erase-to-end-of-line for a
  // removed character, CR LF for the line end. Returns true when a line
  // ended; the line stays in line() until clear(). A line not ended by the
  // chunk's end continues with the next chunk.
  bool feed(const uint8_t* data, size_t n, size_t* pos, bool echo, bool hidden, std::string* out);

  // The position after the complete telnet commands (IAC ...) that start
  // at data[pos]; pos itself when none does.
  static size_t skipTelnetCommands(const uint8_t* data, size_t n, size_t pos);

  std::string_view line() const { return line_; }
  // True when characters were dropped because the line was full.
  bool overflowed() const { return overflowed_; }
  void clear();

 private:
  // Bytes of a telnet command at data[p] (IAC ...), 0 when incomplete.
  static size_t telnetCommandLength(const uint8_t* data, size_t n, size_t p);

  std::string line_;
  bool overflowed_ = false;
};

}  // namespace tavik::ocp
