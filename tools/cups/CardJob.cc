#include "tools/cups/CardJob.h"

#include <chrono>
#include <thread>

#include "base/KnownPorts.h"
#include "base/ResultCodes.h"
#include "base/WireText.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "tools/client/Discovery.h"
#include "tools/client/KnownModules.h"
#include "tools/client/PrintableText.h"

namespace tavik::cups {
namespace {

using client::Reply;
using Clock = std::chrono::steady_clock;

// The module's print command waits up to 30 s for the printer to take the
// data and up to 60 s for the end of printing; give it room beyond both.
constexpr int kPrintReplyMs = 150000;
// A card that is still moving after this long is left to the printer.
constexpr int kSettleMs = 60000;
// The printer's identification request (answered without the handle).
const std::vector<uint8_t> kIdentify = {0x50, 0x06, 0x00};
// An empty ribbon is a latched fault: the printer cannot tell when it was
// replaced, so the card is simply tried again this often.
constexpr int kRibbonRetryMs = 5000;

int elapsedMs(Clock::time_point since) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

CardJob::CardJob(const DeviceUri& uri, JobSettings settings, std::FILE* messages,
                 const std::atomic<bool>* cancelled)
    : uri_(uri), settings_(std::move(settings)), out_(messages), cancelled_(cancelled),
      board_(messages) {}

void CardJob::info(const std::string& text) {
  if (text == lastInfo_) return;
  lastInfo_ = text;
  // One line whatever the module said: cupsd takes every line of ours as
  // a message of its own ("ATTR:", "STATE:", ...).
  std::fprintf(out_, "INFO: %s\n", client::printableText(text).c_str());
  std::fflush(out_);
}

void CardJob::sleepPoll() {
  std::this_thread::sleep_for(std::chrono::milliseconds(settings_.pollMs));
}

int CardJob::noAnswer(const std::string& what) {
  std::fprintf(out_, "ERROR: The card printer module at %s does not answer (%s); CUPS will try "
                     "the job again\n", uri_.host.c_str(), client::printableText(what).c_str());
  std::fflush(out_);
  return kBackendRetry;
}

int CardJob::connectOnce(int* code) {
  *code = kBackendOk;
  if (!tls_) return conn_.connect(uri_.host, port_, false, 5000);
  if (uri_.tls == TlsMode::kAnonymous) return conn_.connect(uri_.host, port_, true, 5000);
  client::TlsCheck check;
  check.mode = uri_.pin.empty() ? client::TlsCheck::Mode::kKnownModules
                                : client::TlsCheck::Mode::kPin;
  check.pin = uri_.pin;
  check.storePath = settings_.knownModules;
  const int r = conn_.connect(uri_.host, port_, check, 5000);
  const client::ModuleKeySeen& key = conn_.keySeen();
  const char* host = uri_.host.c_str();
  const std::string subject = client::printableText(key.subject);
  if (r == 0) {
    if (key.verdict == client::KeyVerdict::kFirstUse && !key.fingerprint.empty())
      std::fprintf(out_, "NOTICE: First contact with the module at %s: its key %s (%s) is now "
                         "stored in %s\n", host, key.fingerprint.c_str(), subject.c_str(),
                   key.storePath.c_str());
    if (!key.storeError.empty())
      std::fprintf(out_, "WARNING: The key of the module at %s was not stored: %s\n", host,
                   key.storeError.c_str());
    std::fflush(out_);
    return 0;
  }
  // Nothing was sent to a module that is not the one to trust; the
  // operator decides, so the queue stops with the job kept.
  if (key.refused && key.verdict == client::KeyVerdict::kChanged) {
    std::fprintf(out_, "ERROR: The key of the module at %s has changed: %s stored in %s, %s "
                       "shown (%s). Someone may be in the middle of the connection, or the module "
                       "was reset or replaced; nothing was sent to it. If you know why, put the "
                       "new key in the device URI (pin=%s) or remove the module's line from %s\n",
                 host, key.stored.c_str(), key.storePath.c_str(), key.fingerprint.c_str(),
                 subject.c_str(), key.fingerprint.c_str(), key.storePath.c_str());
    *code = kBackendStop;
  } else if (key.refused) {
    std::fprintf(out_, "ERROR: The module at %s shows the key %s, not the one in the device URI "
                       "(pin=%s); nothing was sent to it\n",
                 host, key.fingerprint.c_str(), uri_.pin.c_str());
    *code = kBackendStop;
  } else if (key.noCertificateSuite) {
    std::fprintf(out_, "ERROR: The module at %s offers only anonymous TLS, which cannot tell it "
                       "from another machine: tls=anonymous in the device URI prints to it anyway "
                       "(%s)\n", host, conn_.error().c_str());
    *code = kBackendStop;
  }
  std::fflush(out_);
  return -1;
}

int CardJob::connect() {
  const Clock::time_point start = Clock::now();
  board_.setOwn("connecting-to-device", true);
  // A module whose key is known is reached over TLS whatever discovery
  // answers: an answer anyone can send must not turn TLS off.
  bool keyKnown = false;
  if (uri_.tls == TlsMode::kAuto) {
    std::string stored, ignored;
    keyKnown = client::KnownModules(settings_.knownModules).find(uri_.host, &stored, &ignored) == 0 &&
               !stored.empty();
  }
  for (int attempt = 0;; ++attempt) {
    port_ = uint16_t(uri_.port != 0 ? uri_.port : ports::kDefaultSdk);
    tls_ = uri_.tls == TlsMode::kOn || uri_.tls == TlsMode::kAnonymous;
    if (uri_.port == 0 || uri_.tls == TlsMode::kAuto) {
      // The module tells which port its command service has and whether it
      // speaks TLS there.
      int port = 0;
      bool tls = false;
      if (client::askCommandService(uri_.host, "cups", &port, &tls)) {
        if (uri_.port == 0) port_ = uint16_t(port);
        if (uri_.tls == TlsMode::kAuto) tls_ = tls;
      }
    }
    if (!uri_.pin.empty() || keyKnown) tls_ = true;
    conn_.setReceiveTimeout(uri_.timeoutSeconds * 1000);
    int code = kBackendOk;
    if (connectOnce(&code) == 0) break;
    if (code != kBackendOk) return code;
    if (cancelled()) return kBackendOk;
    if (elapsedMs(start) >= uri_.timeoutSeconds * 1000)
      return noAnswer(std::string(tls_ ? "TLS" : "TCP") + " port " + std::to_string(port_) +
                      ": " + conn_.error());
    info("Waiting for the card printer module at " + uri_.host + " (" + conn_.error() + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 3 ? 500 : 2000));
  }
  board_.setOwn("connecting-to-device", false);
  info("Connected to the card printer module at " + uri_.host);
  return kBackendOk;
}

int CardJob::openPrinter() {
  Reply id;
  const Clock::time_point start = Clock::now();
  // The printer's own name opens it; the module answers without a printer
  // attached only with an error.
  for (;;) {
    if (conn_.request(tvcid::kRawGetData, {kIdentify}, &id) < 0) return noAnswer(conn_.error());
    if (id.ok() && id.args.size() > 1 && !id.args[1].empty()) break;
    board_.setOwn("offline-report", true);
    if (cancelled()) return kBackendOk;
    if (elapsedMs(start) >= uri_.timeoutSeconds * 1000)
      return noAnswer("no printer attached to the module");
    info("The module at " + uri_.host + " has no printer attached; waiting");
    sleepPoll();
  }
  board_.setOwn("offline-report", false);
  std::string name(id.args[1].begin(), id.args[1].end());
  name = name.c_str();  // up to the first zero byte
  // As messages name it: without the control characters a module (or
  // whatever answers in its place) could put lines of its own into them.
  const std::string shown = client::printableText(name);

  // Without an account first unless CUPS gave one; a module that asks for
  // one refuses a single argument, a module that does not refuses three.
  bool withAccount = !settings_.user.empty();
  bool triedOther = false;
  bool toldBusy = false;
  for (;;) {
    std::vector<std::vector<uint8_t>> args = {encodeWireText(name)};
    if (withAccount) {
      args.push_back(encodeWireText(settings_.user));
      args.push_back(encodeWireText(settings_.password));
    }
    Reply r;
    if (conn_.request(tvcid::kOpenDevice, args, &r) < 0) return noAnswer(conn_.error());
    if (r.ok() && r.u32(1, &handle_)) break;
    const uint16_t flags = r.errorFlags();
    if (flags == tvnp::kFlagBusy) {
      if (!toldBusy) {
        // The owner slot is the module's: another PC tool, the OCP shell or
        // the USB port has the printer.
        std::fprintf(out_, "INFO: printer busy, used by another client\n");
        std::fflush(out_);
        board_.setOwn("connecting-to-device", true);
        toldBusy = true;
      }
      if (cancelled()) return kBackendOk;
      sleepPoll();
      continue;
    }
    if (flags == tvnp::kFlagArgument && !triedOther) {
      triedOther = true;
      if (!withAccount) {
        std::fprintf(out_, "ERROR: The module at %s asks for an account to print\n",
                     uri_.host.c_str());
        std::fprintf(out_, "ATTR: auth-info-required=username,password\n");
        std::fflush(out_);
        return kBackendAuthRequired;
      }
      withAccount = false;
      continue;
    }
    if (flags == tvnp::kFlagAuth || (flags == tvnp::kFlagArgument && withAccount)) {
      // Never the password itself: only that the account was refused.
      std::fprintf(out_, "ERROR: The module at %s refused the account \"%s\"\n",
                   uri_.host.c_str(), settings_.user.c_str());
      std::fprintf(out_, "ATTR: auth-info-required=username,password\n");
      std::fflush(out_);
      return kBackendAuthRequired;
    }
    std::fprintf(out_, "ERROR: The module refused to open printer \"%s\" (flags 0x%04X, result "
                       "0x%08X)\n", shown.c_str(), r.header.flags, r.result());
    std::fflush(out_);
    return kBackendFailed;
  }
  board_.setOwn("connecting-to-device", false);
  info("Printer \"" + shown + "\" opened");
  return kBackendOk;
}

int CardJob::command(uint16_t id, std::vector<std::vector<uint8_t>> args, Reply* reply) {
  args.insert(args.begin(), tvnp::encodeU32(handle_));
  return conn_.request(id, args, reply);
}

bool CardJob::poll(Status* s) {
  Reply r;
  if (conn_.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r) < 0) return false;
  if (!r.statusWords(&s->a, &s->b)) return false;
  s->condition = conditionOf(s->a, s->b);
  board_.setPrinter(s->condition.reasons);
  if (!s->condition.text.empty()) info(s->condition.text);
  return true;
}

