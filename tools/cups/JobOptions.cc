/*
 * Reads a job's options for the driver's programs and turns them into values. markedChoices opens
 * the queue's PPD, marks its defaults and then the job's options on it, and reads back each
 * keyword's marked choice, falling back to the job's raw value for keywords the PPD lacks.
 * choiceIsNo and choiceNumber read those strings as a Boolean or a bounded number, and
 * ribbonByCode and ribbonByName look ribbon kinds up in one fixed table.
 */
#include "tools/cups/JobOptions.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <strings.h>

#include <cstdlib>

namespace tavik::cups {

std::map<std::string, std::string> markedChoices(const char* ppdPath, const char* options,
                                                 const std::vector<std::string>& keywords) {
  std::map<std::string, std::string> out;
  cups_option_t* parsed = nullptr;
  // A null option string parses as empty; `parsed` is released by cupsFreeOptions at the end on
  // every path.
  const int count = cupsParseOptions(options != nullptr ? options : "", 0, &parsed);
  // libcups still reads PPD files; the newer interfaces need a server.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ppd_file_t* ppd = ppdPath != nullptr && *ppdPath ? ppdOpenFile(ppdPath) : nullptr;
  if (ppd != nullptr) {
    // Defaults go on first so that the job's options, marked after them, replace them.
    ppdMarkDefaults(ppd);
    cupsMarkOptions(ppd, count, parsed);
  }
  // Outside the PPD, every job option whose name matches in any case overwrites the previous one,
  // so the last one given wins.
  for (const std::string& keyword : keywords) {
    // A keyword the PPD defines never takes the job's raw value: with no marked choice it is left
    // out.
    if (ppd != nullptr && ppdFindOption(ppd, keyword.c_str()) != nullptr) {
      if (ppd_choice_t* c = ppdFindMarkedChoice(ppd, keyword.c_str())) out[keyword] = c->choice;
      continue;
    }
    // Not a PPD option: the job's own value, names compared as CUPS does.
    for (int i = 0; i < count; ++i)
      if (strcasecmp(parsed[i].name, keyword.c_str()) == 0) out[keyword] = parsed[i].value;
  }
  if (ppd != nullptr) ppdClose(ppd);
#pragma GCC diagnostic pop
  cupsFreeOptions(count, parsed);
  return out;
}

bool choiceIsNo(const std::string& choice) {
  for (const char* no : {"false", "no", "off", "0"})
    if (strcasecmp(choice.c_str(), no) == 0) return true;
  return false;
}

int choiceNumber(const std::string& choice, int low, int high, int fallback) {
  // At most nine digits always fit in an int, so strtol cannot overflow the result. With [0, 20],
  // "10" gives 10, while "10x", "" and "25" give the fallback.
  if (choice.empty() || choice.size() > 9) return fallback;
  char* end = nullptr;
  const long v = std::strtol(choice.c_str(), &end, 10);
  // The end check rejects trailing text; strtol still accepts leading blanks and a sign, so " -3"
  // reads as -3.
  if (end == nullptr || *end != '\0' || v < low || v > high) return fallback;
  return int(v);
}

namespace {

// No entry has code 2, so ribbonByCode(2) returns null.
constexpr RibbonKind kRibbons[] = {
    {0, "YMCKO", "#00FFFF#FF00FF#FFFF00#000000"},
    {1, "YMCKOK", "#00FFFF#FF00FF#FFFF00#000000"},
    {3, "KO", "#000000"},
    {4, "K", "#000000"},
};

}  // namespace

const RibbonKind* ribbonByCode(int code) {
  for (const RibbonKind& r : kRibbons)
    if (r.code == code) return &r;
  return nullptr;
}

const RibbonKind* ribbonByName(const std::string& name) {
  for (const RibbonKind& r : kRibbons)
    if (strcasecmp(r.name, name.c_str()) == 0) return &r;
  return nullptr;
}

}  // namespace tavik::cups
