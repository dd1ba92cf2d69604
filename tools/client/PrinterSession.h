// One printer session as every PC program that prints cards uses it: the
// CUPS backend, card production's workers, tavikctl, tavik-usb and the
// dashboard. It reaches the module's command port (TLS with the module's
// key checked whenever that key is known or pinned), identifies the
// printer and opens it under the caller's busy policy, puts the printer in
// order before the first card (old faults cleared, step-by-step mode left,
// a card found inside ejected or reported, never printed over), prints
// cards one or two sides at a time, follows each until it is out and says
// what happened in one result type. Public face of tools/client.
//
// Used by one thread at a time; the progress callback and the cancel test
// are called on that thread. Nothing here throws; every failure is a
// CardResult with its reason in words.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/client/TvnpClient.h"

namespace tavik::client {

// How the connection to the module's command port is made.
enum class TlsChoice {
  kAsk,        // the module is asked (discovery) for its port and whether it speaks TLS
  kTold,       // `tls` says; the port, when 0, is asked for
  kPlain,      // plain TCP, as the user set it
  kAnonymous,  // the anonymous suite: encrypted, the module's key not checked
};

// Where the module is, how to reach it and the account to open its
// printer with. Whatever kAsk or kTold say, a module whose key is known
// (or pinned) is reached over TLS with the key checked: an answer anyone
// can send must not turn TLS off and let the account's password go out in
// clear. kPlain and kAnonymous are the user's explicit word.
struct ModuleTarget {
  std::string host;
  int port = 0;  // the command port; 0: as the module says, else the default
  TlsChoice tlsChoice = TlsChoice::kAsk;
  bool tls = false;          // kTold: TLS (key checked) or plain
  std::string pin;           // "SHA256:...": the module's key must be this one
  std::string knownModules;  // the known-modules file; "" = the user's own
  // The account; sent only to a module that asks for one.
  std::string user;
  std::string password;
  int timeoutMs = 10000;             // each exchange, and the connect
  std::string requester = "tavik";   // the asking program, as discovery names it
};

// What to do while another client (another PC, the OCP shell, the USB
// port) holds the printer, or the module has no printer attached.
struct BusyPolicy {
  bool wait = false;  // false: give up at once (kNotStarted, kBusy)
  int limitMs = 0;    // wait: give up after this long; 0 waits for ever
  int pollMs = 500;   // between two tries
  // wait: a module that does not answer, or answers without a printer, is
  // given up after this long (a spooler hands such a job back to be tried
  // later); 0: as limitMs.
  int reachLimitMs = 0;
  // wait: also wait, printer held, while it cannot take a card for a
  // reason a person clears (hopper empty, cover open, ribbon out, a card
  // left inside), as a spooler's job does; a jam or another fault that
  // stops the printer is not waited for.
  bool waitForPerson = false;
};

// A card found inside the printer before the first card of the session
// (left by a job that was cut off between two sides, or kept on purpose).
enum class CardFoundInside {
  kEject,   // put it out, say so in progress, and go on
  kReport,  // stop: the printer is not ready (kNotStarted, kCardInside)
};

// What the session is doing, for the caller to show ("waiting for the
// printer" in CUPS, tavikctl's progress line).
struct Progress {
  enum class Stage {
    kConnecting,    // reaching the module (words: the last error while retrying)
    kKeyStored,     // a module met for the first time: its key was stored (words: the fingerprint)
    kNoPrinter,     // the module has no printer attached; waiting
    kBusy,          // another client holds the printer; waiting
    kOpened,        // the printer is open (words: its identification)
    kTidying,       // clearing old faults, leaving step-by-step mode, ejecting a card
    kStep,          // one step of a card (words: "taking a card in", "printing the front", ...)
    kSending,       // a print image on its way (percent)
    kFollowing,     // the card is followed until it is out (words: the printer's state)
    kWaitingForPerson,  // BusyPolicy::waitForPerson: waiting (words: why the printer cannot)
  };
  Stage stage = Stage::kConnecting;
  std::string words;
  int percent = -1;  // kSending: 0-100
  int waitedMs = 0;  // kBusy, kNoPrinter: how long the session has waited so far
};
using ProgressFn = std::function<void(const Progress&)>;
// Every status read, as the printer answered it (for a spooler's printer
// state, which follows the printer while the session waits and prints).
using StatusFn = std::function<void(uint32_t a, uint32_t b)>;

// Why a card (or the session) did not start. Nothing went to the printer
// that could mark a card.
enum class NotStartedReason {
  kNone,
  kNoAnswer,        // the module did not answer or the connection failed
  kKeyRefused,      // the module's key is not the one known or pinned; nothing was sent
  kNoTlsOffered,    // only anonymous TLS offered where the key must be checked
  kAccountNeeded,   // the module asks for an account and none was given
  kAccountRefused,  // the module refused the account
  kNoPrinter,       // the module has no printer attached
  kBusy,            // another client holds the printer
  kCardInside,      // a card is in the printer (CardFoundInside::kReport)
  kNotReady,        // cover open, hopper empty, ribbon out, locked, a fault that stays
  kRefused,         // the module refused the printer's opening or a request outright
  kBadCard,         // the card itself cannot print (no sides, more than two, an image too large)
  kCancelled,       // the caller's cancel test said stop
};

enum class CardOutcome {
  kPrinted,     // the printer confirmed the card out (or kept inside, when asked)
  kNotStarted,  // nothing was printed; `reason` says why; the card may go again
  kFailed,      // the card was not printed whole; `words` says where it is
  kUnknown,     // the connection ended while the card was on its way
};

struct CardResult {
  CardOutcome outcome = CardOutcome::kFailed;
  NotStartedReason reason = NotStartedReason::kNone;  // kNotStarted only
  // "printed", why it did not start, or the card's fate in words.
  std::string words;
  // The printer needs a person before the next card (hopper empty, ribbon
  // out, cover open, a jam, a card left inside, an account to give).
  bool needsCare = false;
  // The status words at the end (0 when not read).
  uint32_t a = 0, b = 0;
  bool printed() const { return outcome == CardOutcome::kPrinted; }
};

// One card: one print image (one side) or two (front, then back, printed
// step by step with the card turned over in between).
struct CardImages {
  std::vector<std::vector<uint8_t>> sides;
  // False: the card stays in the printer after printing (step by step),
  // for an encoder or a person to take; the session's close leaves it.
  bool eject = true;
};

// What the printer told at open.
struct PrinterFacts {
  std::string id;                 // its identification (the name it opens by)
  uint32_t ribbonType = 0;        // the ribbon-type value
  uint32_t ribbonRemaining = 0;   // prints left on the ribbon
  bool ribbonKnown = false;       // both read
};

// The account rule every open of the printer follows (this session,
// tavikctl's open): the account goes with the printer's name when there is
// one; a module that asks for none refuses those three arguments as
// malformed, and then gets the name alone. True when `reply`, to an open
// sent with `argumentsSent` arguments, calls for that second try.
bool openWithoutAccount(size_t argumentsSent, const Reply& reply);

class PrinterSession {
 public:
  explicit PrinterSession(ModuleTarget target);
  ~PrinterSession();  // closes the printer and the connection
  PrinterSession(const PrinterSession&) = delete;
  PrinterSession& operator=(const PrinterSession&) = delete;