int CardJob::waitReady() {
  const Clock::time_point start = Clock::now();
  Clock::time_point lastAnswer = start;
  for (;;) {
    Status s;
    if (!poll(&s)) {
      if (!conn_.isOpen() || elapsedMs(lastAnswer) >= uri_.timeoutSeconds * 1000)
        return noAnswer("no status from the printer");
      sleepPoll();
      continue;
    }
    lastAnswer = Clock::now();
    const bool cardAvailable = (s.a & status_a::kCardInHopper) || (s.a & status_a::kCardInside);
    const bool moving = (s.a & status_a::kActivity) && elapsedMs(start) < kSettleMs;
    if (cardAvailable && !(s.a & status_a::kCoverOpen) && !moving) return kBackendOk;
    if (cancelled()) return kBackendOk;
    sleepPoll();
  }
}

int CardJob::waitCardOut(Status* last, int number) {
  const Clock::time_point start = Clock::now();
  bool out = false;
  while (elapsedMs(start) < kSettleMs) {
    if (!poll(last)) return noAnswer("no status from the printer");
    const bool resting = !(last->a & status_a::kActivity);
    out = !settings_.eject || !(last->a & status_a::kCardInside);
    if (resting && out) return kBackendOk;
    sleepPoll();
  }
  if (out) return kBackendOk;  // out, with the mechanism still moving
  std::fprintf(out_, "ERROR: Card %d did not come out of the printer\n", number);
  std::fflush(out_);
  return kBackendFailed;
}

