// Writes what the virtual printer printed: per printed side one PNG per
// print panel, a composite preview of the card as a person sees it and a
// short text summary; also raw image files kept for inspection. Works on
// its own thread so that PNG encoding never holds up the printer's status
// answers. Internal to sim/printer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PrnDecoder.h"
#include "render/CardPreview.h"

namespace tavik::sim {

using prn::CardPicture;
using prn::cardAsSeen;
using prn::PrnImage;

// How the card is held when a person looks at it. The print image always
// runs in the feed direction (636 dots across the head, 1012 lines), and a
// landscape card arrives turned a quarter clockwise; the image carries no
// mark of which it was, so the printer is told (default landscape, the way
// ID cards are usually held and the composer's default page).
enum class CardView { kLandscape, kPortrait };

// Writes the PNG files and the summary of one printed side into `dir`:
// BASE.png, the composite as the card is seen (landscape cards turned back
// a quarter anticlockwise; a back as seen looking at the back, which is the
// image as printed, never mirrored), BASE-NAME.png per panel in the feed
// direction (ink shown dark on white) and BASE.txt. Returns false when a
// file cannot be written.
bool writeCardFiles(const std::string& dir, const std::string& baseName, const PrnImage& image,
                    const std::string& summary, CardView view = CardView::kLandscape);

class CardWriter {
 public:
  // With `announce`, prints one line on stdout per printed side written.
  CardWriter(std::string dir, bool announce);
  ~CardWriter();  // writes what is queued, then ends the thread
  CardWriter(const CardWriter&) = delete;
  CardWriter& operator=(const CardWriter&) = delete;

  void submitCard(std::string baseName, std::shared_ptr<const PrnImage> image,
                  std::string summary, CardView view);
  void submitRaw(std::string fileName, std::vector<uint8_t> bytes);
  // Cards written so far (whether or not the files could be written).
  size_t cardsDone();
  bool waitCards(size_t count, std::chrono::milliseconds limit);

 private:
  struct Job {
    std::string name;
    std::shared_ptr<const PrnImage> image;  // null for a raw file
    std::string summary;
    std::vector<uint8_t> bytes;
    CardView view = CardView::kLandscape;
  };
  void run();

  std::string dir_;
  const bool announce_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job> jobs_;   // guarded by mutex_
  size_t cardsDone_ = 0;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tavik::sim
