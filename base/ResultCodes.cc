/*
 * Expands the code list twice: first into named text constants, then into the table rows, where an
 * ALSO row borrows the named code's text constant and name. Because the constants come from a full
 * pass first, an ALSO row may stand before the row it names. resultTableText scans the rows in
 * order and returns the first match.
 */
#include "base/ResultCodes.h"

#include <iterator>

namespace tavik {
namespace {

// Each named code's text, so that an ALSO row can share it.
namespace text {
#define TAVIK_RESULT_TEXT(name, code, text) [[maybe_unused]] constexpr const char* name = text;
#define TAVIK_RESULT_NO_TEXT(code, like)
TAVIK_RESULT_CODES(TAVIK_RESULT_TEXT, TAVIK_RESULT_NO_TEXT)
#undef TAVIK_RESULT_TEXT
#undef TAVIK_RESULT_NO_TEXT
}  // namespace text

constexpr ResultEntry kTable[] = {
#define TAVIK_RESULT_ROW(name, code, text) {code, #name, text},
#define TAVIK_RESULT_SAME_TEXT(code, like) {code, #like, text::like},
    TAVIK_RESULT_CODES(TAVIK_RESULT_ROW, TAVIK_RESULT_SAME_TEXT)
#undef TAVIK_RESULT_ROW
#undef TAVIK_RESULT_SAME_TEXT
};
// Adding or removing a row in the list means changing this count.
static_assert(std::size(kTable) == 128);

}  // namespace

std::span<const ResultEntry> resultTable() { return kTable; }

const char* resultTableText(ResultCode code) {
  for (const auto& entry : kTable) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

}  // namespace tavik