int CardJob::checkFinished(const Status& last, const char* step) {
  // Every fault was cleared before the card started; the lock is a state.
  if ((last.b & ~status_b::kLocked) == 0) return kBackendOk;
  if (int rc = afterPrinterFault(rc::kErrPrinting, step)) return rc;
  return -1;  // cleared by the operator: print the card again
}

int CardJob::afterFault(const Reply& reply, const char* step) {
  if (reply.errorFlags() != tvnp::kFlagExecution) {
    std::fprintf(out_, "ERROR: The module refused %s (flags 0x%04X, result 0x%08X)\n", step,
                 reply.header.flags, reply.result());
    std::fflush(out_);
    return kBackendFailed;
  }
  return afterPrinterFault(reply.result(), step);
}

int CardJob::afterPrinterFault(uint32_t code, const char* step) {
  Status s;
  if (!poll(&s)) return noAnswer("no status from the printer");
  if (code == rc::kErrNoPrintData || (s.b & status_b::kDataFault)) {
    std::fprintf(out_, "ERROR: The printer refused the print data of %s\n", step);
    std::fflush(out_);
    return kBackendFailed;
  }
  const QueueState& c = s.condition;
  // A card-in fault with an empty hopper, an open cover, an empty ribbon:
  // the operator clears these, and the card is tried again.
  const bool operatorCan = c.waitable && !c.reasons.count("media-jam");
  if (!operatorCan) {
    std::fprintf(out_, "ERROR: The printer failed %s: %s (result 0x%08X)\n", step,
                 c.text.empty() ? "no fault shown" : c.text.c_str(), code);
    std::fflush(out_);
    return kBackendFailed;
  }
  Reply cleared;
  if (command(tvcid::kClearStatus, {}, &cleared) < 0) return noAnswer(conn_.error());
  if (s.b & status_b::kRibbonEmpty) {
    // The ribbon's fault shows until cleared and comes back at the next
    // try while the ribbon is still empty: keep the reason up meanwhile.
    for (int waited = 0; waited < kRibbonRetryMs && !cancelled(); waited += settings_.pollMs)
      sleepPoll();
  }
  return 0;
}

