// The job's options as the driver's programs read them: the queue's PPD
// defaults, then the job's options marked on the PPD, so that choices
// match whatever case they arrive in and "noEjectCard" (how cupsd passes
// -o EjectCard=False) marks EjectCard False. Internal to tools/cups (the
// backend, the filter and their tests).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavik::cups {

// The marked choice of each of `keywords`: the PPD at `ppdPath` (may be
// null or unreadable) with the job's `options` (the fifth argument CUPS
// gives a filter) marked on it. A keyword the PPD lacks takes the job's
// value as given; one that neither names is left out.
std::map<std::string, std::string> markedChoices(const char* ppdPath, const char* options,
                                                 const std::vector<std::string>& keywords);

// Whether a Boolean choice says no: "False", "No", "Off", "0" in any case.
bool choiceIsNo(const std::string& choice);

// A choice as a number in [low, high], else `fallback` (an absent or
// foreign value keeps the default rather than failing the job).
int choiceNumber(const std::string& choice, int low, int high, int fallback);

// The ribbons as the Ribbon choice names them, by the code the printer
// reports in the low five bits of its ribbon-type value, with the colours
// of their panels (CUPS's marker-colors).
struct RibbonKind {
  int code;
  const char* name;
  const char* colours;
};
// Null for a code or a name (any case) of no ribbon this driver knows.
const RibbonKind* ribbonByCode(int code);
const RibbonKind* ribbonByName(const std::string& name);

}  // namespace tavik::cups
