// One CUPS job on a card printer module, through the printer session every
// PC program prints with (client::PrinterSession): the module reached (its
// SDK port, TLS as discovered), the printer taken through the module's
// owner slot (waiting while another client holds it, and while a person
// must refill, close or take out), put in order, the job's cards printed
// one by one and followed until each is out. This class only says it the
// CUPS way: the session's progress and the printer's state as CUPS lines,
// its results as backend codes, the job's progress record. Internal to
// tools/cups (the backend `tavik`).
//
// Results are CUPS backend codes: a module that does not answer hands the
// job back to CUPS (retry), an account the module refuses asks CUPS for
// one, print data the printer refuses fails the job, and a module whose
// key is not the one met before stops the queue for the operator. A card counts as
// printed ("PAGE:") only when the printer said so; an empty hopper, an
// open cover or an empty ribbon make the job wait for the operator.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tools/client/PrinterSession.h"
#include "tools/cups/DeviceUri.h"
#include "tools/cups/JobProgress.h"
#include "tools/cups/PrinterReasons.h"
#include "tools/cups/PrnStream.h"

namespace tavik::cups {

// The CUPS_BACKEND_* codes (cups/backend.h), so that the job logic does not
// need the CUPS headers.
enum BackendCode {
  kBackendOk = 0,
  kBackendFailed = 1,
  kBackendAuthRequired = 2,
  kBackendHold = 3,
  kBackendStop = 4,
  kBackendCancel = 5,
  kBackendRetry = 6,
};

struct JobSettings {
  std::string user, password;  // AUTH_USERNAME / AUTH_PASSWORD from CUPS
  bool eject = true;           // EjectCard: the card leaves the printer
  // The ribbon the job is made for (the Ribbon choice: 0 YMCKO, 1 YMCKOK,
  // 3 KO, 4 K), -1 when not known: a printer holding another ribbon
  // holds the job.
  int ribbon = -1;
  int pollMs = 500;            // status polls while waiting
  // The keys of the modules met over TLS ("" = the running user's own,
  // as tavikctl keeps them).
  std::string knownModules;
};

class CardJob {
 public:
  // `messages` receives the CUPS lines (INFO:, STATE:, PAGE:, ...).
  CardJob(const DeviceUri& uri, JobSettings settings, std::FILE* messages,
          const std::atomic<bool>* cancelled);

  // Prints every card the reader gives that `progress` does not name as
  // printed by an earlier run of the job, and records each card confirmed
  // out there. Returns a BackendCode; a failure after cards came out says
  // "N of M cards printed" as the job's last message.
  int run(PrnReader& reader, JobProgress* progress);

  // A CUPS command job (the PPD's *cupsCommands): "Clean" cleans the
  // printer once the operator has opened the cover and emptied the hopper
  // for the cleaning card (the job waits and says so), "ReportLevels" tells
  // CUPS the ribbon's marker. Returns a BackendCode; unknown commands are
  // named and skipped.
  int runCommands(const std::vector<std::string>& commands);

  // The ribbon the printer holds, as the Ribbon choice names it ("" when
  // it does not tell), read when the job opened the printer.
  std::string loadedRibbon() const;
  // Called once the job has opened the printer (with its identification)
  // or given up on it (with ""), before the first card: the filters learn
  // the ribbon through the backend's side channel.
  void setOpenedHook(std::function<void(const std::string& printerId)> hook) {
    opened_ = std::move(hook);
  }

 private:
  // The session's progress and status reads as CUPS lines.
  void onProgress(const client::Progress& p);
  void onStatus(uint32_t a, uint32_t b);
  // What a session that did not get the printer, or a card that did not
  // print, means to CUPS: a BackendCode with its message written.
  int notStarted(const client::CardResult& r, int number);
  int failed(const client::CardResult& r, int number);
  // Tells CUPS the ribbon's marker, and holds the job when the ribbon is
  // not the one the job is made for. A printer that does not tell its
  // ribbon is not held up.
  int checkRibbon();
  int clean();
  // After a failure: the cards the job still held are counted, and the
  // job's last message says how many of them came out.
  void tellPrinted(PrnReader& reader, const JobProgress& progress, int status);
  int noAnswer(const std::string& what);
  bool cancelled() const { return cancelled_ != nullptr && cancelled_->load(); }
  void info(const std::string& text);

  DeviceUri uri_;
  JobSettings settings_;
  std::FILE* out_;
  const std::atomic<bool>* cancelled_;
  ReasonBoard board_;
  client::PrinterSession session_;
  int card_ = 0;          // the number of the card under way, for its messages
  int lastQuarter_ = -1;  // of the print image on its way
  bool toldBusy_ = false;
  std::string lastInfo_;
  std::function<void(const std::string&)> opened_;
};

}  // namespace tavik::cups
