// The module's PC/SC daemon with the printer's two smart-card encoders, off
// the module: the real pcscd with two virtual readers (vpcd) and virtual
// ISO 7816 cards (vicc) to put into them. For tests, the run command and
// anyone who needs real smart-card readers in a sysroot.
//
// The contact encoder is a reader named "Gemalto PC Twin Reader", the
// contactless one "DE-ABCM COMBI", as the printer's encoders call
// themselves; each has two slots, slot 0 for the internal encoder
// (selector 1) and slot 1 for the external one (selector 2). pcscd runs in
// private mount and network namespaces: its socket folder /run/pcscd is
// bound to <root>/run/pcscd, and the readers' card ports live on its own
// loopback, so several instances run side by side and the host's own pcscd
// is never touched. Clients reach it with PCSCLITE_CSOCK_NAME=socketPath().
// Needs root (namespaces).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavik::test {

class PcscdProcess {
 public:
  enum Reader { kContact = 0, kContactless = 1 };
  static constexpr int kSlots = 2;

  // PC/SC name of a reader slot: "Gemalto PC Twin Reader 00 01".
  static std::string readerName(Reader reader, int slot);

  // Files go under `root` (a sysroot): run/pcscd/, etc/reader.conf.d/,
  // usr/lib/pcsc/, sim/.
  explicit PcscdProcess(std::string root);
  ~PcscdProcess();  // removes every card and stops pcscd
  PcscdProcess(const PcscdProcess&) = delete;
  PcscdProcess& operator=(const PcscdProcess&) = delete;

  // Writes the reader configuration, starts pcscd and waits until its
  // readers are up. False with a reason.
  bool start(std::string* error);
  void stop();
  // Kills the daemon with SIGKILL, as a crash would, and takes the cards
  // out (their card ports lived in its namespace). start() brings it back.
  void kill();
  bool running() const { return pcscd_ > 0; }

  // Puts a virtual card into a reader slot (starts vicc) and waits until
  // pcscd has seen it. False with a reason.
  bool insertCard(Reader reader, int slot, std::string* error);
  // Takes the card out (stops vicc) and waits until pcscd has noticed.
  bool removeCard(Reader reader, int slot);

  // The daemon's socket, for PCSCLITE_CSOCK_NAME.
  std::string socketPath() const { return root_ + "/run/pcscd/pcscd.comm"; }
  // pcscd's output so far.
  std::string log() const;
  // What the virtual card in a slot said so far: "Power Up", "Power Down"
  // and the APDUs it answered.
  std::string cardLog(Reader reader, int slot) const;
  // The answer to reset pcscd saw last ("Card ATR: 3B 95 ..." in its log);
  // empty before any.
  std::vector<uint8_t> lastAtr() const;

  // Points this process's PC/SC library at this daemon. The library reads
  // the socket's name once per process, so tests that run one after another
  // in a process reach each one's daemon through a fixed link, removed with
  // this object. False with a reason.
  bool serveThisProcess(std::string* error);

 private:
  int port(Reader reader, int slot) const;
  std::string link_;  // the fixed link of serveThisProcess, if made
  std::string cardOutput(Reader reader, int slot) const;
  bool waitForLog(const std::string& text, size_t from, std::chrono::milliseconds limit) const;
  std::string pythonPath(std::string* error) const;

  std::string root_;
  pid_t pcscd_ = -1;
  pid_t cards_[2][kSlots] = {{-1, -1}, {-1, -1}};
};

}  // namespace tavik::test
