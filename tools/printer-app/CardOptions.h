// What an IPP job asks of a card, in the renderer's terms, and what the
// printer's state means in IPP's: the job's print-color-mode, sides and the
// printer's own attributes (card-ribbon, card-resin-black, card-overlay,
// card-eject) to the settings the CUPS driver's options give, and the
// module's status words to printer-state-reasons through the one table of
// tools/client. Pure functions: no PAPPL object, no socket. Internal to
// tools/printer-app.
#pragma once

#include <pappl/pappl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cups/CardRaster.h"

namespace tavik::printerapp {

// ISO ID-1 (CR80), 53.98 x 85.60 mm, under a self-describing PWG name that
// libcups and PAPPL read back to the same size.
inline constexpr char kCardMedia[] = "om_cr80_53.98x85.6mm";
inline constexpr int kCardWidth = 5398;   // hundredths of a millimetre
inline constexpr int kCardLength = 8560;
inline constexpr int kResolution = 300;   // dots per inch, the printhead's

// One vendor attribute of the printer: its IPP name, its keywords (the
// first is the default).
struct VendorAttribute {
  const char* name;
  std::vector<const char*> values;
};
const std::vector<VendorAttribute>& vendorAttributes();

// The job's vendor options (name=value pairs as PAPPL passes them) and its
// colour mode turned into card settings. Unknown values keep the default;
// monochrome prints on the resin panel alone (the K ribbon code).
tavik::cups::CardSettings settingsFor(const std::vector<std::pair<std::string, std::string>>& vendor,
                                      pappl_color_mode_t colorMode);

// The printer-state-reasons bits of the module's status words (faults as
// the printer reports them; a card inside or printing gives none).
pappl_preason_t reasonsFor(uint32_t a, uint32_t b);
// The bits of the CUPS keywords in `keywords`; keywords PAPPL has no bit
// for ("other-error") become PAPPL_PREASON_OTHER.
pappl_preason_t reasonsOfKeywords(const std::vector<std::string>& keywords);

// A ribbon that has this many prints left is shown at that share of a
// full roll's prints, capped at 100 %.
inline constexpr int kFullRibbonPrints = 250;
int ribbonLevel(uint32_t remaining);

}  // namespace tavik::printerapp