int CardJob::sendImage(const std::vector<uint8_t>& image, int number, Reply* reply) {
  tvnp::Header h;
  h.sequence = ++sequence_;
  h.command = tvcid::kPrint;
  h.flags = tvnp::kFlagRequest;
  const std::vector<uint8_t> packet = tvnp::buildPacket(h, {tvnp::encodeU32(handle_), image});
  if (packet.empty()) {
    std::fprintf(out_, "ERROR: Card %d: the print image is larger than the module takes\n",
                 number);
    return kBackendFailed;
  }
  int lastQuarter = -1;
  auto progress = [&](size_t sent, size_t total) {
    const int quarter = int(sent * 4 / total);
    if (quarter == lastQuarter) return;
    lastQuarter = quarter;
    info("Card " + std::to_string(number) + ": sending the print image, " +
         std::to_string(sent * 100 / total) + "%");
  };
  conn_.setReceiveTimeout(kPrintReplyMs);
  int r = conn_.sendAll(packet.data(), packet.size(), progress);
  if (r == 0) r = conn_.readReply(reply);
  conn_.setReceiveTimeout(uri_.timeoutSeconds * 1000);
  if (r < 0) return noAnswer(conn_.error());
  if (reply->header.sequence != h.sequence) return noAnswer("a reply out of order");
  return kBackendOk;
}

