// The printer's two status words as CUPS sees a printer: standard
// printer-state-reasons keywords and a line of text, and the board that
// tells CUPS only what changed ("STATE: +..." / "STATE: -..."). Internal to
// tools/cups (the backend and its tests).
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "tools/client/PrinterState.h"

namespace tavik::cups {

// The printer as the queue shows it.
struct QueueState {
  std::set<std::string> reasons;  // printer-state-reasons keywords
  std::string text;               // what an operator reads; "" when all is well
  bool waitable = false;          // an operator can clear it (cards, ribbon, cover)
};

// The reasons of status words A and B, as the state table
// (tools/client/PrinterState.h) gives them: hopper empty -> media-empty and
// media-needed, ribbon empty -> marker-supply-empty, cover open -> door-open
// and cover-open, card stuck -> media-jam, any other fault -> other-error
// with the faults in words.
QueueState conditionOf(uint32_t a, uint32_t b);

// Sends reason changes to CUPS as "STATE:" lines on `out`; the printer's
// reasons and the backend's own (connecting-to-device) are kept apart so
// that a status poll never clears the backend's.
class ReasonBoard {
 public:
  explicit ReasonBoard(std::FILE* out) : out_(out) {}

  // The printer's reasons now; sends "-" for the ones gone and "+" for the
  // new ones.
  void setPrinter(const std::set<std::string>& reasons);
  // One backend reason on or off.
  void setOwn(const std::string& reason, bool on);
  // Clears every known reason (at the start of a job).
  void clearAll();
  std::set<std::string> current() const;

 private:
  void send(const std::set<std::string>& before, const std::set<std::string>& after);

  std::FILE* out_;
  std::set<std::string> printer_;
  std::set<std::string> own_;
};

}  // namespace tavik::cups
