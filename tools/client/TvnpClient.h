// PC-side TVNP client: one connection to a module's spool, SDK or admin
// port, plain TCP or TLS, and the request/reply, raw command and raw print
// exchanges. Public face of tools/client; tavikctl and the end-to-end tests
// are built on it. Every call returns 0 (or a byte count) on success and -1
// on failure, with the reason in error().
//
// TLS comes two ways. The anonymous suite (connect with tls = true, or
// TlsCheck::Mode::kAnonymous) is what every module speaks and what older
// modules speak alone; it hides the traffic but anyone on the path can sit
// in the middle. The certificate suites (the other TlsCheck modes) check
// the module's key against the user's known modules (KnownModules.h) or a
// pinned fingerprint before connect() returns, so that no request, and no
// password in it, leaves for a module that is not the one met before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/TvnpPacket.h"
#include "tools/client/KnownModules.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tavik::client {

// A decoded reply packet.
struct Reply {
  tvnp::Header header;
  std::vector<std::vector<uint8_t>> args;

  // Argument 0, or 0xFFFFFFFF when it is missing or short.
  uint32_t result() const;
  // Error bits besides the reply bit.
  uint16_t errorFlags() const { return uint16_t(header.flags & ~tvnp::kFlagReply); }
  bool ok() const { return header.flags == tvnp::kFlagReply && result() == 0; }
  // Argument i as an integer / text; false when missing or malformed.
  bool u32(size_t i, uint32_t* out) const;
  bool text(size_t i, std::string* out) const;
  // A status answer's two status words (argument 1: word A, then word B);
  // false when the request failed or the words are missing.
  bool statusWords(uint32_t* a, uint32_t* b) const;
};

// How a TLS connection knows which module it reached.
struct TlsCheck {
  enum class Mode {
    kAnonymous,     // the anonymous suite: nothing known, nothing checked
    kKnownModules,  // certificate suites; the key stored for the address
                    // must match (a first key is stored)
    kPin,           // certificate suites; the key must be `pin`
    kShow,          // certificate suites; the key is only looked at (nothing
                    // refused or stored), to show it
  };
  Mode mode = Mode::kKnownModules;
  std::string pin;            // kPin: "SHA256:..."
  bool acceptNewKey = false;  // kKnownModules: a changed key replaces the stored one
  // kKnownModules: a key never seen is stored (and shown by the tool), or
  // refused until a person confirmed it (KnownModules.h).
  FirstKey firstKey = defaultFirstKey();
  std::string storePath;      // "" = KnownModules::defaultPath()
};

// What the last connect() learnt of the module's key (certificate suites).
struct ModuleKeySeen {
  std::string fingerprint;  // the key the module showed ("" without a certificate)
  std::string subject;      // its certificate's subject ("CN=<MAC address>")
  std::string stored;       // what the known modules held for the address before
  std::string storePath;
  KeyVerdict verdict = KeyVerdict::kKnown;
  bool refused = false;             // the key check failed: nothing was sent
  bool noCertificateSuite = false;  // the module offers only the anonymous suite
  std::string storeError;           // a first key could not be stored (the connection went on)
};

class TvnpConnection {
 public:
  TvnpConnection();
  ~TvnpConnection();
  TvnpConnection(const TvnpConnection&) = delete;
  TvnpConnection& operator=(const TvnpConnection&) = delete;

  // Connects (and with tls, runs the anonymous handshake) within timeoutMs.
  int connect(const std::string& host, uint16_t port, bool tls, int timeoutMs = 5000);
  // Connects over TLS and checks the module as `check` says, before any
  // byte of a request is sent. A refused key closes the connection at once
  // and fails with keySeen().refused set.
  int connect(const std::string& host, uint16_t port, const TlsCheck& check, int timeoutMs = 5000);
  const ModuleKeySeen& keySeen() const { return keySeen_; }
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends a request and waits for its reply. The sequence number is chosen
  // here unless given; a reply carrying another sequence is an error.
  int request(uint16_t command, const std::vector<std::vector<uint8_t>>& args, Reply* reply);
  int request(uint16_t command, const std::vector<std::vector<uint8_t>>& args, Reply* reply,
              uint32_t sequence);
  // Reads one reply packet (after sendAll of a hand-made request).
  int readReply(Reply* reply);

  // One "CC" exchange: sends the printer command in a raw command frame and
  // returns the printer's answer from the reply frame.
  int rawCommand(const std::vector<uint8_t>& command, std::vector<uint8_t>* answer);

  // Sends bytes as they are; progress(sent, total) is called as they go.
  int sendAll(const uint8_t* data, size_t size,
              const std::function<void(size_t, size_t)>& progress = nullptr);
  int sendAll(const std::vector<uint8_t>& data) { return sendAll(data.data(), data.size()); }
  // Reads exactly size bytes within the receive time-out.
  int readExact(uint8_t* data, size_t size);
  // Ends the sending direction (plain TCP: shutdown; TLS: close_notify,
  // or with closeNotify false only the FIN, as many TLS clients end).
  void finishSending(bool closeNotify = true);
  // Waits until the module closes the connection; true when it did within
  // timeoutMs (any bytes that arrive meanwhile are counted in *extra).
  bool waitClosed(int timeoutMs, size_t* extra = nullptr);

  void setReceiveTimeout(int ms) { receiveTimeoutMs_ = ms; }
  const std::string& error() const { return error_; }

 private:
  int fail(const std::string& what);
  int openSocket(const std::string& host, uint16_t port, int timeoutMs);
  int handshake(const std::string& host, const TlsCheck& check, int timeoutMs);
  int checkKey(const std::string& host, const TlsCheck& check);
  int readSome(uint8_t* data, size_t size, int timeoutMs);
  int waitFd(short events, int timeoutMs);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  uint32_t nextSequence_ = 1;
  int receiveTimeoutMs_ = 30000;
  std::string error_;
  ModuleKeySeen keySeen_;
};

}  // namespace tavik::client