// A one-sided card that leaves the printer: the printer feeds, prints and
// ejects it by itself.
int CardJob::printOneSide(const Card& card, int number) {
  for (;;) {
    if (int rc = waitReady()) return rc;
    if (cancelled()) return kBackendOk;
    info("Card " + std::to_string(number) + ": printing the " +
         (isBackImage(card.sides[0]) ? "back" : "front"));
    Reply r;
    // Faults latched from before are not this card's.
    if (command(tvcid::kClearStatus, {}, &r) < 0) return noAnswer(conn_.error());
    const std::string name = "card " + std::to_string(number);
    if (int rc = sendImage(card.sides[0], number, &r)) return rc;
    if (r.ok()) {
      Status last;
      if (int rc = waitCardOut(&last, number)) return rc;
      const int finished = checkFinished(last, name.c_str());
      if (finished >= 0) return finished;
      continue;
    }
    if (int rc = afterFault(r, name.c_str())) return rc;
  }
}

// Both sides of one card, or a card that stays in the printer: step by
// step, so that the printer keeps the card between the sides.
int CardJob::printInSteps(const Card& card, int number) {
  Reply r;
  if (command(tvcid::kSbsStart, {}, &r) < 0) return noAnswer(conn_.error());
  struct StepMode {
    CardJob* job;
    ~StepMode() {
      Reply end;
      if (job->conn_.isOpen()) job->command(tvcid::kSbsEnd, {}, &end);
    }
  } stepMode{this};
  const std::string name = "card " + std::to_string(number);
  for (;;) {  // a card from the hopper, unless one waits inside
    if (int rc = waitReady()) return rc;
    if (cancelled()) return kBackendOk;
    if (command(tvcid::kCardIn, {}, &r) < 0) return noAnswer(conn_.error());
    if (r.ok() || r.result() == rc::kErrCardInside) break;
    if (int rc = afterFault(r, (name + " (taking it in)").c_str())) return rc;
  }
  for (size_t side = 0; side < card.sides.size(); ++side) {
    const char* sideName = isBackImage(card.sides[side]) ? "back" : "front";
    if (side > 0) {
      if (command(tvcid::kRotate, {}, &r) < 0) return noAnswer(conn_.error());
      if (!r.ok()) {
        if (int rc = afterFault(r, (name + " (turning it over)").c_str())) return rc;
        --side;  // turn it again
        continue;
      }
    }
    for (;;) {
      info("Card " + std::to_string(number) + ": printing the " + sideName);
      if (int rc = sendImage(card.sides[side], number, &r)) return rc;
      if (r.ok() && command(tvcid::kDoPrint, {}, &r) < 0) return noAnswer(conn_.error());
      if (r.ok()) break;
      if (int rc = afterFault(r, (name + " (" + sideName + ")").c_str())) return rc;
      if (int rc = waitReady()) return rc;
    }
  }
  if (settings_.eject) {
    for (;;) {
      if (command(tvcid::kCardOut, {}, &r) < 0) return noAnswer(conn_.error());
      if (r.ok()) break;
      if (int rc = afterFault(r, (name + " (ejecting it)").c_str())) return rc;
    }
  }
  Status last;
  if (int rc = waitCardOut(&last, number)) return rc;
  // Both sides printed and the card out: a fault now is the ejection's and
  // the card is printed; anything else failed above with its step.
  return kBackendOk;
}

int CardJob::printCard(const Card& card, int number) {
  if (card.twoSided() || !settings_.eject) return printInSteps(card, number);
  return printOneSide(card, number);
}

