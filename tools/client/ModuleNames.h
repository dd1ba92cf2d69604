// The names and locations people give their modules ("Front desk",
// "Hall, left of the door"), kept by the PC tools so that three identical
// printers can be told apart. A name belongs to the module, not to an
// address: it is kept by the module's Ethernet address and the key its
// admin port shows (its certificate's "CN=<Ethernet address>" and key
// fingerprint). A module that moves to another address keeps its name; a
// module that shows another key under the same Ethernet address (reset,
// replaced, or someone in its place) does not inherit the name silently:
// it reads as "key changed" until a person names it again.
//
// One line per module, "MAC<TAB>SHA256:...<TAB>NAME<TAB>LOCATION", in
// module_names beside the known modules ($XDG_CONFIG_HOME/tavik/, else
// ~/.config/tavik/). Every change rewrites the file whole under a lock on
// its folder (PrivateFile.h): a crash leaves the old file or the new one.
// A line this code cannot read makes the file damaged: reading it fails
// with the line's number, and nothing is written over it until a person
// has mended or moved it.
//
// Public face of tools/client for module names; tavikctl, tavik-fleet,
// tavik-cards and the CUPS backend share it. The methods read the file at
// each call; they are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KnownPorts.h"

namespace tavik::client {

// Who a module is: the Ethernet address its certificate names, upper case
// "00:1B:2C:3D:4E:5F", and its key's fingerprint.
struct ModuleIdentity {
  std::string mac;
  std::string fingerprint;
  bool known() const { return !mac.empty() && !fingerprint.empty(); }
};

struct ModuleLabel {
  std::string name;
  std::string location;  // "" when none was given
};

// One line of the file.
struct NamedModule {
  ModuleIdentity identity;
  ModuleLabel label;
};

enum class NameState {
  kUnnamed,     // no name for this Ethernet address
  kNamed,       // the name given to this Ethernet address and key
  kKeyChanged,  // a name was given to this Ethernet address with another key
};

// "unnamed", "named", "key changed".
const char* nameStateWord(NameState state);

struct NameFound {
  NameState state = NameState::kUnnamed;
  // kNamed: the module's name. kKeyChanged: the name given to the module
  // with its old key, to show beside the warning (never as its title).
  ModuleLabel label;
  std::string storedKey;  // kKeyChanged: the key the name was given with
};

// Longest name and location, in characters.
inline constexpr size_t kMaxModuleName = 64;
inline constexpr size_t kMaxModuleLocation = 128;

// Checks a label as a person typed it and makes it the stored form
// (blanks around it taken away). The name is needed (1 to 64 characters),
// the location optional (up to 128); both UTF-8 without control
// characters. 0, or -1 with the reason in *error, naming the field.
int checkModuleLabel(ModuleLabel* label, std::string* error, std::string* field = nullptr);

// The Ethernet address in a certificate subject ("CN=00:1b:2c:3d:4e:5f"),
// upper case; "" when the subject names none.
std::string macOfSubject(const std::string& subject);

// What the list says about `who`. A pure decision: no file.
NameFound matchName(const std::vector<NamedModule>& all, const ModuleIdentity& who);

class ModuleNames {
 public:
  // `path` "" means defaultPath().
  explicit ModuleNames(std::string path = "");

  // module_names beside KnownModules::defaultPath(); "" without a home.
  static std::string defaultPath();
  const std::string& path() const { return path_; }

  // Every named module. A missing file has none. -1 with *error when the
  // file cannot be read or is damaged.
  int list(std::vector<NamedModule>* out, std::string* error) const;
  // The name of `who` into *found. 0, or -1 with *error (as list()).
  int find(const ModuleIdentity& who, NameFound* found, std::string* error) const;
  // Names the module (replacing what its Ethernet address had, whatever
  // the key: a person names it anew); a label with neither name nor
  // location forgets it. The label is checked (checkModuleLabel). 0, or
  // -1 with *error: a bad label or identity, a damaged file (left as it
  // is), or a write that failed (the old file stays).
  int set(const ModuleIdentity& who, ModuleLabel label, std::string* error) const;

 private:
  std::string path_;
};

// Looks at the key the module's admin port shows (a TLS handshake; nothing
// is sent, stored or refused) and reads its identity from it. 0, or -1
// with *error when the module does not answer or shows no certificate.
int identifyModule(const std::string& host, int timeoutMs, ModuleIdentity* out, std::string* error,
                   uint16_t adminPort = ports::kAdmin);

}  // namespace tavik::client
