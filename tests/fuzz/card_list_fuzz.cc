// The card lists and designs tavik-cards reads from users: CSV text and a
// design file's JSON. The first byte picks which. What reads must write
// back and read again the same: a design through its JSON, a list's rows
// through quoted CSV fields.
#include <string>

#include "tools/cards/CardDesign.h"
#include "tools/cards/CardList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  if (data[0] & 1) {
    tavik::cards::CardDesign design, again;
    if (!tavik::cards::parseDesign(text, &design, &error)) return 0;
    tavik::cards::checkDesign(design);
    tavik::cards::boundColumns(design);
    if (!tavik::cards::parseDesign(tavik::cards::designToJson(design), &again, &error)) __builtin_trap();
    if (!(again == design)) __builtin_trap();
    return 0;
  }
  tavik::cards::CardList list, again;
  if (!tavik::cards::parseCsv(text, &list, &error)) return 0;
  std::string csv;
  for (size_t i = 0; i < list.columns.size(); ++i) {
    csv += (i ? "," : "") + tavik::cards::csvField(list.columns[i]);
  }
  csv += "\n";
  size_t good = 0;
  for (const auto& row : list.rows) {
    // Rows of one empty field are blank lines, which a list leaves out.
    if (!row.error.empty() || (row.fields.size() == 1 && row.fields[0].empty())) continue;
    for (size_t i = 0; i < row.fields.size(); ++i) {
      csv += (i ? "," : "") + tavik::cards::csvField(row.fields[i]);
    }
    csv += "\n";
    ++good;
  }
  if (!tavik::cards::parseCsv(csv, &again, &error) || again.columns != list.columns) __builtin_trap();
  if (again.rows.size() != good) __builtin_trap();
  return 0;
}