  void setProgress(ProgressFn progress) { progress_ = std::move(progress); }
  // Asked between steps and while waiting; true stops with kCancelled.
  void setCancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
  void setStatusWatch(StatusFn watch) { statusWatch_ = std::move(watch); }

  const ModuleTarget& target() const { return target_; }
  // Reaches the module, identifies and opens the printer under `busy`,
  // clears old faults, leaves step-by-step mode, ejects or reports a card
  // found inside, reads the ribbon. kPrinted means open and in order
  // (words "ready"); kNotStarted with the reason otherwise (the printer is
  // then not held). Open already: checks the printer again.
  CardResult open(const BusyPolicy& busy = {},
                  CardFoundInside found = CardFoundInside::kEject);
  // Identifies and opens the printer under `busy` without putting it in
  // order, for a printer command that wants it as a person left it (a
  // cleaning, with the cover open and the hopper empty). As open() says.
  CardResult openAsItIs(const BusyPolicy& busy = {});
  bool isOpen() const { return deviceOpen_; }
  // Reads the loaded ribbon into facts(); false (why in *why) when the
  // printer does not tell it or the module does not answer.
  bool readRibbon(std::string* why);
  // A request on the open printer, its handle first, for a command the
  // session has no step for (a cleaning). False with *why when the module
  // did not answer (the connection is then ended).
  bool deviceRequest(uint16_t command, std::vector<std::vector<uint8_t>> args, Reply* reply,
                     std::string* why);
  const PrinterFacts& facts() const { return facts_; }
  // The TLS key seen by the last connect (for the caller's own messages).
  const ModuleKeySeen& keySeen() const { return conn_.keySeen(); }

