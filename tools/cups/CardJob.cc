#include "tools/cups/CardJob.h"

#include <chrono>
#include <thread>

#include "protocol/PrinterStatus.h"
#include "protocol/TvnpCommands.h"
#include "tools/client/PrintableText.h"
#include "tools/cups/JobOptions.h"

namespace tavik::cups {
namespace {

using client::CardOutcome;
using client::CardResult;
using client::NotStartedReason;
using client::Progress;
using client::Reply;
using Clock = std::chrono::steady_clock;

// A cleaning that still runs after this long is left to the printer.
constexpr int kCleaningMs = 60000;

client::ModuleTarget targetOf(const DeviceUri& uri, const JobSettings& settings) {
  client::ModuleTarget t;
  t.host = uri.host;
  t.port = uri.port;
  switch (uri.tls) {
    case TlsMode::kAuto: t.tlsChoice = client::TlsChoice::kAsk; break;
    case TlsMode::kOn: t.tlsChoice = client::TlsChoice::kTold, t.tls = true; break;
    case TlsMode::kOff: t.tlsChoice = client::TlsChoice::kPlain; break;
    case TlsMode::kAnonymous: t.tlsChoice = client::TlsChoice::kAnonymous; break;
  }
  t.pin = uri.pin;
  t.knownModules = settings.knownModules;
  t.user = settings.user;
  t.password = settings.password;
  t.timeoutMs = uri.timeoutSeconds * 1000;
  t.requester = "cups";
  return t;
}

// As cupsd expects of a backend: a printer held by another client, or one
// that waits for a person (cards, ribbon, cover), is waited for as long as
// it takes, with the reason shown; a module that does not answer is tried
// for the device URI's timeout and the job then handed back to CUPS.
client::BusyPolicy jobPolicy(const DeviceUri& uri, const JobSettings& settings,
                             bool waitForPerson) {
  client::BusyPolicy busy;
  busy.wait = true;
  busy.limitMs = 0;
  busy.pollMs = settings.pollMs;
  busy.reachLimitMs = uri.timeoutSeconds * 1000;
  busy.waitForPerson = waitForPerson;
  return busy;
}

}  // namespace

CardJob::CardJob(const DeviceUri& uri, JobSettings settings, std::FILE* messages,
                 const std::atomic<bool>* cancelled)
    : uri_(uri), settings_(std::move(settings)), out_(messages), cancelled_(cancelled),
      board_(messages), session_(targetOf(uri_, settings_)) {
  session_.setProgress([this](const Progress& p) { onProgress(p); });
  session_.setStatusWatch([this](uint32_t a, uint32_t b) { onStatus(a, b); });
  session_.setCancel([this] { return this->cancelled(); });
}

void CardJob::info(const std::string& text) {
  if (text == lastInfo_) return;
  lastInfo_ = text;
  // One line whatever the module said: cupsd takes every line of ours as
  // a message of its own ("ATTR:", "STATE:", ...).
  std::fprintf(out_, "INFO: %s\n", client::printableText(text).c_str());
  std::fflush(out_);
}

int CardJob::noAnswer(const std::string& what) {
  std::fprintf(out_, "ERROR: The card printer module at %s does not answer (%s); CUPS will try "
                     "the job again\n", uri_.host.c_str(), client::printableText(what).c_str());
  std::fflush(out_);
  return kBackendRetry;
}

void CardJob::onStatus(uint32_t a, uint32_t b) {
  const QueueState c = conditionOf(a, b);
  board_.setPrinter(c.reasons);
  if (!c.text.empty()) info(c.text);
}

void CardJob::onProgress(const Progress& p) {
  const std::string host = uri_.host;
  const std::string card = "Card " + std::to_string(card_) + ": ";
  switch (p.stage) {
    case Progress::Stage::kConnecting:
      board_.setOwn("connecting-to-device", true);
      info("Waiting for the card printer module at " + host + " (" + p.words + ")");
      break;
    case Progress::Stage::kKeyStored: {
      const client::ModuleKeySeen& key = session_.keySeen();
      std::fprintf(out_, "NOTICE: First contact with the module at %s: its key %s (%s) is now "
                         "stored in %s\n", host.c_str(), key.fingerprint.c_str(),
                   client::printableText(key.subject).c_str(), key.storePath.c_str());
      if (!key.storeError.empty())
        std::fprintf(out_, "WARNING: The key of the module at %s was not stored: %s\n",
                     host.c_str(), key.storeError.c_str());
      std::fflush(out_);
      break;
    }
    case Progress::Stage::kNoPrinter:
      board_.setOwn("offline-report", true);
      info("The module at " + host + " has no printer attached; waiting");
      break;
    case Progress::Stage::kBusy:
      if (!toldBusy_) {
        // The owner slot is the module's: another PC tool, the OCP shell or
        // the USB port has the printer.
        std::fprintf(out_, "INFO: printer busy, used by another client\n");
        std::fflush(out_);
        board_.setOwn("connecting-to-device", true);
        toldBusy_ = true;
      }
      break;
    case Progress::Stage::kOpened:
      board_.setOwn("connecting-to-device", false);
      board_.setOwn("offline-report", false);
      info("Connected to the card printer module at " + host + ": printer \"" + p.words +
           "\" opened");
      break;
    case Progress::Stage::kTidying:
      if (p.words.find("card left") != std::string::npos) {
        // A card an earlier job kept inside (EjectCard=False) or left
        // between its sides: printing on it would spoil both.
        if (card_ <= 1)
          std::fprintf(out_, "WARNING: A card was left inside the printer by an earlier job; "
                             "it is ejected before this job's first card\n");
        else
          std::fprintf(out_, "WARNING: Card %d was kept inside the printer; it is ejected "
                             "before card %d\n", card_ - 1, card_);
        std::fflush(out_);
      } else {
        info(p.words);
      }
      break;
    case Progress::Stage::kStep:
      lastQuarter_ = -1;
      info(card + p.words);
      break;
    case Progress::Stage::kSending:
      if (p.percent / 25 != lastQuarter_) {
        lastQuarter_ = p.percent / 25;
        info(card + "sending the print image, " + std::to_string(p.percent) + "%");
      }
      break;
    case Progress::Stage::kFollowing:
      info(card + p.words);
      break;
    case Progress::Stage::kWaitingForPerson:
      info((card_ > 0 ? "Card " + std::to_string(card_) + " waits: " : std::string("Waiting: ")) +
           p.words);
      break;
  }
}

int CardJob::notStarted(const CardResult& r, int number) {
  const char* host = uri_.host.c_str();
  const std::string words = client::printableText(r.words);
  switch (r.reason) {
    case NotStartedReason::kCancelled:
      return kBackendOk;
    case NotStartedReason::kNoAnswer:
    case NotStartedReason::kNoPrinter:
    case NotStartedReason::kBusy:
      return noAnswer(r.words);
    case NotStartedReason::kKeyRefused:
    case NotStartedReason::kNoTlsOffered: {
      // Nothing was sent to a module that is not the one to trust; the
      // operator decides, so the queue stops with the job kept.
      const client::ModuleKeySeen& key = session_.keySeen();
      if (key.refused && key.verdict == client::KeyVerdict::kChanged) {
        std::fprintf(out_, "ERROR: The key of the module at %s has changed: %s stored in %s, %s "
                           "shown (%s). Someone may be in the middle of the connection, or the "
                           "module was reset or replaced; nothing was sent to it. If you know "
                           "why, put the new key in the device URI (pin=%s) or remove the "
                           "module's line from %s\n",
                     host, key.stored.c_str(), key.storePath.c_str(), key.fingerprint.c_str(),
                     client::printableText(key.subject).c_str(), key.fingerprint.c_str(),
                     key.storePath.c_str());
      } else if (key.refused) {
        std::fprintf(out_, "ERROR: The module at %s shows the key %s, not the one in the device "
                           "URI (pin=%s); nothing was sent to it\n",
                     host, key.fingerprint.c_str(), uri_.pin.c_str());
      } else {
        std::fprintf(out_, "ERROR: The module at %s offers only anonymous TLS, which cannot tell "
                           "it from another machine: tls=anonymous in the device URI prints to "
                           "it anyway (%s)\n", host, words.c_str());
      }
      std::fflush(out_);
      return kBackendStop;
    }
    case NotStartedReason::kAccountNeeded:
    case NotStartedReason::kAccountRefused:
      // Never the password itself: only that the account was refused.
      if (r.reason == NotStartedReason::kAccountNeeded)
        std::fprintf(out_, "ERROR: The module at %s asks for an account to print\n", host);
      else
        std::fprintf(out_, "ERROR: The module at %s refused the account \"%s\"\n", host,
                     client::printableText(settings_.user).c_str());
      std::fprintf(out_, "ATTR: auth-info-required=username,password\n");
      std::fflush(out_);
      return kBackendAuthRequired;
    case NotStartedReason::kBadCard:
      std::fprintf(out_, "ERROR: Card %d: the printer refused the print data (%s)\n", number,
                   words.c_str());
      std::fflush(out_);
      return kBackendFailed;
    case NotStartedReason::kRefused:
      if (!session_.isOpen() && !session_.facts().id.empty())
        std::fprintf(out_, "ERROR: The module refused to open printer \"%s\" (%s)\n",
                     client::printableText(session_.facts().id).c_str(), words.c_str());
      else
        std::fprintf(out_, "ERROR: The module refused card %d (%s)\n", number, words.c_str());
      std::fflush(out_);
      return kBackendFailed;
    case NotStartedReason::kNone:
    case NotStartedReason::kCardInside:
    case NotStartedReason::kNotReady:
      break;
  }
  // Held by something no person at the printer can clear while the job
  // waits (a jam, a fault): the job fails, as it would midway.
  std::fprintf(out_, "ERROR: The printer cannot take card %d: %s\n", number, words.c_str());
  std::fflush(out_);
  return kBackendFailed;
}

int CardJob::failed(const CardResult& r, int number) {
  // The connection ended on the card's way: nobody can say whether it came
  // out, and it is not counted; CUPS tries the job again, from the card
  // after it (it is on record).
  if (r.outcome == CardOutcome::kUnknown)
    return noAnswer("card " + std::to_string(number) + ": " + r.words +
                    "; whether it came out is unknown: it is not printed again");
  std::fprintf(out_, "ERROR: Card %d was not printed: %s\n", number,
               client::printableText(r.words).c_str());
  std::fflush(out_);
  return kBackendFailed;
}

std::string CardJob::loadedRibbon() const {
  const client::PrinterFacts& facts = session_.facts();
  const RibbonKind* loaded = facts.ribbonKnown ? ribbonByCode(int(facts.ribbonType & 0x1F)) : nullptr;
  return loaded != nullptr ? loaded->name : "";
}

int CardJob::checkRibbon() {
  const client::PrinterFacts& facts = session_.facts();
  if (!facts.ribbonKnown) return kBackendOk;
  const RibbonKind* loaded = ribbonByCode(int(facts.ribbonType & 0x1F));
  const unsigned left = facts.ribbonRemaining;
  // The level is a share of the roll, which the printer does not tell:
  // -3 says "some left", 0 empty; the count itself goes into the message.
  std::fprintf(out_, "ATTR: marker-colors=%s marker-levels=%d marker-names=%s-ribbon "
                     "marker-types=ink-ribbon\n",
               loaded != nullptr ? loaded->colours : "none", left > 0 ? -3 : 0,
               loaded != nullptr ? loaded->name : "card");
  std::fprintf(out_, "ATTR: marker-message='%u prints left on the %s ribbon'\n", left,
               loaded != nullptr ? loaded->name : "loaded");
  std::fflush(out_);
  const RibbonKind* wanted = ribbonByCode(settings_.ribbon);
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
  const auto sleepPoll = [this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.pollMs));
  };
  uint32_t a = 0, b = 0;
  std::string why;
  for (;;) {
    if (!session_.status(&a, &b, &why)) return noAnswer(why);
    if ((a & status_a::kCoverOpen) && !(a & status_a::kCardInHopper) &&
        !(a & status_a::kActivity))
      break;
    if (cancelled()) return kBackendOk;
    info("Cleaning: open the cover, take the cards out of the hopper and put the cleaning card "
         "in");
    sleepPoll();
  }
  Reply r;
  if (!session_.deviceRequest(tvcid::kDoCleaning, {}, &r, &why)) return noAnswer(why);
  if (!r.ok()) {
    std::fprintf(out_, "ERROR: The printer failed the cleaning (result 0x%08X)\n", r.result());
    std::fflush(out_);
    return kBackendFailed;
  }
  // The printer cleans in its test mode: done once that and every movement
  // have ended (the movements alone end before the cleaning does).
  const Clock::time_point start = Clock::now();
  do {
    sleepPoll();
    if (!session_.status(&a, &b, &why)) return noAnswer(why);
  } while ((a & (status_a::kActivity | status_a::kTestMode)) &&
           Clock::now() - start < std::chrono::milliseconds(kCleaningMs));
  info("The printer is cleaned");
  return kBackendOk;
}

