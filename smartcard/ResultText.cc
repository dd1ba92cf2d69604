/*
 * Gives a code's table text, or for other codes the PC/SC library's description.
 */
#include "smartcard/ResultText.h"

#include <PCSC/pcsclite.h>

namespace tavik {

const char* resultText(ResultCode code) {
  if (const char* text = resultTableText(code)) return text;
  return pcsc_stringify_error(static_cast<LONG>(code));
}

}  // namespace tavik