  // Prints one card on the open printer and follows it until it is out.
  // Before it the printer is put in order again, as open() was told (a
  // card kept inside by the last card is put out, or reported). The
  // printer stays open for the next card; after a result whose connection
  // ended (kUnknown, or kNotStarted with kNoAnswer) open() comes first.
  // kPrinted for a card with eject false: printed and at rest inside; give
  // the printer back with release(true) to leave it there.
  CardResult print(const CardImages& card);

  // The printer's status words, without opening it; false (the reason in
  // *why) when the module or its printer does not answer.
  bool status(uint32_t* a, uint32_t* b, std::string* why);
  // The printer's state in words for a module not printing ("ready", or
  // why it cannot take a card); false when it does not answer.
  bool describe(std::string* words);

  // Gives the printer back (its handle closed). A card kept inside stays
  // there: with `keepCard` the connection is ended instead, as a module set
  // to eject on close would otherwise put it out.
  void release(bool keepCard = false);
  // Ends the connection (the module gives the printer back with it).
  void disconnect();

  // Why a printer with these status words (faults cleared) and this
  // ribbon count cannot take a card; "" when it can.
  static std::string notReadyReason(uint32_t a, uint32_t b, uint32_t ribbonRemaining);
  // Whether a card that did not start may wait for a person: the printer
  // answered, and what holds it is something a person clears (cards, ribbon,
  // cover, a card left inside), not a jam or a fault that stops it.
  static bool personCanClear(const CardResult& result);

 private:
  CardResult connect();
  CardResult identifyAndOpen(const BusyPolicy& busy);
  CardResult tidy(CardFoundInside found);
  // The rows of the one-sided or the step-by-step table, in order.
  CardResult runSteps(bool stepByStep, const CardImages& card);
  CardResult afterStepFailure(const char* step, const Reply& reply, bool inkUsed);
  CardResult followUntilOut(bool eject);
  // BusyPolicy::waitForPerson: says why and sleeps; false when the policy
  // does not wait for `result`, its limit since `start` is reached, or the
  // caller cancelled.
  bool waitForPerson(const CardResult& result, std::chrono::steady_clock::time_point start);
  bool request(uint16_t command, const std::vector<std::vector<uint8_t>>& args, Reply* reply,
               std::string* why, int timeoutMs = 0);
  bool cancelled() const { return cancelled_ && cancelled_(); }
  void say(Progress::Stage stage, const std::string& words, int percent = -1, int waitedMs = 0);

  ModuleTarget target_;
  TvnpConnection conn_;
  ProgressFn progress_;
  std::function<bool()> cancelled_;
  StatusFn statusWatch_;
  PrinterFacts facts_;
  BusyPolicy busy_;  // as the last open() was told
  CardFoundInside found_ = CardFoundInside::kEject;  // as the last open() was told
  uint32_t handle_ = 0;
  bool deviceOpen_ = false;
  uint32_t sequence_ = 0x10000;  // of the print requests built here
};

}  // namespace tavik::client