int CardJob::runCommands(const std::vector<std::string>& commands) {
  board_.clearAll();
  // The printer as the person left it: a cleaning wants the cover open.
  const CardResult opened = session_.openAsItIs(jobPolicy(uri_, settings_, false));
  if (cancelled()) return kBackendOk;
  if (!opened.printed()) return notStarted(opened, 0);
  int status = kBackendOk;
  for (const std::string& c : commands) {
    if (status != kBackendOk || cancelled()) break;
    if (c == "Clean") {
      status = clean();
    } else if (c == "ReportLevels") {
      std::string why;
      settings_.ribbon = -1;  // only the marker: nothing to hold
      if (session_.readRibbon(&why)) status = checkRibbon();
    } else {
      std::fprintf(out_, "WARNING: The card printer does not know the command \"%s\"\n",
                   client::printableText(c).c_str());
    }
  }
  session_.release();
  session_.disconnect();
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
  card_ = 0;
  // A card found inside is put out, with a word: no card is printed over.
  const CardResult opened =
      session_.open(jobPolicy(uri_, settings_, true), client::CardFoundInside::kEject);
  if (opened_) opened_(opened.printed() ? session_.facts().id : "");
  if (cancelled()) return kBackendOk;
  if (!opened.printed()) return notStarted(opened, 1);
  int status = checkRibbon();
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
      if (progress->lastWasUnknown()) {
        std::fprintf(out_, "WARNING: Card %d may have come out when the module stopped answering "
                           "in an earlier run of this job: it is not printed again; check the "
                           "output tray and print it again if it is not there\n", number);
      } else {
        info("Card " + std::to_string(number) + " was printed by an earlier run of this job");
      }
      continue;
    }
    card_ = number;
    client::CardImages images;
    images.sides = std::move(card.sides);
    images.eject = settings_.eject;
    const CardResult printed = session_.print(images);
    if (printed.outcome == CardOutcome::kNotStarted) {
      status = notStarted(printed, number);
      break;
    }
    if (!printed.printed()) {
      // A card whose fate is unknown goes on record first: when CUPS runs
      // the job again it is not printed a second time.
      if (printed.outcome == CardOutcome::kUnknown && progress->markUnknown() != 0) {
        std::fprintf(out_, "WARNING: The job's progress is not kept: %s\n",
                     progress->note().c_str());
      }
      status = failed(printed, number);
      break;
    }
    // Only a card the printer let out counts, and it is on record before
    // CUPS hears of it: a retried job never prints it again.
    if (progress->confirm() != 0) {
      std::fprintf(out_, "WARNING: The job's progress is not kept: %s\n",
                   progress->note().c_str());
    }
    std::fprintf(out_, "PAGE: %d 1\n", number);
    info("Card " + std::to_string(number) + " printed");
    if (cancelled()) break;
  }
  // A module set to eject on close would take out the card that the job
  // keeps in the printer; the end of the connection gives the printer
  // back without it.
  session_.release(!settings_.eject);
  session_.disconnect();
  if (status == kBackendOk && progress->cardsRead() == 0 && !cancelled())
    std::fprintf(out_, "INFO: The job held no card to print\n");
  if (status == kBackendOk && progress->cardsUnknown() > 0)
    std::fprintf(out_, "WARNING: %d of %d cards printed; %d may have come out or not: check the "
                       "output tray\n",
                 progress->cardsConfirmed(), progress->cardsRead(), progress->cardsUnknown());
  tellPrinted(reader, *progress, status);
  std::fflush(out_);
  return status;
}

}  // namespace tavik::cups
