// One CUPS job on a card printer module: reach the module (its SDK port,
// TLS as discovered), take the printer through the module's owner slot
// (waiting while another client holds it), print the job's cards one by
// one and follow the printer's status words until each card is out,
// telling CUPS the printer's state as it changes. Internal to tools/cups
// (the backend `tavik`).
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
#include <string>
#include <vector>

#include "tools/client/TvnpClient.h"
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

 private:
  struct Status {
    uint32_t a = 0, b = 0;
    QueueState condition;  // of a and b
  };

  int connect();
  // One connection attempt on port_/tls_: 0, -1 to try again, or a
  // BackendCode in *code when the module's key is not the one to trust.
  int connectOnce(int* code);
  int openPrinter();
  // Before the first card: faults latched by an earlier client are
  // cleared, step-by-step mode left by a job that was stopped between the
  // sides of a card is ended, and a card found inside is ejected with a
  // word, so that no card is printed over.
  int clearLeftovers();
  // Reads the loaded ribbon, tells CUPS its marker (ATTR: marker-...), and
  // holds the job when the ribbon is not the one the job is made for.
  // A printer that does not tell its ribbon is not held up.
  int checkRibbon();
  int clean();
  // After a failure: the cards the job still held are counted, and the
  // job's last message says how many of them came out.
  void tellPrinted(PrnReader& reader, const JobProgress& progress, int status);
  int printCard(const Card& card, int number);
  int printOneSide(const Card& card, int number);
  int printInSteps(const Card& card, int number);
  // One print image through TVCID_PRINT, with progress; the reply in *reply.
  int sendImage(const std::vector<uint8_t>& image, int number, client::Reply* reply);
  // A device command with the handle; -1 when the module did not answer.
  int command(uint16_t id, std::vector<std::vector<uint8_t>> args, client::Reply* reply);
  // Status words now, with the reasons passed on; false when the module or
  // its printer does not answer.
  bool poll(Status* s);
  // Waits until the printer can take a card: a card in the hopper (or one
  // inside), the cover closed, the mechanism at rest.
  int waitReady();
  // After a card: waits until the mechanism rests and the card is out;
  // the last status words in *last. A card still inside after the wait
  // (one the job ejects) fails the card: it is not counted as printed.
  int waitCardOut(Status* last, int number);
  // A card the printer took without complaint may still have failed on its
  // way (a jam after the print command returned): the faults that show
  // once it rests decide. Same results as afterFault.
  int checkFinished(const Status& last, const char* step);
  // What a failed step means: 0 when the operator can clear it and the
  // step is to be tried again (after the wait), else a BackendCode.
  int afterFault(const client::Reply& reply, const char* step);
  // The same for a step the printer failed with result `code`.
  int afterPrinterFault(uint32_t code, const char* step);
  int noAnswer(const std::string& what);
  bool cancelled() const { return cancelled_ != nullptr && cancelled_->load(); }
  void sleepPoll();
  void info(const std::string& text);

  DeviceUri uri_;
  JobSettings settings_;
  std::FILE* out_;
  const std::atomic<bool>* cancelled_;
  ReasonBoard board_;
  client::TvnpConnection conn_;
  uint16_t port_ = 0;
  bool tls_ = false;
  uint32_t handle_ = 0;
  uint32_t sequence_ = 0x10000;  // of the print requests this job builds itself
  std::string lastInfo_;
};

}  // namespace tavik::cups
