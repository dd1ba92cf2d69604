/*
 * Turns the printer's two status words into queue reasons and text, and reports changes in reasons
 * to CUPS. conditionOf gets its verdict from client::judge, collects each state row's advice, and
 * adds jam and other fault texts. ReasonBoard keeps the printer's reasons and the backend's own
 * reasons as separate sets; each setter computes the new set and sends only the difference as
 * STATE lines before storing it.
 */
#include "tools/cups/PrinterReasons.h"

#include "tools/client/StatusText.h"

namespace tavik::cups {
namespace {

// The reasons this backend ever sets, so that a new job can clear what an
// earlier one left.
const std::set<std::string>& knownReasons() {
  // clearAll removes all of these at once, so a reason left by an earlier job clears even though
  // this board never set it.
  static const std::set<std::string> kKnown = {
      "media-empty", "media-needed", "door-open",   "cover-open",           "marker-supply-empty",
      "media-jam",   "other-error",  "offline-report", "connecting-to-device"};
  return kKnown;
}

// Texts are joined with "; ", and the first one gets no separator.
void addText(QueueState* c, const std::string& text) {
  c->text += (c->text.empty() ? "" : "; ") + text;
}

}  // namespace

QueueState conditionOf(uint32_t a, uint32_t b) {
  const client::Verdict v = client::judge(a, b);
  QueueState c;
  c.reasons = v.reasons;
  c.waitable = v.mayWait;
  for (const client::StateRow* row : v.rows)
    if (row->advice) addText(&c, row->advice);
  // Jam bits and ribbon-out bits are taken out of the generic fault text, so each fault is
  // described only once.
  const uint32_t jamBits = client::rowOf(client::Condition::kCardJam).b;
  if (v.has(client::Condition::kCardJam))
    addText(&c, "card jam: " + client::joinWords(client::describeStatusB(v.faults & jamBits)));
  // Ribbon empty and the jams have their own texts.
  const uint32_t other = v.faults & ~(jamBits | client::rowOf(client::Condition::kRibbonOut).b);
  if (other) addText(&c, "printer fault: " + client::joinWords(client::describeStatusB(other)));
  return c;
}

// Before {media-empty}, after {media-empty, media-jam}: only "STATE: +media-jam" is sent. Removals
// go before additions, and equal sets send nothing.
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
  // The difference is taken against the previous printer set only, so own_ is not compared here.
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
  // Sends "-" for every known reason, whatever this board holds.
  send(knownReasons(), {});
  printer_.clear();
  own_.clear();
}

}  // namespace tavik::cups
