// The modules this user has met, by address, with the fingerprint of the
// key each one showed the first time: the PC tools' known_hosts. One line
// per module, "ADDRESS SHA256:...", in $XDG_CONFIG_HOME/tavik/known_modules
// (or ~/.config/tavik/known_modules); lines starting with '#' and lines
// this code does not understand are kept as they are.
//
// Public face of tools/client for the trust store; TvnpConnection consults
// it for every connection that checks the module, so every tool built on
// the client library (tavikctl, tavik-cards, the CUPS backend, tavik-fleet)
// shares one store and one rule, judgeKey() below. Each change rewrites
// the file whole (new file, rename) under a lock on its directory, so that
// two tools storing at once both keep their line. The file is the user's
// alone (0600, its folder 0700) whatever the umask: a line put in by
// someone else would be a module trusted without the user.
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
  // the directory (mode 0700) when needed and writes the file 0600. 0, or
  // -1 with *error (also for a text that is not a fingerprint).
  int store(const std::string& address, const std::string& fingerprint, std::string* error) const;

 private:
  std::string path_;
};

// What a connection that checks the module found, given what it was told
// to trust. A pure decision: no file, no socket.
enum class KeyVerdict {
  kKnown,        // the stored key
  kFirstUse,     // nothing stored for the address: trust it and store it
  kUnconfirmed,  // nothing stored, and a person must confirm it first: refuse
  kChanged,      // another key than the stored one: refuse
  kAcceptedNew,  // another key than the stored one, accepted on request
  kPinned,       // the pinned key
  kNotPinned,    // not the pinned key: refuse
};

// How a tool meets a key it has never seen. A tool a person runs at a
// terminal shows the key as it stores it (tavikctl, tavik-cards, the CUPS
// backend's log); one that cannot show it before it would send a password
// (the dashboard, acting for a person in a browser) asks that person to
// confirm the key first and sends nothing until then.
// A tool that only reads or prints through a module and sends no password
// (the dashboard's card runs) may use a key never seen for that one
// connection, as it would a plain one, without storing it: storing is a
// person's confirmation.
enum class FirstKey {
  kStoreAndShow,
  kConfirmFirst,
  kUseUnstored,
};

// How this program meets a key never seen where a check does not say
// otherwise (TlsCheck's default): kStoreAndShow, unless the program acts
// for a person it cannot show the key to first and said so once at start
// (tavik-fleet: its card runs then store no key behind that person's
// back). Thread-safe.
FirstKey defaultFirstKey();
void setDefaultFirstKey(FirstKey first);

// The one rule: a pin decides alone; else the stored key must match (a
// changed key is refused unless the person asked for the new one); an
// unknown key is stored, used unstored, or waits for a person, as `first`
// says (kFirstUse for the first two: only kStoreAndShow stores it).
KeyVerdict judgeKey(const std::string& presented, const std::string& stored, const std::string& pin,
                    bool acceptNewKey, FirstKey first = FirstKey::kStoreAndShow);
// True for the verdicts that let the connection go on.
bool keyAccepted(KeyVerdict verdict);

// A fingerprint as the tools print and take it: "SHA256:" and 43 base64
// characters.
bool validFingerprint(const std::string& text);

}  // namespace tavik::client
