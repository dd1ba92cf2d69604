// The text of any result code, for people: the table's text, or for a code
// outside it (a PC/SC status passed through) the PC/SC library's own
// description. Public face of smartcard/ for whoever shows codes as text.
#pragma once

#include "base/ResultCodes.h"

namespace tavik {

// Never null and never empty.
const char* resultText(ResultCode code);

}  // namespace tavik
