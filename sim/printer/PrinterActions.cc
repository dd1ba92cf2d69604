/*
 * Carries out the printer's action frames: the frame's second byte selects a handler through a
 * table of member-function pointers. Most handlers pass enqueue a job from newJob, an activity bit
 * of word A, a duration from config_.timings and a closure that applies the outcome to the model.
 * A closure returns false, changing nothing, when cardAction, takeInjected or its own check fails,
 * after setting the fault bit of word B. The kMoves and kFlips tables give, per code, the target
 * and the bits used. The handlers share card_, position_, contacted_, flipperTop_ and faults_ with
 * the rest of PrinterModel.
 */
#include "sim/printer/PrinterModel.h"

#include <cstring>

#include "sim/printer/ModelBytes.h"

namespace tavik::sim {

using namespace model_detail;

namespace {

// The move frames 0x40 xx: where the card goes, the activity bit of word A
// while it travels and the fault bit of word B when it cannot. The moves
// from a sensor carry a signed offset in the frame's third byte.
struct Move {
  uint8_t code;
  CardPosition to;
  uint32_t busyA;
  uint32_t faultB;
  // When true, the frame's third byte holds the signed offset.
  bool offset;
};

constexpr Move kMoves[] = {
    {0x05, CardPosition::kPrint, word_a::kToPrint, word_b::kToPrint, false},
    {0x06, CardPosition::kMagnetic, word_a::kToMagnetic, word_b::kToMagnetic, false},
    {0x07, CardPosition::kContact, word_a::kToContact, word_b::kToContact, false},
    {0x08, CardPosition::kContactless, word_a::kToContactless, word_b::kToContactless, false},
    {0x09, CardPosition::kFlipper, word_a::kToFlipper, word_b::kToFlipper, false},
    {0x0A, CardPosition::kDevice, word_a::kToPrinter, word_b::kToPrinter, false},
    {0x14, CardPosition::kFromIn, word_a::kToPrint, word_b::kToContactless, true},
    {0x15, CardPosition::kFromOut, word_a::kToPrint, word_b::kToContact, true},
};

// The rotations 0x40 xx: the fault bits of word B when the card cannot
// turn, and where the flipper ends (1 top, 0 bottom, -1 the other side).
struct Flip {
  uint8_t code;
  uint32_t faultB;
  int toTop;
};

constexpr Flip kFlips[] = {
    {0x1C, word_b::kToFlipper, -1},
    {0x1A, word_b::kToFlipper | word_b::kFlipTop, 1},
    {0x1B, word_b::kToFlipper | word_b::kFlipBottom, 0},
};

// Linear search that returns the first row with the code, or nullptr when there is none.
template <typename Row, size_t N>
const Row* findRow(const Row (&rows)[N], uint8_t code) {
  for (const Row& row : rows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- actions

bool PrinterModel::handleAction(const uint8_t* f, size_t n) {
  struct Action {
    uint8_t code;
    bool (PrinterModel::*run)(const uint8_t* f, size_t n);
  };
  static constexpr Action kActions[] = {
      {0x01, &PrinterModel::actCardIn},     {0x02, &PrinterModel::actCardOut},
      {0x03, &PrinterModel::actCardOut},    {0x05, &PrinterModel::actMove},
      {0x06, &PrinterModel::actMove},       {0x07, &PrinterModel::actMove},
      {0x08, &PrinterModel::actMove},       {0x09, &PrinterModel::actMove},
      {0x0A, &PrinterModel::actMove},       {0x14, &PrinterModel::actMove},
      {0x15, &PrinterModel::actMove},       {0x1A, &PrinterModel::actRotate},
      {0x1B, &PrinterModel::actRotate},     {0x1C, &PrinterModel::actRotate},
      {0x12, &PrinterModel::actContact},    {0x13, &PrinterModel::actDiscontact},
      {0x1E, &PrinterModel::actCleaning},   {0x30, &PrinterModel::actMagnetic},
      {0x40, &PrinterModel::actMagnetic},   {0x41, &PrinterModel::actSetTracks},
      {0x42, &PrinterModel::actSetTracks},  {0x0B, &PrinterModel::actPrintHeld},
      {0x0C, &PrinterModel::actSbs},        {0x0D, &PrinterModel::actSbs},
      {0x0F, &PrinterModel::actAutoRotator}, {0x1D, &PrinterModel::actTestMode},
      {0x20, &PrinterModel::actLcdText},    {0x21, &PrinterModel::actBeep},
      {0x70, &PrinterModel::actRunTest},    {0xF0, &PrinterModel::actClearFaults},
      {0xF1, &PrinterModel::actReboot},
  };
  const Action* action = findRow(kActions, f[1]);
  // A frame counts as handled only when its code is in the table and the handler returns true.
  return action != nullptr && (this->*action->run)(f, n);
}

void PrinterModel::enqueueMove(int job, CardPosition to, uint32_t bitA, uint32_t fault,
                               int offset) {
  // Copies of to, fault and offset go into the closure. Any move breaks contact, so actContact
  // must be repeated at the new place.
  enqueue(job, bitA, config_.timings.move, [this, to, fault, offset] {
    if (!cardAction(fault)) return false;
    position_ = to;
    positionOffset_ = offset;
    contacted_ = false;
    return true;
  });
}

void PrinterModel::enqueueFlip(int job, uint32_t bitFlip, uint32_t fault, int toTop) {
  enqueue(job, word_a::kToFlipper | bitFlip, config_.timings.rotate, [this, fault, toTop] {
    if (!cardAction(fault)) return false;
    // Every rotation turns the card over, whichever way the flipper ends.
    card_->backUp = !card_->backUp;
    // For example, flipperTop_ true with 0x1C (toTop -1) gives false; 0x1A always gives true.
    flipperTop_ = toTop < 0 ? !flipperTop_ : toTop == 1;
    position_ = CardPosition::kFlipper;
    contacted_ = false;
    return true;
  });
}

bool PrinterModel::actCardIn(const uint8_t*, size_t) {  // from the hopper
  enqueue(newJob(), word_a::kTakingIn, config_.timings.cardIn, [this] {
    // takeInjected() is checked first, so when it returns true the job fails before the cover,
    // lock, card or hopper are looked at.
    if (takeInjected()) return false;
    if (coverOpen_ || locked_ || card_ || hopper_.empty()) {
      faults_ |= word_b::kCardIn;
      return false;
    }
    card_ = std::move(hopper_.front());
    hopper_.pop_front();
    // Pre-increment numbers cards from 1 up.
    card_->number = ++cardCounter_;
    card_->where = "inside";
    position_ = CardPosition::kIn;
    ++cardsFed_;
    return true;
  });
  return true;
}

bool PrinterModel::actCardOut(const uint8_t* f, size_t) {  // to the stacker, or to the back
  const bool back = f[1] == 0x03;
  enqueue(newJob(), word_a::kEjecting, config_.timings.cardOut, [this, back] {
    if (!cardAction(back ? word_b::kEjectBack : word_b::kEject)) return false;
    card_->where = back ? "back" : "stacker";
    // The card moves into ejected_ and card_ is then emptied, which actCardIn needs before it
    // takes in another card.
    ejected_.push_back(std::move(*card_));
    card_.reset();
    position_ = CardPosition::kNone;
    contacted_ = false;
    return true;
  });
  return true;
}

bool PrinterModel::actMove(const uint8_t* f, size_t) {
  const Move* move = findRow(kMoves, f[1]);
  if (move == nullptr) return false;
  enqueueMove(newJob(), move->to, move->busyA, move->faultB,
              move->offset ? static_cast<int8_t>(f[2]) : 0);
  return true;
}

bool PrinterModel::actRotate(const uint8_t* f, size_t) {
  const Flip* flip = findRow(kFlips, f[1]);
  if (flip == nullptr) return false;
  // The activity bit names the side the flipper turns to, as it stands now.
  bool top = flip->toTop < 0 ? !flipperTop_ : flip->toTop == 1;
  enqueueFlip(newJob(), top ? word_a::kFlipTop : word_a::kFlipBottom, flip->faultB, flip->toTop);
  return true;
}

bool PrinterModel::actContact(const uint8_t*, size_t) {  // only at the contact station
  enqueue(newJob(), word_a::kContacting, config_.timings.contact, [this] {
    if (!cardAction(word_b::kContact)) return false;
    // Passing cardAction is not enough: the card must also be at the contact station, or kContact
    // is set.
    if (position_ != CardPosition::kContact) {
      faults_ |= word_b::kContact;
      return false;
    }
    contacted_ = true;
    return true;
  });
  return true;
}

bool PrinterModel::actDiscontact(const uint8_t*, size_t) {
  enqueue(newJob(), word_a::kDiscontacting, config_.timings.contact, [this] {
    if (takeInjected()) return false;
    contacted_ = false;
    return true;
  });
  return true;
}

bool PrinterModel::actCleaning(const uint8_t*, size_t) {
  // Cleaning needs the cover open and the hopper empty.
  if (!coverOpen_ || !hopper_.empty()) return false;
  // The cleaning job shows the kTestMode activity bit.
  enqueue(newJob(), word_a::kTestMode, config_.timings.clean, [this] {
    ++cleanings_;
    return true;
  });
  return true;
}

bool PrinterModel::actMagnetic(const uint8_t* f, size_t) {  // 0x30 read, 0x40 write
  // f[2] names the tracks; code 0x40 writes and 0x30 reads.
  enqueueMagnetic(f[2], f[1] == 0x40);
  return true;
}

bool PrinterModel::actSetTracks(const uint8_t* f, size_t n) {  // 0x42 encrypted
  // The track data is the rest of the frame after its first three bytes.
  setTracks(f[2], f + 3, n - 3, f[1] == 0x42);
  return true;
}

bool PrinterModel::actPrintHeld(const uint8_t*, size_t) {  // the page held in SBS mode
  if (!pagePending_ || !heldImage_) {
    faults_ |= word_b::kDataFault;
    // The frame is still accepted; only the data fault bit reports the missing page.
    return true;
  }
  // Cleared first, so a second 0x0B with no new page gets kDataFault.
  pagePending_ = false;
  enqueuePrintJob(heldImage_, true);
  return true;
}

bool PrinterModel::actSbs(const uint8_t* f, size_t) {  // 0x0C on, 0x0D off
  sbs_ = f[1] == 0x0C;
  // A null closure means the job only shows its busy bit for its duration.
  enqueue(newJob(), word_a::kSbsBusy, config_.timings.sbsCommand, nullptr);
  return true;
}

bool PrinterModel::actAutoRotator(const uint8_t*, size_t) {
  autoRotator_ = true;
  enqueue(newJob(), word_a::kSbsBusy, config_.timings.autoRotator, nullptr);
  return true;
}

bool PrinterModel::actTestMode(const uint8_t*, size_t) {
  // Each 0x1D frame toggles the mode, and no job is queued.
  testMode_ = !testMode_;
  return true;
}

bool PrinterModel::actLcdText(const uint8_t* f, size_t n) {  // mode, line, text
  // f[4] is the LCD line, 0 or 1; the text runs from byte 5 to the end of the frame.
  if (n < 5 || f[4] > 1) return false;
  std::string text(reinterpret_cast<const char*>(f + 5), n - 5);
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  lcd_[f[4]] = text;
  return true;
}

bool PrinterModel::actBeep(const uint8_t*, size_t) {
  ++beeps_;
  return true;
}

bool PrinterModel::actRunTest(const uint8_t* f, size_t) {
  lastRunTest_ = f[2];
  return true;
}

bool PrinterModel::actClearFaults(const uint8_t*, size_t) {
  // Clears every fault bit of word B at once.
  faults_ = 0;
  return true;
}

bool PrinterModel::actReboot(const uint8_t*, size_t) {
  // Forgets everything volatile and shows initialising.
  queue_.clear();
  headDown_ = false;
  sbs_ = false;
  testMode_ = false;
  contacted_ = false;
  faults_ = 0;
  trackBuffer_ = {};
  stream_.clear();
  heldImage_.reset();
  pagePending_ = false;
  replies_.clear();
  lcd_ = {};
  enqueue(newJob(), word_a::kInitialising, config_.timings.reboot, nullptr);
  return true;
}

}  // namespace tavik::sim
