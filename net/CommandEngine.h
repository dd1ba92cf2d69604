// The per-connection protocol machine behind the spool, SDK and admin
// services: reassembles one TVNP request from the chunks a connection
// delivers, dispatches it to its command handler and holds the reply until
// the service has sent it; also carries raw "CP" print streams and "CC"
// command frames to the printer. Owns the connection's session number with
// the printer and releases the printer when the connection ends.
// Public face of net/ for the services; handlers use the helper section.
//
// One engine is driven by one handler call at a time and takes no lock of
// its own; what it shares (the printer port, the logger, the settings)
// locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Logger.h"
#include "base/ResultCodes.h"
#include "protocol/TvnpPacket.h"

namespace tavik {

class ConfigStore;
class CardLink;
class PrinterApi;
class PrinterPort;

// A heap buffer that reports allocation failure instead of throwing.
class OwnedBytes {
 public:
  OwnedBytes() = default;
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;
  // Replaces the contents with `size` zeroed bytes; false when out of memory.
  bool allocate(size_t size);
  void reset();
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// A buffer for bytes whose size a peer declares: it grows with the bytes
// that actually arrive (geometrically, never beyond the declared limit) and
// leaves untouched whatever no byte has reached, so a header alone commits
// no memory. Large blocks go back to the system when freed (TavikServer
// fixes glibc's mmap threshold at start). Reports allocation failure
// instead of throwing.
class GrowingBytes {
 public:
  GrowingBytes() = default;
  GrowingBytes(const GrowingBytes&) = delete;
  GrowingBytes& operator=(const GrowingBytes&) = delete;
  // Frees the storage and sets the most the content may reach.
  void reset(size_t limit = 0);
  // Appends; false (nothing appended) beyond the limit or when out of memory.
  bool append(const uint8_t* data, size_t size);
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t limit_ = 0;
};

class CommandEngine {
 public:
  // Where the engine is with its connection.
  enum class State {
    kIdle,         // not initialised: nothing taken
    kAwaitHeader,  // waiting for a request's header and length table
    kReceiving,    // a request's body, or raw frames
    kDispatching,  // a handler is building the reply
    kReplyReady,   // a reply is held until reset()
  };
  // What a fed chunk leaves for the service to do.
  enum class Feed {
    kClose,      // end the connection
    kNeedTable,  // read more: the header's length table is incomplete
    kNeedBody,   // read more: the request body or raw frame is incomplete
    kReply,      // send reply(), then reset()
  };

  // How long a raw print stream waits for the printer (seconds).
  static constexpr int kRawPrintWait = 600;
  static constexpr size_t kPeerSize = 32;

  CommandEngine();
  ~CommandEngine();  // the connection's close: releases the printer, logs "CLOSED"
  CommandEngine(const CommandEngine&) = delete;
  CommandEngine& operator=(const CommandEngine&) = delete;

  // Borrows the three process-wide objects. Returns 1, or -1 when the port
  // is missing or the engine is already initialised.
  int init(PrinterPort* port, Logger* logger, ConfigStore* config, const char* peer);
  // Feeds one chunk.
  Feed receive(const uint8_t* data, size_t size);
  // Bytes that followed a completed raw command frame in the same chunk;
  // the SDK and admin services feed them again after reset().
  bool hasPending() const { return !pending_.empty(); }
  // Feeds the held bytes as a new chunk (kNeedTable when there are none).
  Feed receivePending();
  // Forgets the request and the reply; the session number, the printer API
  // and any ownership of the printer stay.
  void reset();

  const uint8_t* reply() const { return reply_.data(); }
  int replySize() const { return replySize_; }
  State state() const { return state_; }
  // Memory the raw frame buffer holds now (the frame being assembled).
  size_t rawBufferSize() const { return rawFrame_.capacity(); }
  // Memory the request buffer holds now.
  size_t requestBufferSize() const { return request_.capacity(); }
  uint32_t session() const { return session_; }

  // ---- for command handlers ----
  PrinterPort& port() { return *port_; }
  PrinterApi& api() { return *api_; }
  // The connection's own link to the smart-card readers.
  CardLink& cardLink() { return *cardLink_; }
  ConfigStore& config() { return *config_; }
  Logger& logger() { return *logger_; }
  const tvnp::PacketView& request() const { return view_; }
  uint16_t command() const { return view_.header().command; }

  // True when the request has exactly k arguments, each shorter than 2^31.
  bool checkArgCount(uint32_t k) const;
  // Argument data by index; false when it does not exist.
  bool argBytes(uint32_t i, const uint8_t** data, uint32_t* length) const;
  // First 4 bytes of argument i; false when missing or shorter than 4.
  bool argU32(uint32_t i, uint32_t* out) const;
  // Argument i as 16-bit units up to its 0 unit; false when missing or
  // without a 0 unit inside its length.
  bool argText(uint32_t i, std::u16string* out) const;

  // Reply builders: copy the request header, set flags (errorBit | reply
  // bit) and count, argument 0 = result. Return 0, or -1 (building nothing)
  // when a reply is already held or memory is exhausted.
  struct Data {
    const void* data;
    size_t size;
  };
  int buildReply(uint16_t errorBit, uint32_t result);
  int buildReply(uint16_t errorBit, uint32_t result, Data a1);
  int buildReply(uint16_t errorBit, uint32_t result, Data a1, Data a2);
  int buildReply(uint16_t errorBit, uint32_t result, Data a1, Data a2, Data a3);

  // "[%08d][%15s] text extra" while no TVNP reply is held; with one held,
  // also the request and reply sizes and the reply's flags and result.
  void logLine(LogLevel level, const char* text, const char* extra = "");

 private:
  Feed headerStep(const uint8_t* data, size_t size);
  Feed bodyStep(const uint8_t* data, size_t size);
  Feed frameLoop(const uint8_t* data, size_t size, bool print);
  Feed completeRawFrame(bool print, const uint8_t* rest, size_t restSize);
  void dispatch();
  int buildReplyFrom(uint16_t errorBit, uint32_t result, const Data* args, size_t count);
  void clearRaw();

  PrinterPort* port_ = nullptr;      // not owned
  Logger* logger_ = nullptr;         // not owned
  ConfigStore* config_ = nullptr;    // not owned
  std::unique_ptr<PrinterApi> api_;  // this connection's own
  std::unique_ptr<CardLink> cardLink_;  // this connection's own
  State state_ = State::kIdle;
  uint32_t session_ = 0;
  GrowingBytes request_;  // the request packet as far as it has arrived
  OwnedBytes reply_;
  uint32_t requestReceived_ = 0;
  int32_t requestSize_ = 0;
  int32_t replySize_ = 0;
  bool replyIsTvnp_ = false;  // a raw command answer is not a TVNP packet
  char peer_[kPeerSize] = {};
  uint8_t header_[tvnp::kHeaderSize + 4 * tvnp::kMaxRequestArgs] = {};
  int32_t headerReceived_ = 0;
  tvnp::PacketView view_;  // over request_ once complete

  // Raw frames: the 8-byte header is kept apart; the frame buffer grows
  // with the frame's bytes up to its declared length and is freed between
  // frames, so an idle raw session holds no frame memory.
  uint8_t rawHeader_[tvnp::kRawHeaderSize] = {};
  uint32_t rawHeld_ = 0;
  uint32_t rawLength_ = 0;
  GrowingBytes rawFrame_;
  std::string pending_;
};

}  // namespace tavik
