// The modules this user has met, by address, with the fingerprint of the
// key each one showed the first time: the PC tools' known_hosts. One line
// per module, "ADDRESS SHA256:...", in $XDG_CONFIG_HOME/tavik/known_modules
// (or ~/.config/tavik/known_modules); lines starting with '#' and lines
// this code does not understand are kept as they are.
//
// Public face of tools/client for the trust store; TvnpConnection consults
// it for every connection that checks the module, so every tool built on
// the client library shares one store with tavikctl. Each
// change rewrites the file whole (new file, rename) under a lock on its
// directory, so that two tools storing at once both keep their line.
#pragma once

#include <string>

namespace tavik::client {

class KnownModules {
 public:
  // `path` "" means defaultPath().
  explicit KnownModules(std::string path = "");

  // $XDG_CONFIG_HOME/tavik/known_modules, else $HOME/.config/tavik/...,
  // else the password database's home; "" when there is no home at all.
  static std::string defaultPath();

  const std::string& path() const { return path_; }

  // The fingerprint stored for `address` into *fingerprint ("" when none).
  // 0, or -1 with the reason in *error when the file exists but cannot be
  // read.
  int find(const std::string& address, std::string* fingerprint, std::string* error) const;
  // Stores `fingerprint` for `address`, replacing any line for it; creates
  // the directory (mode 0700) when needed. 0, or -1 with *error.
  int store(const std::string& address, const std::string& fingerprint, std::string* error) const;

 private:
  std::string path_;
};

// What a connection that checks the module found, given what it was told
// to trust. A pure decision: no file, no socket.
enum class KeyVerdict {
  kKnown,        // the stored key
  kFirstUse,     // nothing stored for the address: trust it and store it
  kChanged,      // another key than the stored one: refuse
  kAcceptedNew,  // another key than the stored one, accepted on request
  kPinned,       // the pinned key
  kNotPinned,    // not the pinned key: refuse
};
KeyVerdict judgeKey(const std::string& presented, const std::string& stored, const std::string& pin,
                    bool acceptNewKey);
// True for the verdicts that let the connection go on.
bool keyAccepted(KeyVerdict verdict);

// A fingerprint as the tools print and take it: "SHA256:" and 43 base64
// characters.
bool validFingerprint(const std::string& text);

}  // namespace tavik::client
