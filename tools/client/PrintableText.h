// Text a module supplies (its printer's name, firmware and serial number,
// discovery answers, account names, refusals), made safe to print: a
// module, or anything answering in its place, must not write lines of its
// own into what a PC tool prints. The CUPS backend's messages are one
// line each ("STATE: ...", "ATTR: ..."), which cupsd acts on; a terminal
// acts on escape sequences. Public face of tools/client for every tool
// that prints a module's words.
#pragma once

#include <string>
#include <string_view>

namespace tavik::client {

// `text` with every control character (0x00 to 0x1F, 0x7F, and the C1
// controls U+0080 to U+009F written in UTF-8) replaced by one blank; the
// rest, UTF-8 included, as it was.
std::string printableText(std::string_view text);

// The same for text that is a list of lines (a tool's own report around a
// module's words, the module's list of USB devices): each line made
// printable, the line breaks kept.
std::string printableLines(std::string_view text);

}  // namespace tavik::client
