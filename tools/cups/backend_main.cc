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
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/client/Discovery.h"
#include "tools/client/ModuleNames.h"
#include "tools/cups/CardJob.h"
#include "tools/cups/DeviceUri.h"
#include "tools/cups/JobOptions.h"
#include "tools/cups/JobProgress.h"
#include "tools/cups/PrnStream.h"
#include "tools/cups/SideChannel.h"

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
    std::string info = (offline ? std::string("Tavik module, no printer attached")
                                : makeModel) + " (module " + address + ")";
    // The name and location a person gave the module on this PC, found by
    // the Ethernet address and key its admin port shows: the queue's info
    // and location. A module showing another key is not given the name.
    std::string location;
    tavik::client::ModuleIdentity who;
    tavik::client::NameFound found;
    std::string error;
    if (tavik::client::identifyModule(a.from, 2000, &who, &error) == 0 &&
        tavik::client::ModuleNames().find(who, &found, &error) == 0 &&
        found.state == tavik::client::NameState::kNamed) {
      info = found.label.name;
      location = found.label.location;
    }
    const std::string deviceId = "MFG:" + make + ";MDL:" + model + ";CMD:CP;CLS:PRINTER;";
    cupsBackendReport("network", uri.c_str(), makeModel.c_str(), info.c_str(), deviceId.c_str(),
                      location.c_str());
  }
}

// What a raw job's data is, in words, from its first bytes: "" for the
// start of a card print image.
std::string dataKind(const char* path) {
  unsigned char head[512];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n <= 0) return "";
  const std::string start(reinterpret_cast<const char*>(head), size_t(n));
  if (start.size() >= 2 && start[0] == 'C' && start[1] == 'P') return "";
  if (start.rfind("#CUPS-COMMAND", 0) == 0) return "";
  if (start.rfind("%PDF", 0) == 0) return "a PDF document";
  if (start.rfind("%!", 0) == 0) return "a PostScript document";
  if (start.rfind("\x89PNG", 0) == 0) return "a PNG image";
  if (start.rfind("\xFF\xD8\xFF", 0) == 0) return "a JPEG image";
  if (start.rfind("RaS", 0) == 0 || start.rfind("3SaR", 0) == 0) return "CUPS raster data";
  bool text = true;
  for (unsigned char c : start)
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') text = false;
  return text ? "plain text" : "data of an unknown kind";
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
  // As the filters read them: the queue's defaults with the job's choices
  // marked on them, in any case ("noEjectCard" is EjectCard=False).
  auto choices = tavik::cups::markedChoices(std::getenv("PPD"), argv[5], {"EjectCard", "Ribbon"});
  settings.eject = !tavik::cups::choiceIsNo(choices["EjectCard"]);
  if (const tavik::cups::RibbonKind* r = tavik::cups::ribbonByName(choices["Ribbon"]))
    settings.ribbon = r->code;
  // Under cupsd the backend runs as CUPS's own user, whose home is no
  // place of its own: the module keys it meets are kept in CUPS's cache
  // folder, which that user writes and which outlives restarts. Run by
  // hand, it shares the user's known modules with tavikctl.
  if (const char* cache = std::getenv("CUPS_CACHEDIR"); cache != nullptr && cache[0] == '/')
    settings.knownModules = std::string(cache) + "/tavik/known_modules";

  // A raw job that holds no print images never prints, however often CUPS
  // tries it: the job is cancelled, with what it is.
  if (argc == 7) {
    const std::string kind = dataKind(argv[6]);
    if (!kind.empty()) {
      std::fprintf(stderr, "ERROR: The job is %s, not card print images: a raw job must be a "
                           "PRN file (print without -o raw to have it converted); the job "
                           "cannot be printed\n", kind.c_str());
      return CUPS_BACKEND_CANCEL;
    }
  }

  // A command job (the PPD's *cupsCommands): one command a line.
  if (argc == 7) {
    std::FILE* f = std::fopen(argv[6], "r");
    char line[256];
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr &&
        std::strncmp(line, "#CUPS-COMMAND", 13) == 0) {
      std::vector<std::string> commands;
      while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string c = line;
        while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.pop_back();
        const size_t space = c.find_first_of(" \t");
        if (!c.empty() && c[0] != '#') commands.push_back(c.substr(0, space));
      }
      std::fclose(f);
      tavik::cups::CardJob job(uri, settings, stderr, &gCancelled);
      return job.runCommands(commands);
    }
    if (f != nullptr) std::fclose(f);
  }

  // The job's progress, so that a job cupsd runs again does not print its
  // cards twice.
  const char* cache = std::getenv("CUPS_CACHEDIR");
  const char* queue = std::getenv("PRINTER");
  const std::string folder =
      tavik::cups::progressFolder(cache != nullptr && cache[0] == '/' ? cache : "");
  if (!folder.empty()) tavik::cups::JobProgress::prune(folder, 7);
  tavik::cups::JobProgress progress(folder, queue != nullptr ? queue : "", argv[1]);
  if (const int earlier = progress.load(); earlier > 0)
    std::fprintf(stderr, "INFO: An earlier run of this job printed %d card%s; %s not printed "
                         "again\n", earlier, earlier == 1 ? "" : "s",
                 earlier == 1 ? "it is" : "they are");
  if (!progress.note().empty())
    std::fprintf(stderr, "WARNING: %s; the job prints from its first card\n",
                 progress.note().c_str());

  // The filter asks for the loaded ribbon before it makes a card.
  tavik::cups::SideChannel channel;
  // A file on the command line is printed as many times as asked (a raw
  // job), all copies in one job on one session, so that its cards are
  // numbered and counted across the copies ("N of M cards printed" names
  // them all); from the filters the copies are already made.
  const int copies = argc == 7 ? std::clamp(std::atoi(argv[4]), 1, 9999) : 1;
  int fd = 0;
  if (argc == 7 && (fd = ::open(argv[6], O_RDONLY | O_CLOEXEC)) < 0) {
    std::fprintf(stderr, "ERROR: Unable to open the print file: %s\n", std::strerror(errno));
    return CUPS_BACKEND_FAILED;
  }
  tavik::cups::PrnReader reader(fd, copies);
  tavik::cups::CardJob job(uri, settings, stderr, &gCancelled);
  job.setOpenedHook([&](const std::string& printerId) {
    channel.publish(printerId.empty() ? ""
                                      : tavik::cups::sideChannelDeviceId(printerId, job.loadedRibbon()));
  });
  const int status = job.run(reader, &progress);
  if (fd != 0) ::close(fd);
  // Done, or never to be done: CUPS does not run the job again. A job
  // stopped by a signal (a cupsd restart runs it again) keeps its record.
  if ((status == CUPS_BACKEND_OK && !gCancelled) || status == CUPS_BACKEND_CANCEL)
    progress.finish();
  return status;
}
