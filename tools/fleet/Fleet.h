// What tavik-fleet knows of every module: how discovery describes it, what
// the last status polls said, what an administrator read from it, the key
// its admin port shows beside the one a person confirmed, and the log of
// its changes since the dashboard started. The discovery thread and the
// poller write here; the web side reads the modules as JSON views and
// hears of each change through the listener, with the view already built.
//
// Keys: the dashboard shares the PC tools' known modules
// (tools/client/KnownModules.h) and their rule, with one difference: it
// never stores a key by itself, its card runs included (constructing the
// fleet makes that the program's rule: a run uses a key never seen
// without storing it, and sends no password). A key it has not met is shown on
// the page (the "SHA256:..." the module logs and `tavikctl admin
// fingerprint` prints) and stored only when a person confirms it
// (confirmKey); until then connectAdmin() refuses the module before any
// password leaves. One
// module reached at two addresses (loopback and its Ethernet address)
// shows the same key and Ethernet address: it stays one module, the other
// address listed as its alias.
//
// Names: a person's name and location for a module (tools/client/
// ModuleNames.h) are shown in its view as "label", found by the Ethernet
// address and key its admin port showed; the file is read again when it
// changed (refreshNames), so a name given with tavikctl shows too.
//
// Thread-safe: one mutex guards every module, and no network I/O happens
// under it; the listeners are called after it is released. Internal to
// tools/fleet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/KnownPorts.h"
#include "tools/client/AdminClient.h"
#include "tools/client/Discovery.h"
#include "tools/client/ModuleNames.h"

namespace tavik::fleet {

using Json = nlohmann::json;

// What the printer says about itself (read now and then, not every poll).
struct PrinterInfo {
  std::string id;        // its identification, as discovery and open use it
  std::string firmware;  // the printer's firmware version
  std::string serial;
};

// One status poll of one module.
struct PollResult {
  bool answered = false;         // the module answered the status request
  bool printerAnswered = false;  // ... and the printer answered it
  uint32_t wordA = 0, wordB = 0;
  std::optional<bool> held;      // another client holds the printer
  std::optional<PrinterInfo> info;
  std::optional<int> ribbonType, ribbonRemaining;
  std::string error;             // why the module did not answer
};

// Where and how the poller reaches a module.
struct PollTarget {
  std::string id;
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::string printerId;  // "" when unknown
  bool lookAtKey = false;  // the module's key is to be looked at (lookAtKey())
};

// Where the fleet keeps the keys a person confirmed and where it meets a
// module's admin port (another port only in tests).
struct FleetKeyOptions {
  std::string knownModules;  // "" = the user's (KnownModules::defaultPath())
  uint16_t adminPort = ports::kAdmin;
  std::string moduleNames{};  // "" = the user's (ModuleNames::defaultPath())
};

class Fleet {
 public:
  // A module's view changed (the new view) or a line joined its log.
  using ChangeListener = std::function<void(const std::string& id, const Json& view)>;
  using LogListener = std::function<void(const std::string& id, const Json& entry)>;
  using Clock = std::chrono::system_clock;

  // Polls that fail in a row before a module reads "not answering".
  static constexpr int kFailuresToSilent = 2;
  static constexpr size_t kLogLines = 500;

  explicit Fleet(size_t maxModules = 256, FleetKeyOptions keys = {});

  void setListeners(ChangeListener change, LogListener log);

  // A discovery answer. A new module joins (unless the fleet is full);
  // false when it was not added and not known.
  bool sighted(const client::ModuleSighting& sighting);
  // A module named by address (--module, or added on the page). Discovery
  // may describe it later; until then it is polled on the admin port.
  bool add(const std::string& address);
  bool remove(const std::string& id);
  bool has(const std::string& id) const;

  void polled(const std::string& id, const PollResult& result);
  // What an administrator read or did, for the card and the log.
  void noteVersions(const std::string& id, const std::string& kernel, const std::string& fs);
  // An upgrade wrote these versions to the flash (what the module reports
  // from then on): they run after the module's next restart, and until
  // then the card shows the versions that run, the new ones as installed.
  void noteInstalled(const std::string& id, const std::string& kernel, const std::string& fs);
  // The module restarts (a reboot or factory reset it accepted): what an
  // upgrade installed is what runs from now on.
  void noteRestarting(const std::string& id);
  void noteOcp(const std::string& id, int enabled, int port, int tls);
  void note(const std::string& id, const std::string& text);

