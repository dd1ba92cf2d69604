// One client's link to the printer's smart-card encoders through the
// module's PC/SC daemon: finds the reader of an encoder, powers the card in
// it, exchanges APDUs and powers it off. Public face of smartcard/.
//
// Each client that talks to the encoders (a connection's command engine, an
// OCP session, the USB bridge) owns one CardLink and so holds at most one
// card connection at a time, contact or contactless. A power-on always drops
// the link's previous connection first; the destructor drops the one still
// open, so a client that ends never leaves a card powered or a reader held.
//
// Results are result codes: 0, one of 0x80000043 to 0x8000004B, or for a
// failed exchange the PC/SC status itself (its text comes from the PC/SC
// library). Every failure of a power-on leaves the link without connection.
// The link takes no lock: one client uses it from one thread at a time;
// different links may hold the same reader at once (shared mode, the daemon
// arbitrates). Retries sleep on the borrowed clock, so tests do not wait.
//
// The PC/SC types stay in the .cc: this header does not include winscard.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/ResultCodes.h"

namespace tavik {

class Clock;
class PrinterApi;

namespace card {
// The two kinds of smart-card encoder.
enum class EncoderKind { kContact = 1, kContactless = 2 };
// Which encoder of a kind, as PC tools and the OCP send it: the printer's
// internal encoder (USB ports 1 and 2) or the external one (port 3). A
// value from the wire may be any number; the others select no reader.
enum class Selector : int { kInternal = 1, kExternal = 2 };
inline Selector selectorFromWire(int value) { return static_cast<Selector>(value); }
// The beginnings of the readers' PC/SC names.
inline constexpr char kContactReader[] = "Gemalto PC Twin Reader";
inline constexpr char kContactlessReader[] = "DE-ABCM COMBI";
inline constexpr size_t kMaxAtr = 32;
// What a command handler lets a card answer to one APDU.
inline constexpr int kTransmitCapacity = 8192;
// (The reader-options record's layout is in printer/PrinterApi.h.)

// Where the reader search looks besides the kernel's USB device list
// (platform/UsbDeviceList.h): a module path, under TAVIK_ROOT off the module.
inline constexpr char kReaderMap[] = "/tmp/pcscd/readermap";

// findReader results.
inline constexpr int kFound = 0;
inline constexpr int kNoDeviceList = -1;
inline constexpr int kNoDeviceOnPorts = -2;
inline constexpr int kNoReaderMap = -3;
inline constexpr int kNoReader = -4;
}  // namespace card

class CardLink {
 public:
  // Borrows the clock (the printer port's), which outlives the link.
  explicit CardLink(Clock& clock);
  ~CardLink();  // releaseCard()
  CardLink(const CardLink&) = delete;
  CardLink& operator=(const CardLink&) = delete;

  // Connects to the card in the contact (ic) or contactless (rf) encoder of
  // `selector`, dropping any previous connection first; up to 3 attempts a
  // second apart. `atr` has room for card::kMaxAtr bytes; *atrLength gets
  // the answer to reset's length. 0; 0x80000044 reader not found;
  // 0x80000043 no PC/SC context; 0x80000045 (ic) or 0x8000004B (rf) no card
  // connection; 0x80000046 no card status or answer to reset.
  ResultCode icPowerOn(card::Selector selector, uint8_t* atr, int* atrLength);
  ResultCode rfPowerOn(card::Selector selector, uint8_t* atr, int* atrLength);

  // Sends one APDU over the current connection (the selector is not used)
  // and receives the answer into `response`; *responseLength holds its
  // capacity on entry and the answer's length on return. Two tries.
  // 0; 0x80000048 without connection; else the PC/SC status of the last try
  // (the connection stays: the caller decides whether to power off).
  ResultCode icTransmit(card::Selector selector, const uint8_t* apdu, int apduLength,
                        uint8_t* response, int* responseLength);
  ResultCode rfTransmit(card::Selector selector, const uint8_t* apdu, int apduLength,
                        uint8_t* response, int* responseLength);

  // Unpowers the card and releases the connection. 0; 0x80000048 without
  // connection; 0x80000047 when the PC/SC context could not be released.
  ResultCode icPowerOff();
  ResultCode rfPowerOff();
  // Drops the connection if there is one; always 0.
  ResultCode releaseCard();
  bool connected() const;

  // Fills the card::kOptionsSize-byte reader-options record: the encoder
  // flag from the printer's status (0 when the status cannot be read) and
  // the reader name of each encoder and selector (a slot stays zero when
  // that reader is not found). Always 0.
  ResultCode readerOptions(PrinterApi& printer, uint8_t* record);

  // Finds the PC/SC name of the reader of `kind` on `selector` by joining
  // the kernel's USB device list with the PC/SC daemon's reader map.
  // card::kFound, or kNoDeviceList, kNoDeviceOnPorts, kNoReaderMap, kNoReader.
  static int findReader(card::EncoderKind kind, card::Selector selector, std::string* name);

 private:
  struct Pcsc;  // the PC/SC handles, defined with the library calls

  // One power-on attempt; `contactless` selects the contactless timings and codes.
  ResultCode connectOnce(bool contactless, card::Selector selector, uint8_t* atr,
                         int* atrLength);
  ResultCode powerOn(bool contactless, card::Selector selector, uint8_t* atr, int* atrLength);
  ResultCode transmit(const uint8_t* apdu, int apduLength, uint8_t* response,
                      int* responseLength);
  ResultCode powerOff();

  Clock& clock_;  // not owned
  std::unique_ptr<Pcsc> pcsc_;
};

}  // namespace tavik
