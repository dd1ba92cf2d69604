#include "tools/cups/PrinterReasons.h"

#include <vector>

#include "tools/client/StatusText.h"

namespace tavik::cups {
namespace {


// The reasons this backend ever sets, so that a new job can clear what an
// earlier one left.
const std::set<std::string>& knownReasons() {
  static const std::set<std::string> kKnown = {
      "media-empty", "media-needed", "door-open",   "cover-open",           "marker-supply-empty",
      "media-jam",   "other-error",  "offline-report", "connecting-to-device"};
  return kKnown;
}

void addText(PrinterCondition* c, const std::string& text) {
  c->text += (c->text.empty() ? "" : "; ") + text;
}

}  // namespace

PrinterCondition conditionOf(uint32_t a, uint32_t b) {
  PrinterCondition c;
  const bool hopperEmpty = (a & status_a::kCardInHopper) == 0;
  const bool cardInside = (a & status_a::kCardInside) != 0;
  if (hopperEmpty && !cardInside) {
    c.reasons.insert({"media-empty", "media-needed"});
    addText(&c, "card hopper empty: load cards");
    c.waitable = true;
  }
  if (a & status_a::kCoverOpen) {
    c.reasons.insert({"door-open", "cover-open"});
    addText(&c, "top cover open: close it");
    c.waitable = true;
  }
  if (b & status_b::kRibbonEmpty) {
    c.reasons.insert("marker-supply-empty");
    addText(&c, "ribbon empty: replace the ribbon");
    c.waitable = true;
  }
  uint32_t jam = b & status_b::kCardStuck;
  if ((b & status_b::kCardInFault) && !hopperEmpty) jam |= status_b::kCardInFault;
  if (jam) {
    c.reasons.insert("media-jam");
    addText(&c, "card jam: " + client::joinWords(client::describeStatusB(jam)));
  }
  // A card-in fault with an empty hopper is the hopper's; ribbon empty and
  // the jams have their own reasons.
  const uint32_t other =
      b & ~(status_b::kCardStuck | status_b::kCardInFault | status_b::kRibbonEmpty);
  if (other) {
    c.reasons.insert("other-error");
    addText(&c, "printer fault: " + client::joinWords(client::describeStatusB(other)));
  }
  return c;
}

void ReasonBoard::send(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::string gone, added;
  for (const auto& r : before)
    if (!after.count(r)) gone += (gone.empty() ? "" : ",") + r;
  for (const auto& r : after)
    if (!before.count(r)) added += (added.empty() ? "" : ",") + r;
  if (!gone.empty()) std::fprintf(out_, "STATE: -%s\n", gone.c_str());
  if (!added.empty()) std::fprintf(out_, "STATE: +%s\n", added.c_str());
  std::fflush(out_);
}

std::set<std::string> ReasonBoard::current() const {
  std::set<std::string> all = printer_;
  all.insert(own_.begin(), own_.end());
  return all;
}

void ReasonBoard::setPrinter(const std::set<std::string>& reasons) {
  send(printer_, reasons);
  printer_ = reasons;
}

void ReasonBoard::setOwn(const std::string& reason, bool on) {
  std::set<std::string> after = own_;
  if (on) after.insert(reason);
  else after.erase(reason);
  send(own_, after);
  own_ = after;
}

void ReasonBoard::clearAll() {
  send(knownReasons(), {});
  printer_.clear();
  own_.clear();
}

}  // namespace tavik::cups