  // Looks at the key the module's admin port shows, sending nothing and
  // storing nothing (a blocking connection: call it off the event loop).
  // A module that shows the key and Ethernet address of another one joins
  // it. 0, or -1 with *error when the module does not answer.
  int lookAtKey(const std::string& id, int timeoutMs, std::string* error);
  // A person confirmed `fingerprint`, the key the page showed for the
  // module: stored in the known modules. 0; 1 when the module shows
  // another key now (the page must show it again); -1 with *error.
  int confirmKey(const std::string& id, const std::string& fingerprint, std::string* error);
  // Connects `admin` to the module's admin port when the module shows the
  // key a person confirmed; before any request, so no password leaves for
  // a module that is not that one. 0 when connected; otherwise the HTTP
  // status to answer (409 for a key to confirm or a changed key, 502 when
  // the module does not answer) with the JSON body in *refusal.
  int connectAdmin(client::AdminClient& admin, const std::string& id, int timeoutMs, Json* refusal);
  // The module's key as the page shows it: "state" ("unseen",
  // "unconfirmed", "confirmed", "changed"), "fingerprint", "stored",
  // "subject"; null for an unknown module.
  Json keyView(const std::string& id) const;
  // A person names the module (an empty label forgets its name): kept for
  // the Ethernet address and key its admin port showed. 0, or the HTTP
  // status to answer with *error (and the field at fault in *field): 400
  // for a label that is not valid, 404 for an unknown module, 409 while its
  // key has not been seen, 500 when the names file cannot be written (a
  // damaged file included: it is left as it is).
  int setName(const std::string& id, client::ModuleLabel label, std::string* error,
              std::string* field = nullptr);
  // Reads the names file again when it changed since the last read (a
  // stat, and a read only then) and republishes the views it changes.
  void refreshNames();
  // The module's name when it is named ("" otherwise: unnamed, a changed
  // key, an unknown module).
  std::string nameOf(const std::string& id) const;
  // The module an address stands for: its own id, the module it is an
  // alias of, or "" when neither.
  std::string idOf(const std::string& address) const;

  Json view(const std::string& id) const;
  Json views() const;
  Json log(const std::string& id) const;
  // Status words in words, as tavikctl status prints them.
  Json statusDetail(const std::string& id) const;
  std::vector<PollTarget> targets() const;
  // Grows whenever targets() would answer differently.
  uint64_t revision() const;
  // Modules discovery asks directly: those named by address that it has
  // not described yet, and those that stopped answering or never did
  // (their ports may have changed at a restart).
  std::vector<std::string> askDirectly() const;

 private:
  struct Module {
    std::string id;
    bool named = false;
    std::optional<client::ModuleSighting> sighting;
    bool polledOnce = false;
    bool answering = false;
    int failures = 0;
    Clock::time_point since{};       // of the current answering state
    Clock::time_point lastAnswer{};
    bool printerAnswered = false;
    uint32_t wordA = 0, wordB = 0;
    std::optional<bool> held;
    PrinterInfo info;
    std::optional<int> ribbonType, ribbonRemaining;
    std::optional<std::pair<std::string, std::string>> versions;    // running
    std::optional<std::pair<std::string, std::string>> installed;   // runs after a restart
    std::optional<Json> ocp;
    std::string headline;            // the last logged state
    std::deque<Json> log;
    Json published;                  // the last view handed to the listener
    std::string keySeen;             // the admin port's key, "" until looked at
    std::string keySubject;          // its certificate's "CN=<Ethernet address>"
    std::string keyStored;           // what the known modules hold for it
    bool keyDue = true;              // to be looked at (first, and after a silence)
    std::vector<std::string> aliases;  // other addresses of the same module
  };

  Module* find(const std::string& id);
  const Module* find(const std::string& id) const;
  Json viewOf(const Module& m) const;
  static Json keyJson(const Module& m);
  Json labelJson(const Module& m) const;  // under mutex_
  // Records what a connection saw of the module's key (under the lock) and
  // folds a module that turns out to be another's alias into it.
  void recordKey(Module& m, const client::ModuleKeySeen& seen,
                 std::vector<std::pair<std::string, Json>>* views,
                 std::vector<std::pair<std::string, Json>>* logs);
  void recordKey(const std::string& id, const client::ModuleKeySeen& seen);
  client::TlsCheck keyCheck(client::TlsCheck::Mode mode) const;
  // Appends to the module's log; the entry is queued for the listener.
  void addLog(Module& m, const std::string& text, std::vector<std::pair<std::string, Json>>* out);
  // Queues the view when it differs from the last one handed out.
  void publish(Module& m, std::vector<std::pair<std::string, Json>>* out);
  void deliver(std::vector<std::pair<std::string, Json>> views,
               std::vector<std::pair<std::string, Json>> logs);

  const size_t maxModules_;
  const FleetKeyOptions keys_;
  std::atomic<uint64_t> revision_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Module> modules_;  // guarded by mutex_
  std::vector<std::string> order_;         // first seen first; guarded by mutex_
  std::map<std::string, std::string> aliases_;  // address -> module id; guarded by mutex_
  const client::ModuleNames names_;
  std::vector<client::NamedModule> named_;  // the names file as last read; guarded by mutex_
  std::string namesError_;                  // why it could not be read; guarded by mutex_
  std::string namesStamp_;                  // its inode, size and time then; guarded by mutex_
  ChangeListener change_;
  LogListener logListener_;
};

// Milliseconds since 1970 (what the page's Date takes).
int64_t epochMs(Fleet::Clock::time_point t);

}  // namespace tavik::fleet
