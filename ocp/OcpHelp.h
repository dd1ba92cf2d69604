// What the OCP shell says about itself: the help overview, the manual entry
// of each command, and the status words turned into lines of words. Every
// line ends with CR LF. Internal to ocp/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::ocp {

// "help" with its arguments (the command word included): the entry of the
// one named command (any case), otherwise the overview.
void appendHelp(int argCount, const std::string* args, std::string* out);
// The overview of every command by group.
void appendHelpOverview(std::string* out);
// One command's entry; false (nothing appended) for an unknown name.
bool appendHelpEntry(std::string_view name, std::string* out);

// One line per status bit: the first status word in bits 0-31, the second
// in 32-63. Bit 18 speaks when clear ("no card on the hopper"); bits 30 and
// 60-63 have no text.
void appendStatusTexts(uint64_t status, std::string* out);

}  // namespace tavik::ocp
