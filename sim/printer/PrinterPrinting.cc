/*
 * Runs the printer model's print-data path. Bytes from printData collect in a stream buffer under
 * the model mutex, and parseDataStream cuts them into CP image frames and CC command frames. A
 * decoded image is held. Outside SBS mode it is queued at once as a timed job of feed, ribbon,
 * head and eject steps; in SBS mode it waits for a print command. finishPrinting records the
 * printed side and hands it to the card writer when one is set. Bad data raises the data fault and
 * is kept as numbered reject files, and read replies build up in a buffer that takeReply drains.
 */
#include "sim/printer/PrinterModel.h"

#include <algorithm>
#include <cstdio>

#include "sim/printer/CardWriter.h"
#include "sim/printer/ModelBytes.h"

namespace tavik::sim {

using namespace model_detail;

namespace {

// Tells whether a three-byte CC command is a read that is answered at once. The accepted pairs are
// 0x00 or 0x02 followed by 0x00, 0x40 followed by 0x31 or 0x32, and 0x50 followed by one of the
// listed bytes; every other command goes to the action or setting handlers.
bool isReadRequest(const uint8_t* f) {
  if ((f[0] == 0x00 || f[0] == 0x02) && f[1] == 0x00) return true;
  if (f[0] == 0x40) return f[1] == 0x31 || f[1] == 0x32;
  if (f[0] != 0x50) return false;
  switch (f[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x06: case 0x0B: case 0x0D:
    case 0x10: case 0x11: case 0x12: case 0x22:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- printing

void PrinterModel::enqueuePrintJob(std::shared_ptr<const PrnImage> image, bool sbs) {
  using namespace word_a;
  const auto& t = config_.timings;
  // The whole job shows as printing (and as an SBS command in SBS mode), so
  // that a host waiting for the end of printing does not stop while the
  // card is still being fed.
  const uint32_t extra = kPrinting | (sbs ? kSbsBusy : 0);
  const int job = newJob();
  // In SBS mode there is no feed, flip or eject step, so the card must already be inside or the
  // ribbon-align step fails with the printing fault.
  if (!sbs) {
    // Takes a card from the hopper unless one is inside already.
    enqueue(job, kTakingIn | extra, t.cardIn, [this] {
      // Each step returns false to fail; when takeInjected() reports true the step fails without
      // setting a fault here.
      if (takeInjected()) return false;
      if (card_) return true;
      // An open cover, a lock or an empty hopper fails the feed with the card-in and printing
      // faults.
      if (coverOpen_ || locked_ || hopper_.empty()) {
        faults_ |= word_b::kCardIn | word_b::kPrinting;
        return false;
      }
      card_ = std::move(hopper_.front());
      hopper_.pop_front();
      // Cards are numbered from 1 in feed order, and finishPrinting uses this number in the output
      // file names.
      card_->number = ++cardCounter_;
      card_->where = "inside";
      ++cardsFed_;
      position_ = CardPosition::kIn;
      return true;
    });
    enqueueMove(job, CardPosition::kPrint, kToPrint | extra,
                word_b::kToPrint | word_b::kPrinting);
    // The side facing up is read when the job is queued, not when it runs, and a card not yet fed
    // counts as front up. For example, a back image on a front-up card adds a flip and a second
    // move to the print position.
    const bool backUp = card_ ? card_->backUp : false;
    if (backUp != image->isBack()) {
      enqueueFlip(job, kFlipBottom | extra, word_b::kToFlipper | word_b::kPrinting, -1);
      enqueueMove(job, CardPosition::kPrint, kToPrint | extra,
                  word_b::kToPrint | word_b::kPrinting);
    }
  }
  // Checked just before the head is lowered: a card must be inside, the cover shut and the printer
  // not locked, and the ribbon must have sides left.
  enqueue(job, kRibbonAlign | extra, t.ribbonAlign, [this] {
    if (takeInjected()) return false;
    if (!card_ || coverOpen_ || locked_) {
      faults_ |= word_b::kPrinting;
      return false;
    }
    if (ribbonEmpty_ || ribbonRemaining_ <= 0) {
      faults_ |= word_b::kRibbonEmpty;
      return false;
    }
    return true;
  });
  enqueue(job, kHeadLowering | extra, t.head, [this] {
    headDown_ = true;
    return true;
  });
  // Ribbon-wind time scales with the panel count, which is at least one; an image with Y, M, C and
  // K panels takes 4 × printPanel.
  const int panels = static_cast<int>(std::max<size_t>(1, image->panels.size()));
  enqueue(job, kRibbonWind | extra, t.printPanel * panels,
          [this, image] { return finishPrinting(image); });
  enqueue(job, kHeadLifting | extra, t.head, [this] {
    headDown_ = false;
    return true;
  });
  if (!sbs) {
    enqueue(job, kEjecting | extra, t.cardOut, [this] {
      if (!cardAction(word_b::kEject)) return false;
      card_->where = "stacker";
      ejected_.push_back(std::move(*card_));
      card_.reset();
      position_ = CardPosition::kNone;
      return true;
    });
  }
}

// Runs at the end of the ribbon-wind step. It marks the side printed on the card, names its files,
// advances the ribbon and issue counters, builds a text summary and records a PrintedSide. It
// fails with the printing fault when no card is inside or the cover is open.
bool PrinterModel::finishPrinting(const std::shared_ptr<const PrnImage>& image) {
  if (takeInjected()) return false;
  if (!card_ || coverOpen_) {
    faults_ |= word_b::kPrinting;
    return false;
  }
  PrintedSide side;
  side.card = card_->number;
  side.side = card_->backUp ? "back" : "front";
  side.image = image;
  (card_->backUp ? card_->backPrinted : card_->frontPrinted) = true;
  char base[64];
  std::snprintf(base, sizeof base, "card-%04d-%s", side.card, side.side.c_str());
  side.baseName = base;
  // A repeat print of the same card side gets a numbered suffix. With two earlier records for card
  // 7 front, again is 3 and the name is card-0007-front-3.
  int again = 1;
  for (const auto& p : printed_) {
    if (p.card == side.card && p.side == side.side) ++again;
  }
  if (again > 1) side.baseName += "-" + std::to_string(again);
  // Ribbon drops by one per printed side, while panelsPrinted_ grows by the number of panels.
  --ribbonRemaining_;
  ++cardsPrinted_;
  ++userIssueCount_;
  ++factIssueCount_;
  panelsPrinted_ += static_cast<uint32_t>(image->panels.size());

  std::string panels;
  for (const auto& p : image->panels) {
    panels += (panels.empty() ? "" : " ") + p.name;
    if (p.encoding == 2) panels += "(lines " + std::to_string(p.firstLine) + "+" +
                                   std::to_string(p.lineCount) + ")";
  }
  std::string s = "card " + std::to_string(side.card) + ", " + side.side + " side\n";
  s += "image side: " + image->sideName() + ", lamination: " + image->lamination() + "\n";
  s += "panels: " + panels + "\n";
  s += "size: " + std::to_string(image->width) + " x " + std::to_string(image->height) + "\n";
  char flags[64];
  std::snprintf(flags, sizeof flags, "panel flags: 0x%03X, option flags: 0x%04X\n",
                image->panelFlags, image->optionFlags);
  s += flags;
  if (image->panel(kPanelO)) s += "overlay: printed (clear, not in the preview)\n";
  if (image->panel(kPanelF)) s += "fluorescent: printed (shows under UV only, not in the preview)\n";
  s += std::string("preview: as seen, held ") + (landscapeView_ ? "landscape" : "portrait") +
       " (panel files in the feed direction)\n";
  for (const auto& w : image->warnings) s += "warning: " + w + "\n";
  side.summary = s;
  printed_.push_back(side);
  // The card is printed: the spool data it came from is used up, so that
  // "spool data present" never speaks for a page the printer no longer has.
  if (heldImage_ == image) heldImage_.reset();
  if (writer_) {
    writer_->submitCard(side.baseName, image, side.summary,
                        landscapeView_ ? CardView::kLandscape : CardView::kPortrait);
  }
  return true;
}

// ---------------------------------------------------------------- data channel

void PrinterModel::rejectData(const std::vector<uint8_t>& bytes, const std::string& why) {
  // The fault and the reject counter change even without a writer, so reject file numbers count
  // rejects rather than files written.
  faults_ |= word_b::kDataFault;
  ++rejectCounter_;
  if (!writer_) return;
  char name[32];
  std::snprintf(name, sizeof name, "bad-%04d", rejectCounter_);
  // At most kMaxKeptReject bytes go into bad-NNNN.prn, and the reason goes as one line into
  // bad-NNNN.txt.
  std::vector<uint8_t> kept(bytes.begin(),
                            bytes.begin() + static_cast<long>(std::min(bytes.size(), kMaxKeptReject)));
  writer_->submitRaw(std::string(name) + ".prn", std::move(kept));
  std::string reason = why + "\n";
  writer_->submitRaw(std::string(name) + ".txt", {reason.begin(), reason.end()});
}

// A decode error or an image with no panel is rejected, and the held image is then left as it was.
void PrinterModel::handleImage(const std::vector<uint8_t>& frame) {
  auto image = std::make_shared<PrnImage>();
  std::string error;
  if (!decodePrnImage(frame.data(), frame.size(), image.get(), &error)) {
    rejectData(frame, error);
    return;
  }
  if (image->panels.empty()) {
    rejectData(frame, "image holds no panel");
    return;
  }
  heldImage_ = image;
  if (sbs_) {
    pagePending_ = true;  // waits for the print command
  } else {
    enqueuePrintJob(image, false);
  }
}

void PrinterModel::handleCc(const std::vector<uint8_t>& frame) {
  // Command bytes follow the eight-byte frame header. parseDataStream passes only frames of at
  // least eight bytes, so n cannot wrap; commands shorter than three bytes are ignored.
  const uint8_t* cmd = frame.data() + 8;
  const size_t n = frame.size() - 8;
  if (n < 3) return;
  if (n == 3 && isReadRequest(cmd)) {
    std::vector<uint8_t> answer = readLocked(cmd);
    if (answer.empty()) return;
    // The reply is a CC frame: "CC", 0x02, 0x00 and a 32-bit total length, followed by the answer
    // capped at kMaxReplyFrame bytes. For example, a 12-byte answer gives a length of 20.
    answer.resize(std::min(answer.size(), kMaxReplyFrame));
    uint8_t head[8] = {'C', 'C', 0x02, 0x00};
    storeU32(head + 4, static_cast<uint32_t>(8 + answer.size()));
    replies_.insert(replies_.end(), head, head + 8);
    replies_.insert(replies_.end(), answer.begin(), answer.end());
    return;
  }
  if (cmd[0] == 0x40) {
    handleAction(cmd, n);
  } else if (cmd[0] == 0x50) {
    handleSetting(cmd, n);
  }
}

void PrinterModel::parseDataStream() {
  while (!stream_.empty()) {
    // A frame starts with "CP" for an image or "CC" for a command. A lone 'C' at the end of the
    // buffer passes here and then waits below for more data.
    if (stream_[0] != 'C' || (stream_.size() >= 2 && stream_[1] != 'P' && stream_[1] != 'C')) {
      // Not a frame: skip to the next frame start and keep the rest as rejected.
      size_t next = stream_.size();
      // Searches from index 1 for the next "CP" or "CC" pair; if there is none, every buffered
      // byte is rejected.
      for (size_t i = 1; i + 1 < stream_.size(); ++i) {
        if (stream_[i] == 'C' && (stream_[i + 1] == 'P' || stream_[i + 1] == 'C')) {
          next = i;
          break;
        }
      }
      std::vector<uint8_t> junk(stream_.begin(), stream_.begin() + static_cast<long>(next));
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(next));
      rejectData(junk, "data that is no print frame");
      continue;
    }
    if (stream_.size() < 8) return;
    uint32_t length = loadU32(stream_.data() + 4);
    // A length outside 8..kMaxFrame leaves no frame boundary to go by, so the whole buffer is
    // rejected and parsing stops until new data arrives.
    if (length < 8 || length > kMaxFrame) {
      std::vector<uint8_t> junk;
      junk.swap(stream_);
      rejectData(junk, "print frame length " + std::to_string(length) + " out of range");
      return;
    }
    // An incomplete frame stays buffered for the next printData call.
    if (stream_.size() < length) return;
    std::vector<uint8_t> frame(stream_.begin(), stream_.begin() + length);
    stream_.erase(stream_.begin(), stream_.begin() + length);
    if (frame[1] == 'P') {
      handleImage(frame);
    } else {
      handleCc(frame);
    }
  }
}

void PrinterModel::printData(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  advance();
  // Only a write that starts on an empty buffer can begin a new image, and a single 'C' counts
  // because its second byte is not yet known. Bytes that continue a partly buffered frame leave
  // the held image alone.
  if (stream_.empty() && data[0] == 'C' && (size < 2 || data[1] == 'P')) {
    // A new image starts: the old one is gone, and so is its data fault.
    heldImage_.reset();
    pagePending_ = false;
    faults_ &= ~word_b::kDataFault;
  }
  stream_.insert(stream_.end(), data, data + size);
  lastData_ = Clock::now();
  parseDataStream();
}

// Hands out at most maxBytes of queued reply data, oldest first, and keeps the rest for the next
// call.
std::vector<uint8_t> PrinterModel::takeReply(size_t maxBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = std::min(maxBytes, replies_.size());
  std::vector<uint8_t> out(replies_.begin(), replies_.begin() + static_cast<long>(n));
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<long>(n));
  return out;
}

bool PrinterModel::hasReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !replies_.empty();
}

}  // namespace tavik::sim
