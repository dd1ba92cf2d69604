/*
 * Turns a job's vendor attribute pairs and colour mode into card settings, and the module's status
 * words into PAPPL reason bits, through small keyword tables. settingsFor starts from a default
 * CardSettings and changes a field only for a recognised value. reasonsFor hands the words to
 * client::judge and maps the keywords it returns through reasonsOfKeywords.
 */
#include "tools/printer-app/CardOptions.h"

#include <algorithm>
#include <cstring>

#include "tools/client/PrinterState.h"

namespace tavik::printerapp {
namespace {

// The ribbon codes of the CUPS driver's Ribbon option, by keyword.
struct Named {
  const char* keyword;
  int value;
};
constexpr Named kRibbons[] = {{"ymcko", 0}, {"ymckok", 1}, {"ko", 3}, {"k", 4}};
constexpr int kMonochromeRibbon = 4;  // the resin panel alone

// The CUPS keyword of each reason bit PAPPL reports.
struct ReasonBit {
  const char* keyword;
  pappl_preason_t bit;
};
constexpr ReasonBit kReasonBits[] = {
    {"cover-open", PAPPL_PREASON_COVER_OPEN},
    {"door-open", PAPPL_PREASON_DOOR_OPEN},
    {"media-jam", PAPPL_PREASON_MEDIA_JAM},
    {"media-empty", PAPPL_PREASON_MEDIA_EMPTY},
    {"media-needed", PAPPL_PREASON_MEDIA_NEEDED},
    {"marker-supply-empty", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"marker-supply-low", PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"offline", PAPPL_PREASON_OFFLINE},
};

// Returns the first pair with that name, so a later duplicate is ignored; the pointer is into
// `vendor` and lives as long as it does.
const std::string* find(const std::vector<std::pair<std::string, std::string>>& vendor,
                        const char* name) {
  for (const auto& [key, value] : vendor)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

const std::vector<VendorAttribute>& vendorAttributes() {
  static const std::vector<VendorAttribute> kAttributes = {
      {"card-ribbon", {"ymcko", "ymckok", "ko", "k"}},
      {"card-resin-black", {"threshold", "text-and-barcodes", "off"}},
      {"card-overlay", {"on", "off"}},
      {"card-eject", {"on", "off"}},
  };
  return kAttributes;
}

tavik::cups::CardSettings settingsFor(const std::vector<std::pair<std::string, std::string>>& vendor,
                                      pappl_color_mode_t colorMode) {
  tavik::cups::CardSettings s;
  if (const std::string* v = find(vendor, "card-ribbon"))
    for (const Named& r : kRibbons)
      if (*v == r.keyword) s.ribbon = r.value;
  // "threshold" or an unknown value changes nothing, leaving the defaults.
  if (const std::string* v = find(vendor, "card-resin-black")) {
    if (*v == "off") s.blackOnResin = false;
    if (*v == "text-and-barcodes") s.resinStrokesOnly = true;
  }
  if (const std::string* v = find(vendor, "card-overlay")) s.overlay = *v != "off";
  // Any value but "off", unknown ones included, ejects.
  if (const std::string* v = find(vendor, "card-eject"))
    s.eject = *v == "off" ? kEjectNo : kEjectYes;
  // Applied after card-ribbon, so monochrome or bi-level wins: card-ribbon=ymcko with monochrome
  // gives ribbon 4.
  if (colorMode & (PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_BI_LEVEL))
    s.ribbon = kMonochromeRibbon;
  return s;
}

pappl_preason_t reasonsOfKeywords(const std::vector<std::string>& keywords) {
  pappl_preason_t bits = PAPPL_PREASON_NONE;
  for (const std::string& k : keywords) {
    bool known = false;
    // A keyword may set several bits if listed twice; one matching no entry sets OTHER, so
    // {"cover-open", "other-error"} gives COVER_OPEN | OTHER.
    for (const ReasonBit& r : kReasonBits)
      if (k == r.keyword) {
        bits |= r.bit;
        known = true;
      }
    if (!known) bits |= PAPPL_PREASON_OTHER;
  }
  return bits;
}

pappl_preason_t reasonsFor(uint32_t a, uint32_t b) {
  const client::Verdict v = client::judge(a, b);
  return reasonsOfKeywords(std::vector<std::string>(v.reasons.begin(), v.reasons.end()));
}

int ribbonLevel(uint32_t remaining) {
  // 125 prints left gives 125*100/250 = 50; 300 left gives 120, capped to 100.
  return int(std::min<uint32_t>(100, remaining * 100 / kFullRibbonPrints));
}

}  // namespace tavik::printerapp
