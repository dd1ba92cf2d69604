// The cleaning of a card printer as a maintenance action of PAPPL's web
// interface: each printer's page links to a page of its own ("Clean the
// printer") that says how to prepare the printer and, on the button,
// opens the printer as the person left it (a cleaning wants the cover
// open and the hopper empty), starts the cleaning, follows it to its end
// and says how it went on the page and in the printer's log. Internal to
// tools/printer-app.
//
// The page runs on the thread of the browser's connection and holds no
// PAPPL lock while the printer cleans; while a job holds the printer the
// cleaning is refused, not waited for.
#pragma once

#include <pappl/pappl.h>

#include <cstdint>
#include <string>

#include "tools/client/PrinterSession.h"

namespace tavik::printerapp {

// The page's path under the printer's own ("/ipp/print/NAME/clean").
inline constexpr char kCleaningSubpath[] = "clean";

// Adds the page and the link to it on the printer's web page. Call once
// per printer (its creation callback).
void addCleaningPage(pappl_printer_t* printer);

// What stops a cleaning with these status words, in words ("" when the
// printer is ready for it: cover open, hopper empty, nothing moving).
std::string cleaningNotReadyReason(uint32_t a, uint32_t b);

// Cleans the printer held open by `session` and waits (up to
// `limitMs`, looking every `pollMs`) until it has ended. True when the
// printer cleaned; *words says how it went either way.
bool cleanPrinter(client::PrinterSession& session, int pollMs, int limitMs, std::string* words);

}  // namespace tavik::printerapp
