// tavik-fleet's HTTPS identity: the certificate and key it serves with,
// either given (--tls-cert, --tls-key: PEM files, the certificate file
// possibly followed by its chain) or made at the first start and kept in
// the dashboard's data folder (https-cert.pem, https-key.pem, the key
// readable by its owner only) for every later start. A person checks the
// certificate's SHA-256 fingerprint, printed at start, on the browser's
// first visit.
//
// Owns the TLS context HttpServer::useTls() takes. Not thread-safe: built
// once at start. Internal to tools/fleet.
#pragma once

#include <string>

struct ssl_ctx_st;

namespace tavik::fleet {

class ServerCertificate {
 public:
  static constexpr const char* kCertFile = "https-cert.pem";
  static constexpr const char* kKeyFile = "https-key.pem";
  // A made certificate is good for this long (what browsers accept for a
  // certificate a person trusts by hand); one with less than
  // kRenewDays left is made again at start.
  static constexpr int kValidDays = 825;
  static constexpr int kRenewDays = 30;

  ServerCertificate() = default;
  ~ServerCertificate();
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  // The certificate (chain) and key in these PEM files. False with a
  // reason.
  bool load(const std::string& certFile, const std::string& keyFile, std::string* error);
  // The pair kept in `dir`, made there first (the folder too, mode 0700)
  // when missing or about to expire. `address` is named in a made
  // certificate beside localhost and this PC's name. A pair that is there
  // but unreadable is left alone: false with a reason.
  bool loadOrMake(const std::string& dir, const std::string& address, std::string* error);

  ssl_ctx_st* context() const { return context_; }
  // "AB:CD:..." the SHA-256 of the certificate, as browsers show it.
  const std::string& fingerprint() const { return fingerprint_; }
  // True when loadOrMake() made a new pair at this start.
  bool made() const { return made_; }

 private:
  ssl_ctx_st* context_ = nullptr;
  std::string fingerprint_;
  bool made_ = false;
};

}  // namespace tavik::fleet