int CardJob::clearLeftovers() {
  // Looked at before the faults are cleared: clearing readies the printer
  // and may move a card left inside out without a word.
  Status s;
  if (!poll(&s)) return noAnswer("no status from the printer");
  const bool inside = (s.a & status_a::kCardInside) != 0;
  if (inside) {
    // A card an earlier job kept inside (EjectCard=False) or left between
    // its sides: printing this job on it would spoil both.
    std::fprintf(out_, "WARNING: A card was left inside the printer by an earlier job; it is "
                       "ejected before this job's first card\n");
    std::fflush(out_);
  }
  // Faults an earlier client left latched in the printer are not this job's.
  Reply r;
  if (command(tvcid::kClearStatus, {}, &r) < 0) return noAnswer(conn_.error());
  if (!poll(&s)) return noAnswer("no status from the printer");
  const bool stillInside = (s.a & status_a::kCardInside) != 0;
  if ((s.a & status_a::kSbsMode) == 0 && !stillInside) return kBackendOk;
  if ((s.a & status_a::kSbsMode) == 0 && command(tvcid::kSbsStart, {}, &r) < 0)
    return noAnswer(conn_.error());
  if (stillInside && command(tvcid::kCardOut, {}, &r) < 0) return noAnswer(conn_.error());
  if (command(tvcid::kSbsEnd, {}, &r) < 0) return noAnswer(conn_.error());
  if (!stillInside) return kBackendOk;
  const Clock::time_point start = Clock::now();
  while (elapsedMs(start) < kSettleMs) {
    if (!poll(&s)) return noAnswer("no status from the printer");
    if (!(s.a & status_a::kActivity) && !(s.a & status_a::kCardInside)) return kBackendOk;
    if (cancelled()) return kBackendOk;
    sleepPoll();
  }
  std::fprintf(out_, "ERROR: A card left inside the printer by an earlier job does not come "
                     "out; take it out and clear the printer\n");
  std::fflush(out_);
  return kBackendFailed;
}

