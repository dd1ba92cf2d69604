#include "tools/printer-app/CleaningPage.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "protocol/PrinterStatus.h"
#include "protocol/TvnpCommands.h"
#include "tools/printer-app/ModuleDevice.h"

namespace tavik::printerapp {
namespace {

constexpr char kLinkLabel[] = "Clean the printer";
constexpr char kHowTo[] =
    "The printer cleans with a cleaning card fed by hand: open the cover, take the cards out of "
    "the hopper and put the cleaning card in, then press Clean.";
constexpr int kPollMs = 500;        // between two looks at a cleaning printer
constexpr int kCleaningMs = 60000;  // a cleaning still running after this is left to the printer

// The printer whose id the page was registered with; null once deleted.
pappl_printer_t* printerOf(pappl_client_t* client, void* data) {
  const int id = int(reinterpret_cast<intptr_t>(data));
  return papplSystemFindPrinter(papplClientGetSystem(client), nullptr, id, nullptr);
}

// Opens the printer as it is and cleans it; the words to show.
bool cleanNow(pappl_printer_t* printer, std::string* words) {
  client::ModuleTarget target;
  const char* uri = papplPrinterGetDeviceURI(printer);
  if (uri == nullptr || !targetOf(uri, &target, words)) return false;
  client::PrinterSession session(target);
  // Not waited for: a job or another client that holds the printer is
  // not to be cleaned under.
  const client::CardResult opened = session.openAsItIs(client::BusyPolicy{});
  if (!opened.printed()) {
    *words = opened.words;
    return false;
  }
  const bool cleaned = cleanPrinter(session, kPollMs, kCleaningMs, words);
  session.release();
  return cleaned;
}

void showPage(pappl_client_t* client, pappl_printer_t* printer, const std::string& path,
              const std::string& result, bool cleaned) {
  // The header sends the response's own header first.
  papplClientHTMLPrinterHeader(client, printer, "Clean the printer", 0, nullptr, nullptr);
  if (!result.empty()) {
    papplClientHTMLPrintf(client, "<div class=\"banner\" id=\"cleaning-result\">%s",
                          cleaned ? "" : "Not cleaned: ");
    papplClientHTMLEscape(client, result.c_str(), 0);
    papplClientHTMLPuts(client, "</div>\n");
  }
  papplClientHTMLPuts(client, "<div class=\"row\"><div class=\"col-12\"><p>");
  papplClientHTMLEscape(client, kHowTo, 0);
  papplClientHTMLPuts(client, "</p>\n");
  papplClientHTMLStartForm(client, path.c_str(), false);
  papplClientHTMLPuts(client, "<input type=\"submit\" value=\"Clean\"></form></div></div>\n");
  papplClientHTMLPrinterFooter(client);
}

bool cleaningPage(pappl_client_t* client, void* data) {
  pappl_printer_t* printer = printerOf(client, data);
  if (printer == nullptr) {
    papplClientRespond(client, HTTP_STATUS_NOT_FOUND, nullptr, nullptr, 0, 0);
    return true;
  }
  // A person allowed to change the printer's settings may clean it.
  if (!papplClientHTMLAuthorize(client)) return true;
  char path[1024];
  papplPrinterGetPath(printer, kCleaningSubpath, path, sizeof path);
  std::string result;
  bool cleaned = false;
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    cups_option_t* form = nullptr;
    const int count = papplClientGetForm(client, &form);
    if (count == 0) {
      result = "the form came without its data";
    } else if (!papplClientIsValidForm(client, count, form)) {
      result = "the form is not this page's (reload the page and press Clean again)";
    } else {
      papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Cleaning asked for on the web page.");
      cleaned = cleanNow(printer, &result);
      papplLogPrinter(printer, cleaned ? PAPPL_LOGLEVEL_INFO : PAPPL_LOGLEVEL_WARN, "%s%s",
                      cleaned ? "" : "Not cleaned: ", result.c_str());
    }
    cupsFreeOptions(count, form);
  }
  showPage(client, printer, path, result, cleaned);
  return true;
}

}  // namespace

std::string cleaningNotReadyReason(uint32_t a, uint32_t) {
  if (!(a & status_a::kCoverOpen)) return "the cover is closed: open it and put the cleaning card in";
  if (a & status_a::kCardInHopper) return "the hopper holds cards: take them out first";
  if (a & status_a::kActivity) return "the printer is busy with a card";
  return "";
}

bool cleanPrinter(client::PrinterSession& session, int pollMs, int limitMs, std::string* words) {
  uint32_t a = 0, b = 0;
  // The module answers status from a short cache: a cover opened a moment
  // ago shows at the second look, one poll later.
  std::string why = "the printer does not answer";
  for (int look = 0; look < 2 && !why.empty(); ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    if (!session.status(&a, &b, words)) return false;
    why = cleaningNotReadyReason(a, b);
  }
  if (!why.empty()) {
    *words = why;
    return false;
  }
  client::Reply reply;
  if (!session.deviceRequest(tvcid::kDoCleaning, {}, &reply, words)) return false;
  if (!reply.ok()) {
    char text[80];
    std::snprintf(text, sizeof text, "the printer refused the cleaning (result 0x%08X)",
                  unsigned(reply.result()));
    *words = text;
    return false;
  }
  // The printer cleans in its test mode: done once that and every movement
  // have ended (the movements alone end before the cleaning does).
  const auto start = std::chrono::steady_clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    if (!session.status(&a, &b, words)) return false;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) {
      *words = "the printer is still cleaning; it finishes on its own";
      return false;
    }
  } while (a & (status_a::kActivity | status_a::kTestMode));
  *words = "The printer is cleaned.";
  return true;
}

void addCleaningPage(pappl_printer_t* printer) {
  char path[1024];
  papplPrinterGetPath(printer, kCleaningSubpath, path, sizeof path);
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", cleaningPage,
                                 reinterpret_cast<void*>(intptr_t(papplPrinterGetID(printer))));
  papplPrinterAddLink(printer, kLinkLabel, path,
                      pappl_loptions_t(PAPPL_LOPTIONS_NAVIGATION | PAPPL_LOPTIONS_STATUS));
}

}  // namespace tavik::printerapp
