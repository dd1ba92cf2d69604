// rastertotavik: the CUPS filter of the card printer. Turns CUPS raster
// pages into the printer's print images (one "CP" frame per card side),
// through the renderer's own pipeline.
//
//   rastertotavik job user title copies options [file]
//
// Each raster page is one side of a card. In a two-sided job (Duplex in
// the page header, from sides=two-sided-...) pages pair up as front and
// back of one card; otherwise every page is a card of its own, printed on
// the side the Side option names. The backend tells the cards apart by the
// side in each image's header. A back that holds nothing to print is left
// out: the card is one-sided (no ribbon spent on a blank side).
//
// Cards are the unit of copies: the PPD says the driver makes them
// (*cupsManualCopies: False), so the filters before this one pass each
// page once and every card is written as many times as the job asks, one
// copy after the other.
#include <cups/raster.h>
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "render/PrintPage.h"
#include "tools/cups/CardRaster.h"
#include "tools/cups/JobOptions.h"
#include "tools/cups/SideChannel.h"

namespace {

volatile std::sig_atomic_t gCancelled = 0;

void onTerm(int) { gCancelled = 1; }

// One page's print image, in memory until its card is whole.
std::string printImageOf(tavik::PrintPage* page, std::string* error) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* memory = open_memstream(&data, &size);
  if (memory == nullptr) {
    *error = "not enough memory for the print image";
    return "";
  }
  *error = tavik::cups::writePrintImage(page, memory);
  std::fclose(memory);
  std::string image(data != nullptr ? data : "", size);
  std::free(data);
  return image;
}

// A whole card (its front, and its back if it has one) `copies` times.
bool writeCard(const std::string& front, const std::string& back, int copies) {
  for (int copy = 0; copy < copies && !gCancelled; ++copy) {
    if (std::fwrite(front.data(), 1, front.size(), stdout) != front.size()) return false;
    if (!back.empty() && std::fwrite(back.data(), 1, back.size(), stdout) != back.size())
      return false;
    if (std::fflush(stdout) != 0) return false;
  }
  return true;
}

// The ribbon the printer holds, as the backend read it at the printer's
// open and answers it on the side channel; why the job cannot print with
// the queue's Ribbon setting `wanted`, or "" (the same ribbon, or no
// answer: then the backend's own check stands).
std::string ribbonMismatch(int wanted) {
  char data[1024];
  int length = sizeof data - 1;
  // The backend may still be reaching the module or waiting for the
  // printer; it answers without the ribbon after 20 s.
  if (cupsSideChannelDoRequest(CUPS_SC_CMD_GET_DEVICE_ID, data, &length, 30.0) !=
      CUPS_SC_STATUS_OK)
    return "";
  const std::string id(data, size_t(length > 0 ? length : 0));
  const tavik::cups::RibbonKind* loaded =
      tavik::cups::ribbonByName(tavik::cups::ribbonOfDeviceId(id));
  const tavik::cups::RibbonKind* queue = tavik::cups::ribbonByCode(wanted);
  if (loaded == nullptr || queue == nullptr || loaded == queue) return "";
  return std::string("The printer holds a ") + loaded->name + " ribbon and the queue's Ribbon "
         "setting is " + queue->name + ": load a " + queue->name + " ribbon, or set the "
         "queue's Ribbon option to " + loaded->name + ", and print the job again";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n",
                 argc > 0 ? argv[0] : "rastertotavik");
    return 1;
  }
  std::signal(SIGTERM, onTerm);
  const int copies = std::clamp(std::atoi(argv[4]), 1, 9999);
  int fd = 0;
  if (argc == 7 && (fd = ::open(argv[6], O_RDONLY | O_CLOEXEC)) < 0) {
    std::perror("ERROR: Unable to open raster file");
    return 1;
  }
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  if (raster == nullptr) {
    std::fprintf(stderr, "ERROR: Unable to read the raster stream\n");
    return 1;
  }
  tavik::PrintPagePtr page(tavik::PageCreate());
  if (!page) {
    std::fprintf(stderr, "ERROR: Not enough memory for the card page\n");
    return 1;
  }
  cups_page_header2_t header;
  int pages = 0;
  int status = 0;
  std::string front;  // a front whose back is still to come
  while (!gCancelled && cupsRasterReadHeader2(raster, &header)) {
    ++pages;
    const tavik::cups::CardSettings settings = tavik::cups::settingsFromHeader(header);
    if (pages == 1) {
      // Refused before any card is made, in words, rather than printed
      // with the wrong panels.
      const std::string mismatch = ribbonMismatch(settings.ribbon);
      if (!mismatch.empty()) {
        std::fprintf(stderr, "ERROR: %s\n", mismatch.c_str());
        status = 1;
        break;
      }
    }
    tavik::cups::PagePlacement placement;
    if (header.Duplex) {
      // Odd pages are fronts, even pages the backs of the same cards.
      placement.side = pages % 2 == 1 ? tavik::kSideFront : tavik::kSideBack;
      placement.halfTurn = placement.side == tavik::kSideBack && header.Tumble;
    } else {
      placement.side = settings.side;
    }
    std::fprintf(stderr, "INFO: Card side %d: %s, %u x %u pixels\n", pages,
                 placement.side == tavik::kSideFront ? "front" : "back", header.cupsWidth,
                 header.cupsHeight);
    auto source = [raster](uint8_t* line, size_t bytes) {
      return cupsRasterReadPixels(raster, line, unsigned(bytes)) == bytes;
    };
    std::string error =
        tavik::cups::loadRasterPage(header, source, settings, placement, page.get());
    std::string image;
    const bool blankBack =
        error.empty() && header.Duplex && placement.side == tavik::kSideBack &&
        tavik::cups::pageIsBlank(*page);
    if (error.empty() && !blankBack) image = printImageOf(page.get(), &error);
    if (!error.empty()) {
      std::fprintf(stderr, "ERROR: Page %d: %s\n", pages, error.c_str());
      status = 1;
      break;
    }
    if (blankBack)
      std::fprintf(stderr, "INFO: Card side %d: the back is blank; the card is printed on one "
                           "side\n", pages);
    bool written = true;
    if (header.Duplex && placement.side == tavik::kSideFront) {
      front = std::move(image);
      continue;
    }
    if (header.Duplex)
      written = writeCard(front, image, copies);
    else
      written = writeCard(image, "", copies);
    front.clear();
    if (!written) {
      std::fprintf(stderr, "ERROR: Page %d: cannot write the print image\n", pages);
      status = 1;
      break;
    }
  }
  if (status == 0 && !front.empty() && !writeCard(front, "", copies)) {
    std::fprintf(stderr, "ERROR: Page %d: cannot write the print image\n", pages);
    status = 1;
  }
  cupsRasterClose(raster);
  if (fd != 0) ::close(fd);
  if (pages == 0 && status == 0) {
    std::fprintf(stderr, "ERROR: No pages found in the raster stream\n");
    status = 1;
  }
  return status;
}