namespace {

// The ribbons by the low five bits of the printer's ribbon-type value, as
// the Ribbon choice names them, with the colours of their panels.
struct RibbonKind {
  int code;
  const char* name;
  const char* colours;
};
constexpr RibbonKind kRibbons[] = {
    {0, "YMCKO", "#00FFFF#FF00FF#FFFF00#000000"},
    {1, "YMCKOK", "#00FFFF#FF00FF#FFFF00#000000"},
    {3, "KO", "#000000"},
    {4, "K", "#000000"},
};

const RibbonKind* ribbonKind(int code) {
  for (const RibbonKind& r : kRibbons)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

int CardJob::checkRibbon() {
  Reply type, remain;
  if (command(tvcid::kGetRibbonType, {}, &type) < 0 ||
      command(tvcid::kGetRibbonRemain, {}, &remain) < 0)
    return noAnswer(conn_.error());
  uint32_t typeValue = 0, left = 0;
  if (!type.ok() || !remain.ok() || !type.u32(1, &typeValue) || !remain.u32(1, &left))
    return kBackendOk;
  const RibbonKind* loaded = ribbonKind(int(typeValue & 0x1F));
  // The level is a share of the roll, which the printer does not tell:
  // -3 says "some left", 0 empty; the count itself goes into the message.
  std::fprintf(out_, "ATTR: marker-colors=%s marker-levels=%d marker-names=%s-ribbon "
                     "marker-types=ink-ribbon\n",
               loaded != nullptr ? loaded->colours : "none", left > 0 ? -3 : 0,
               loaded != nullptr ? loaded->name : "card");
  std::fprintf(out_, "ATTR: marker-message='%u prints left on the %s ribbon'\n", unsigned(left),
               loaded != nullptr ? loaded->name : "loaded");
  std::fflush(out_);
  const RibbonKind* wanted = ribbonKind(settings_.ribbon);
  if (wanted == nullptr || loaded == nullptr || wanted == loaded) return kBackendOk;
  std::fprintf(out_, "ERROR: The printer holds a %s ribbon and the job is made for a %s ribbon: "
                     "load a %s ribbon and release the job, or set the queue's Ribbon option to "
                     "%s and print it again\n",
               loaded->name, wanted->name, wanted->name, loaded->name);
  std::fflush(out_);
  return kBackendHold;
}

int CardJob::clean() {
  // The printer cleans with a cleaning card fed by hand: the cover open and
  // the hopper empty.
  Status s;
  for (;;) {
    if (!poll(&s)) return noAnswer("no status from the printer");
    if ((s.a & status_a::kCoverOpen) && !(s.a & status_a::kCardInHopper) &&
        !(s.a & status_a::kActivity))
      break;
    if (cancelled()) return kBackendOk;
    info("Cleaning: open the cover, take the cards out of the hopper and put the cleaning card "
         "in");
    sleepPoll();
  }
  Reply r;
  if (command(tvcid::kDoCleaning, {}, &r) < 0) return noAnswer(conn_.error());
  if (!r.ok()) return afterFault(r, "the cleaning");
  const Clock::time_point start = Clock::now();
  do {
    sleepPoll();
    if (!poll(&s)) return noAnswer("no status from the printer");
  } while ((s.a & status_a::kActivity) && elapsedMs(start) < kSettleMs);
  info("The printer is cleaned");
  return kBackendOk;
}

int CardJob::runCommands(const std::vector<std::string>& commands) {
  board_.clearAll();
  if (int rc = connect()) return rc;
  if (cancelled()) return kBackendOk;
  if (int rc = openPrinter()) return rc;
  int status = kBackendOk;
  for (const std::string& c : commands) {
    if (status != kBackendOk || cancelled()) break;
    if (c == "Clean") {
      status = clean();
    } else if (c == "ReportLevels") {
      settings_.ribbon = -1;  // only the marker: nothing to hold
      status = checkRibbon();
    } else {
      std::fprintf(out_, "WARNING: The card printer does not know the command \"%s\"\n",
                   client::printableText(c).c_str());
    }
  }
  Reply r;
  if (conn_.isOpen()) {
    command(tvcid::kCloseDevice, {}, &r);
    conn_.close();
  }
  std::fflush(out_);
  return status;
}

void CardJob::tellPrinted(PrnReader& reader, const JobProgress& progress, int status) {
  if (status == kBackendOk || status == kBackendAuthRequired || progress.cardsConfirmed() == 0)
    return;
  // The rest of the job is read (not printed) to count its cards; a
  // broken rest counts what was whole.
  int total = progress.cardsRead();
  Card card;
  while (reader.next(&card) > 0) ++total;
  std::fprintf(out_, "ERROR: %d of %d cards printed\n", progress.cardsConfirmed(), total);
  std::fflush(out_);
}

int CardJob::run(PrnReader& reader, JobProgress* progress) {
  board_.clearAll();
  if (int rc = connect()) return rc;
  if (cancelled()) return kBackendOk;
  if (int rc = openPrinter()) return rc;
  if (cancelled()) return kBackendOk;
  Reply r;
  int status = clearLeftovers();
  if (status == kBackendOk) status = checkRibbon();
  for (; status == kBackendOk;) {
    Card card;
    const int got = reader.next(&card);
    if (got < 0) {
      // Data that is not print images never prints, however often CUPS
      // tries: the job is cancelled. Data that breaks off after whole
      // cards (a filter that died) may come whole next time.
      std::fprintf(out_, "ERROR: %s%s\n", reader.error().c_str(),
                   progress->cardsRead() == 0 ? "; the job cannot be printed" : "");
      status = progress->cardsRead() == 0 ? kBackendCancel : kBackendFailed;
      break;
    }
    if (got == 0 || cancelled()) break;
    const int number = progress->cardsRead() + 1;
    if (progress->next(card)) {
      info("Card " + std::to_string(number) + " was printed by an earlier run of this job");
      continue;
    }
    if ((status = printCard(card, number)) != kBackendOk) break;
    if (cancelled()) break;
    // Only a card the printer let out counts, and it is on record before
    // CUPS hears of it: a retried job never prints it again.
    if (progress->confirm() != 0) {
      std::fprintf(out_, "WARNING: The job's progress is not kept: %s\n",
                   progress->note().c_str());
    }
    std::fprintf(out_, "PAGE: %d 1\n", number);
    info("Card " + std::to_string(number) + " printed");
  }
  if (conn_.isOpen()) {
    // A module set to eject on close would take out the card that the job
    // keeps in the printer; the end of the connection gives the printer
    // back without it.
    if (settings_.eject) command(tvcid::kCloseDevice, {}, &r);
    conn_.close();
  }
  if (status == kBackendOk && progress->cardsRead() == 0 && !cancelled())
    std::fprintf(out_, "INFO: The job held no card to print\n");
  tellPrinted(reader, *progress, status);
  std::fflush(out_);
  return status;
}

}  // namespace tavik::cups
