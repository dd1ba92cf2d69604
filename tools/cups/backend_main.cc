// tavik: the CUPS backend of the card printer network module.
//
//   tavik                                         list the modules (lpinfo -v)
//   tavik job-id user title copies options [file] print a job
//
// The device URI (DEVICE_URI, else argv[0]) is tavik://ADDRESS[:PORT]
// [?tls=auto|yes|no|anonymous&pin=SHA256:...&timeout=SECONDS]
// (tools/cups/DeviceUri.h). The print
// data is the filter's print images, or a PRN file sent raw. An account
// comes from CUPS in AUTH_USERNAME and AUTH_PASSWORD. The backend needs no
// privilege (it only talks to the network), so it is installed so that
// CUPS runs it as its unprivileged user.
#include <cups/backend.h>
#include <cups/cups.h>
#include <cups/ppd.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/client/Discovery.h"
#include "tools/cups/CardJob.h"
#include "tools/cups/DeviceUri.h"
#include "tools/cups/PrnStream.h"

namespace {

std::atomic<bool> gCancelled{false};

// CUPS cancels a job with SIGTERM: the card under way is finished, the
// printer given back, and no further card started.
void onTerm(int) { gCancelled = true; }

void listModules() {
  // The scheme itself, for a module that discovery does not reach (another
  // subnet): CUPS then offers tavik://ADDRESS to fill in.
  std::printf("network tavik \"Unknown\" \"Tavik card printer module (TVNP)\"\n");
  std::fflush(stdout);
  // The SDK query: a module answers it only when its command service (the
  // one the backend prints through) runs.
  std::vector<tavik::client::ModuleSighting> modules;
  tavik::client::scanModules(tavik::client::broadcastTargets(), {tavik::client::kDiscoverSdk},
                             2000, &modules, nullptr, "cups");
  for (const auto& a : modules) {
    const std::string address = a.address.empty() ? a.from : a.address;
    const bool offline = a.productId == 0 || a.printerId == "OFFLINE";
    std::string make = "TAVIK", model = "Card Printer";
    if (!offline) {
      const size_t space = a.printerId.find(' ');
      make = a.printerId.substr(0, space);
      model = space == std::string::npos ? a.printerId : a.printerId.substr(space + 1);
    }
    const std::string uri = "tavik://" + address;
    const std::string makeModel = make + " " + model;
    const std::string info = (offline ? std::string("Tavik module, no printer attached")
                                      : makeModel) + " (module " + address + ")";
    const std::string deviceId = "MFG:" + make + ";MDL:" + model + ";CMD:CP;CLS:PRINTER;";
    cupsBackendReport("network", uri.c_str(), makeModel.c_str(), info.c_str(), deviceId.c_str(),
                      "");
  }
}

// The EjectCard choice: the job's option, else the queue's PPD default.
bool ejectCards(const char* optionText) {
  cups_option_t* options = nullptr;
  const int count = cupsParseOptions(optionText, 0, &options);
  const char* choice = cupsGetOption("EjectCard", count, options);
  std::string value = choice != nullptr ? choice : "";
  const char* ppdPath = std::getenv("PPD");
  if (value.empty() && ppdPath != nullptr) {
    // libcups still reads PPD files; the newer interfaces need a server.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (ppd_file_t* ppd = ppdOpenFile(ppdPath)) {
      if (ppd_option_t* o = ppdFindOption(ppd, "EjectCard")) value = o->defchoice;
      ppdClose(ppd);
    }
#pragma GCC diagnostic pop
  }
  cupsFreeOptions(count, options);
  return value != "No" && value != "False";
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  if (argc == 1) {
    listModules();
    return CUPS_BACKEND_OK;
  }
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }
  struct sigaction term {};
  term.sa_handler = onTerm;
  sigaction(SIGTERM, &term, nullptr);

  const char* uriText = std::getenv("DEVICE_URI");
  if (uriText == nullptr) uriText = argv[0];
  tavik::cups::DeviceUri uri;
  std::string error;
  if (!tavik::cups::parseDeviceUri(uriText, &uri, &error)) {
    std::fprintf(stderr, "ERROR: Device URI: %s\n", error.c_str());
    return CUPS_BACKEND_STOP;
  }
  tavik::cups::JobSettings settings;
  if (const char* u = std::getenv("AUTH_USERNAME")) settings.user = u;
  if (const char* p = std::getenv("AUTH_PASSWORD")) settings.password = p;
  settings.eject = ejectCards(argv[5]);
  // Under cupsd the backend runs as CUPS's own user, whose home is no
  // place of its own: the module keys it meets are kept in CUPS's cache
  // folder, which that user writes and which outlives restarts. Run by
  // hand, it shares the user's known modules with tavikctl.
  if (const char* cache = std::getenv("CUPS_CACHEDIR"); cache != nullptr && cache[0] == '/')
    settings.knownModules = std::string(cache) + "/tavik/known_modules";

  // A file on the command line is printed as many times as asked (a raw
  // job); from the filters the copies are already made.
  const int copies = argc == 7 ? std::max(1, std::atoi(argv[4])) : 1;
  int status = CUPS_BACKEND_OK;
  for (int copy = 0; copy < copies && status == CUPS_BACKEND_OK && !gCancelled; ++copy) {
    int fd = 0;
    if (argc == 7 && (fd = ::open(argv[6], O_RDONLY | O_CLOEXEC)) < 0) {
      std::fprintf(stderr, "ERROR: Unable to open the print file: %s\n", std::strerror(errno));
      return CUPS_BACKEND_FAILED;
    }
    tavik::cups::PrnReader reader(fd);
    tavik::cups::CardJob job(uri, settings, stderr, &gCancelled);
    status = job.run(reader);
    if (fd != 0) ::close(fd);
  }
  return status;
}
