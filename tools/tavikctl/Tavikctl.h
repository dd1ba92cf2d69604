// What the parts of tavikctl share: the options, the connection to the
// module (Session), the command words, and the verb tables. Internal to
// tools/tavikctl.
//
// A verb is one row: its name, its lines of the usage text and the function
// that runs it. Each file of verbs offers its table (printerVerbs() in
// verbs_printer.cc); main.cc joins the tables in the order of verbGroups().
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/KnownPorts.h"
#include "tools/client/TvnpClient.h"

namespace tavikctl {

using tavik::client::Reply;

struct Options {
  std::string host = getenv("TAVIK_HOST") ? getenv("TAVIK_HOST") : "127.0.0.1";
  int port = tavik::ports::kDefaultSdk;
  bool tls = false;
  // Neither --tls nor --plain nor --port: ask the module (discovery type 1)
  // for its command port and whether it speaks TLS there.
  bool autoPort = true;
  int spoolPort = tavik::ports::kDefaultSpool;
  std::string user, password;
  int timeoutMs = 30000;
  bool json = false;
  // How TLS knows the module (tavik::client::TlsCheck): by default its key
  // must be the one stored at first contact.
  bool anonymous = false;     // --anonymous: the anonymous suite, nothing checked
  std::string pin;            // --pin SHA256:...
  bool acceptNewKey = false;  // --accept-new-key
};

// The key check the options ask for.
tavik::client::TlsCheck tlsCheck(const Options& o);
// Connects `conn` to the module's port; with tls, checks the module's key
// as the options say. Prints what the user must know (a first contact, a
// changed key, a module without a certificate) on standard error. 0, or -1
// with the reason printed.
int connectModule(tavik::client::TvnpConnection* conn, const Options& o, uint16_t port, bool tls);
// The same report for a connection made elsewhere (AdminClient) whose
// connect returned `result`: 0, or -1 with the reason printed.
int reportModuleKey(const tavik::client::TvnpConnection& conn, const Options& o, uint16_t port,
                    int result);

std::string jsonEscape(const std::string& s);
// The text as a quoted JSON string.
inline std::string jsonText(const std::string& s) { return "\"" + jsonEscape(s) + "\""; }
bool parseInt(const std::string& s, long long* out);

// The one connection the commands after the options share, opened at the
// first command that needs it.
class Session {
 public:
  explicit Session(const Options& o) : o_(o) {}

  int ensureConnected();
  // Runs one request and prints the generic outcome. Returns 0 when the
  // module answered success, 1 when it refused, -1 without an answer.
  int run(const std::string& name, uint16_t id, const std::vector<std::vector<uint8_t>>& args,
          Reply* reply, bool printGeneric = true);
  // Prints a reply as text, or as one JSON object with `extraJson` added.
  void report(const std::string& name, const Reply& r, const std::string& extraJson);

  bool json() const { return o_.json; }
  // The handle that open returned (0 before).
  uint32_t handle() const { return handle_; }
  void setHandle(uint32_t handle) { handle_ = handle; }
  std::vector<uint8_t> handleArg() const;
  const Options& options() const { return o_; }

 private:
  Options o_;
  tavik::client::TvnpConnection conn_;
  uint32_t handle_ = 0;
};

// The command words after the options, read front to back.
class Words {
 public:
  explicit Words(std::vector<std::string> words) : words_(std::move(words)) {}
  bool done() const { return next_ >= words_.size(); }
  size_t left() const { return words_.size() - next_; }
  // A word ahead without taking it ("" past the end).
  const std::string& peek(size_t ahead = 0) const;
  std::string take();
  // Takes the next word when it is a number.
  bool takeInt(long long* value);
  // Whether a word of the command line names a verb (and so ends the
  // optional arguments of the verb before it).
  bool isVerb(const std::string& word) const;

 private:
  std::vector<std::string> words_;
  size_t next_ = 0;
};

struct Verb;

// What a verb runs with.
struct Call {
  const Options& options;
  Session& session;
  Words& words;
  const Verb& verb;
};

// One verb. `run` returns 0 on success, 1 when the module refused, 2 for a
// usage error (the tool then stops), or -1 when the module did not answer.
struct Verb {
  const char* name;
  const char* help;  // its lines of the usage text ("" when a neighbour's cover it)
  int (*run)(Call& call);
  // For the verbs that are one device command with numbers after the handle.
  uint16_t command = 0;
  int numbers = 0;
};

// Opens the printer on the session's connection (the printer's own ID when
// `device` is empty) and keeps the handle. With `busyWaitMs`, a printer
// held by another connection is asked for again every 100 ms for that long
// before busy is reported. 0, 1 when refused, -1 without an answer.
int openPrinter(Session& s, const std::string& device, int busyWaitMs = 0);

// The verb tables, one per file.
std::span<const Verb> nameVerbs();  // verbs_names.cc: discovery and module names
std::span<const Verb> printerVerbs();
std::span<const Verb> cardVerbs();    // verbs_card.cc: the encoders
std::span<const Verb> adminVerbs();  // verbs_admin.cc: the module itself, admin port

// Every verb table, in the order of the usage text.
std::vector<std::span<const Verb>> verbGroups();
const Verb* findVerb(const std::string& name);

}  // namespace tavikctl
