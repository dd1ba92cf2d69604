// A filled card as lines for the module's OCP shell: the same objects as
// drawing commands, so that a card designed here can also be printed by
// typing or piping it into the shell (nc MODULE 23 < card.ocp). Public face
// of tools/cards.
//
// The lines open the printer, upload the fonts and fixed images the card
// uses (UploadFont / UploadImage with their bytes in hexadecimal), compose
// each side (InitPage, SetPage, Draw...; a photo travels with its
// DrawImage), print and close the printer. A two-sided card is printed step
// by step: SBSStart, CardIn, front, DoPrint, Rotate, back, DoPrint,
// CardOut, SBSEnd, the way the printer turns one card over.
#pragma once

#include <string>

#include "tools/cards/CardRenderer.h"

namespace tavik::cards {

struct OcpOptions {
  bool openAndClose = true;  // OpenDevice first, CloseDevice last
  bool exitAtEnd = false;    // "exit" as the last line (for a piped script)
};

// The script, or "" with the reason (a file that cannot be read) in *error.
std::string cardToOcp(const FilledCard& card, const OcpOptions& options, std::string* error);

// One argument as the shell's tokeniser reads it back: plain when it has
// no blank, quote or backslash, else in double quotes with \" \\ \t \r \n.
std::string ocpArgument(const std::string& text);

}  // namespace tavik::cards
