// The progress of one CUPS job kept on disk, so that a job cupsd runs again
// (its retry-job policy after a jam, a module gone silent, a restart) does
// not print again the cards that already came out. Internal to tools/cups
// (the backend and its tests).
//
// The record names the queue and the job and holds, for every card the
// printer confirmed out, a digest of the job's data up to and including
// that card (a chain: each digest covers the one before it and the card's
// print images), and in the same way every card that may have come out: the
// connection ended on its way, so nobody can say, and a badge printed twice
// is worse than one a person prints again. A card of a later run is skipped
// only when the same job reaches it with the same digest; the first card whose data differs
// starts the record again from there. A record that is damaged or written
// for another job is not trusted: the job prints from its first card.
//
// The record is written whole to a private temporary file and renamed over
// the old one, so that a backend killed while writing leaves either the
// old record or the new one. Not thread-safe: one backend, one job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cups/PrnStream.h"

namespace tavik::cups {

class JobProgress {
 public:
  // `folder` holds the records ("" keeps none); `queue` and `job` are the
  // CUPS queue name and job id.
  JobProgress(std::string folder, std::string queue, std::string job);

  // Reads the record of an earlier run of this job. Returns the number of
  // cards it names as printed (0 when there is none; the cards it names as
  // unknown are not among them); a record that cannot be trusted counts as
  // none and says why in note().
  int load();

  // Card number n+1 has been read: advances the digest over its images.
  // Returns true when an earlier run of this job confirmed this very card
  // (same position, same data up to it), or left it unknown, so that it is
  // not printed again; lastWasUnknown() then tells which.
  bool next(const Card& card);
  bool lastWasUnknown() const { return lastUnknown_; }

  // The card last passed to next() came out of the printer: the record on
  // disk names it. Returns 0, or -1 with the reason in note() (the card is
  // still counted here).
  int confirm();
  // The card last passed to next() may have come out: the connection
  // ended on its way. The record names it, so that no later run of the job
  // prints it again. 0, or -1 with the reason in note().
  int markUnknown();

  // The job ended well (or was cancelled): the record is removed.
  void finish();

  int cardsRead() const { return read_; }
  int cardsConfirmed() const { return int(confirmed_.size()) - cardsUnknown(); }
  int cardsUnknown() const;
  const std::string& note() const { return note_; }
  const std::string& path() const { return path_; }

  // The record's text for these cards, and its reading (for the tests and
  // the pruning of old records): false when `text` is not a whole record
  // of this queue and job.
  std::string recordText() const;
  static bool parseRecord(const std::string& text, const std::string& queue,
                          const std::string& job, std::vector<std::string>* digests,
                          std::vector<bool>* unknown = nullptr);

  // Records older than `days` in `folder` are removed: a job that never
  // ended well (a queue deleted with it) leaves no file for ever.
  static void prune(const std::string& folder, int days);

 private:
  std::string queue_, job_, path_;
  int write();

  std::vector<std::string> earlier_;    // digests an earlier run confirmed or left unknown
  std::vector<bool> earlierUnknown_;
  std::vector<std::string> confirmed_;  // digests on record (earlier runs included)
  std::vector<bool> unknown_;           // which of them may or may not have come out
  bool lastUnknown_ = false;
  std::string chain_;                   // digest of the data read so far
  int read_ = 0;
  std::string note_;
};

// The folder of the records under CUPS's cache folder.
std::string progressFolder(const std::string& cacheDir);

}  // namespace tavik::cups
