// tavikctl admin ...: the module's own administration over the admin port
// (11111, always TLS): settings records by field name, user accounts,
// firmware upgrade with a progress bar, reboot, reset, versions, USB ports,
// the Ethernet address and the module's key. Every request carries the
// administrator's name and password; the password is asked for on the
// terminal when not given, and sent only once the module's key has passed
// the check.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/KnownPorts.h"
#include "config/RecordFields.h"
#include "tools/client/AdminClient.h"
#include "tools/client/PrintableText.h"
#include "tools/tavikctl/Tavikctl.h"

namespace tavikctl {
namespace {

namespace client = tavik::client;
namespace ports = tavik::ports;

// The port that fingerprint connects to itself; connect hands it only to reportModuleKey, which
// names it in what it prints.
constexpr uint16_t kAdminPort = ports::kAdmin;
// The module erases, lets the flash settle for 10 s, writes and reads back
// before it answers an upgrade.
constexpr int kUpgradeAnswerMs = 180000;

// Printed after every admin usage error; main's usage text shows only the short admin row from
// kAdminVerbs.
const char kAdminUsage[] =
    "usage: tavikctl [--host ADDR] [--user U] [--password P] [--json] admin VERB ...\n"
    "  (admin port 11111 over TLS; user \"admin\" unless --user; the password is\n"
    "  asked for when --password is not given)\n"
    "  config get sys|svc|ocp              show a settings record by field name\n"
    "  config set sys|svc|ocp NAME=VALUE... change fields (read, change, write);\n"
    "                                      they apply at the next start of the module\n"
    "  users list | add NAME PASSWORD | del NAME | passwd NAME PASSWORD\n"
    "  upgrade IMAGE                       write a firmware image (see tavik-mkimage)\n"
    "  versions | usb | ethernet           what the module reports about itself\n"
    "  fingerprint                         the module's key, beside the one stored\n"
    "                                      for it (no password, nothing stored)\n"
    "  reboot                              restart the module and its printer\n"
    "  reset [--yes]                       remove every setting and account, then\n"
    "                                      restart; asks before it acts unless --yes\n";

// Reads a line from the terminal without echo; false when there is none.
bool askHidden(const char* prompt, std::string* out) {
  // The prompt and answer use /dev/tty rather than standard input and output, so a password can be
  // asked for even when those are redirected; with no terminal at all it returns false and connect
  // gives up.
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return false;
  std::fputs(prompt, tty);
  std::fflush(tty);
  termios old{};
  // restore records whether the terminal settings could be read; only then is echo turned off, and
  // the same flag decides whether they are put back.
  bool restore = ::tcgetattr(fileno(tty), &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  // fgets keeps at most 255 characters, so a longer typed password is cut there.
  char line[256];
  bool ok = std::fgets(line, sizeof line, tty) != nullptr;
  // The settings are put back before ok is looked at, so a failed read still leaves echo on.
  if (restore) ::tcsetattr(fileno(tty), TCSAFLUSH, &old);
  // The user's Enter was not echoed, so this newline ends the prompt line.
  std::fputs("\n", tty);
  std::fclose(tty);
  if (!ok) return false;
  *out = line;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return true;
}

// Asks a yes/no question; the answer is read from standard input, so that
// "echo y | tavikctl admin reset" works too. Nothing to read means no.
bool confirm(const std::string& question) {
  // The question goes to standard error so that standard output holds only results, as --json
  // expects.
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  char line[16] = {};
  // Only the first character counts: "yes" and "Y" mean yes, while an empty line or end of input
  // means no.
  bool yes = std::fgets(line, sizeof line, stdin) != nullptr && (line[0] == 'y' || line[0] == 'Y');
  // When the answer is piped it is not echoed, so this newline ends the prompt line.
  if (!isatty(fileno(stdin))) std::fputs("\n", stderr);
  return yes;
}

// Keeps its own copy of the options because connect fills in the user and password. admin_ exists
// only after connect, so every method except fingerprint, fail and usage needs connect to have
// returned 0 first, as runAdmin ensures.
class Admin {
 public:
  explicit Admin(const Options& o) : o_(o) {}

  int connect() {
    // With no --user the account is "admin".
    if (o_.user.empty()) o_.user = "admin";
    // askHidden runs only when --password was not given.
    if (o_.password.empty() && !askHidden(("password for " + o_.user + ": ").c_str(), &o_.password)) {
      std::fprintf(stderr, "tavikctl: admin: no password given and no terminal to ask on\n");
      return -1;
    }
    admin_ = std::make_unique<client::AdminClient>(o_.user, o_.password);
    // The password leaves only once the module's key has passed the check.
    int r = admin_->connect(o_.host, o_.timeoutMs, tlsCheck(o_));
    // reportModuleKey turns the connect result into 0, or -1 with the reason already printed.
    return reportModuleKey(admin_->connection(), o_, kAdminPort, r);
  }

  // The key the module shows on its admin port, beside what this user has
  // stored for it (or the pin). Sends nothing, needs no password, stores
  // nothing. 0 when the key is the known one or none is stored yet, 1 when
  // it differs.
  int fingerprint() {
    // Any mode but a pin becomes kShow, so the key is only looked at; with a pin the mismatch is
    // judged below from the verdict.
    client::TlsCheck check = tlsCheck(o_);
    if (check.mode != client::TlsCheck::Mode::kPin) check.mode = client::TlsCheck::Mode::kShow;
    client::TvnpConnection conn;
    // A refused pin still leaves keySeen filled and falls through; any other failure is printed
    // and gives 1.
    if (conn.connect(o_.host, kAdminPort, check, o_.timeoutMs) < 0) {
      // A pin that does not match is reported below like a stored key.
      if (!conn.keySeen().refused) {
        std::fprintf(stderr, "tavikctl: %s:%d: %s\n", o_.host.c_str(), kAdminPort,
                     conn.error().c_str());
        return 1;
      }
    }
    // Only the key seen during the handshake is needed, so the connection closes at once without a
    // request.
    conn.close();
    const client::ModuleKeySeen& key = conn.keySeen();
    std::string state, text;
    bool differs = false;
    // Three cases: with a pin the verdict decides; with nothing stored the state is "none" and
    // differs stays false (return 0); otherwise the two fingerprint strings are compared, so a
    // stored key unlike the shown one gives "different" and 1.
    if (!o_.pin.empty()) {
      differs = key.verdict != client::KeyVerdict::kPinned;
      state = differs ? "different" : "same";
      text = differs ? "NOT the pinned key " + o_.pin : "the pinned key";
    } else if (key.stored.empty()) {
      state = "none";
      text = "not stored yet for " + o_.host + " (" + key.storePath +
             "); the first connection stores it";
    } else {
      differs = key.stored != key.fingerprint;
      state = differs ? "different" : "same";
      text = (differs ? "DIFFERS from the key stored for " + o_.host + ", " + key.stored
                      : "the key stored for " + o_.host) + " (" + key.storePath + ")";
    }
    // known_as is the pin when one was given, else the stored fingerprint, which is empty when
    // none is stored.
    if (o_.json) {
      std::printf("{\"command\":\"admin fingerprint\",\"ok\":%s,\"fingerprint\":%s,"
                  "\"subject\":%s,\"stored\":%s,\"known_as\":%s}\n",
                  differs ? "false" : "true", jsonText(key.fingerprint).c_str(),
                  jsonText(key.subject).c_str(), jsonText(state).c_str(),
                  jsonText(o_.pin.empty() ? key.stored : o_.pin).c_str());
    } else {
      // The subject comes from the module's certificate, so it passes through printableText before
      // it is shown.
      std::printf("%s  %s\n  %s\n", key.fingerprint.c_str(), client::printableText(key.subject).c_str(),
                  text.c_str());
    }
    return differs ? 1 : 0;
  }

  // Prints why a call failed (1 refused, -1 no answer) and returns rc.
  int outcome(const char* what, int rc) {
    // rc from AdminClient: 0 success, below 0 no answer, above 0 refused; the return is narrowed
    // to 0, -1 or 1.
    if (rc == 0) return 0;
    if (rc < 0) {
      std::fprintf(stderr, "tavikctl: admin %s: %s\n", what, admin_->error().c_str());
      return -1;
    }
    const Reply& r = admin_->reply();
    // In JSON mode a refusal is a JSON line on standard output so that scripts see it; in text
    // mode it goes to standard error.
    if (o_.json) {
      std::printf("{\"command\":\"admin %s\",\"ok\":false,\"flags\":%u,\"result\":%u}\n", what,
                  r.header.flags, r.result());
    } else {
      // The code treats result 0x80000300 as a failed login and adds that hint.
      std::fprintf(stderr, "tavikctl: admin %s: refused (flags 0x%04X, result 0x%08X)%s\n", what,
                   r.header.flags, r.result(),
                   r.result() == 0x80000300u ? ": wrong user name or password" : "");
    }
    return 1;
  }

  // Prints a plain success, or its JSON line with extra members.
  void done(const char* what, const std::string& text, const std::string& json = "") {
    // json is appended right after "ok":true, so it must begin with a comma; in text mode an empty
    // text prints nothing.
    if (o_.json) std::printf("{\"command\":\"admin %s\",\"ok\":true%s}\n", what, json.c_str());
    else if (!text.empty()) std::printf("%s\n", client::printableLines(text).c_str());
  }

  // describeRecord turns the record bytes into name and value pairs, shown in record order.
  int configGet(const tavik::RecordKind& k) {
    std::vector<uint8_t> bytes;
    if (int rc = outcome("config get", admin_->getRecord(k, &bytes))) return rc;
    auto fields = tavik::describeRecord(k, bytes);
    std::string text = std::string(k.word) + ": " + k.title;
    std::string json = ",\"record\":\"" + std::string(k.word) + "\",\"fields\":{";
    for (size_t i = 0; i < fields.size(); ++i) {
      text += "\n  " + fields[i].first + "=" + fields[i].second;
      bool number = fields[i].second.find('.') == std::string::npos;
      json += (i ? "," : "") + jsonText(fields[i].first) + ":" +
              (number ? fields[i].second : jsonText(fields[i].second));
    }
    done("config get", text, json + "}");
    return 0;
  }

  // The assignments are applied twice: first to a zeroed buffer of the record's size, so that a
  // bad name or value fails before any request, then to the record the module holds.
  int configSet(const tavik::RecordKind& k, const std::vector<std::string>& assignments) {
    if (assignments.empty()) return usage("config set needs NAME=VALUE");
    // A mistyped name or a value out of its range is refused before the
    // module is asked anything.
    std::vector<uint8_t> bytes(k.size, 0);
    std::string error;
    for (const auto& a : assignments)
      if (!tavik::setRecordField(k, a, &bytes, &error)) return fail("config set", error);
    // getRecord replaces the zeroed bytes with the stored record; a failure here is reported as
    // "config get".
    if (int rc = outcome("config get", admin_->getRecord(k, &bytes))) return rc;
    // This second pass changes only the named fields of the stored record.
    for (const auto& a : assignments)
      if (!tavik::setRecordField(k, a, &bytes, &error)) return fail("config set", error);
    // What the stored record brings along (an older tool's value) is named
    // here rather than refused by the module without a field.
    std::string field;
    // The whole record is checked, including fields not being set, and the offending field is
    // named so the user can set it in the same command.
    if (tavik::recordOutOfRange(k, bytes, &field, &error))
      return fail("config set", "stored " + std::string(k.word) + " record: " + error + " (set " +
                                    field + " too)");
    if (int rc = outcome("config set", admin_->setRecord(k, bytes))) {
      // For result 0xFFFFFFFF the module's own refusal text is added, in text mode only.
      if (rc == 1 && admin_->reply().result() == 0xFFFFFFFFu && !o_.json)
        std::fprintf(stderr, "  (%s)\n", admin_->refusal().c_str());
      return rc;
    }
    // A sys record applies at the next boot; the others at the next start.
    done("config set", std::string(k.word) + " written; it applies at the next " +
                           (k.word == std::string("sys") ? "boot" : "start") + " of the module");
    return 0;
  }

  int users(const std::vector<std::string>& w) {
    std::string verb = w.empty() ? "" : w[0];
    // list takes no more words, and in text mode prints one name per line with no JSON.
    if (verb == "list" && w.size() == 1) {
      std::vector<std::string> names;
      if (int rc = outcome("users list", admin_->listUsers(&names))) return rc;
      if (!o_.json) {
        for (const auto& n : names) std::printf("%s\n", client::printableText(n).c_str());
        return 0;
      }
      std::string json = ",\"users\":[";
      for (size_t i = 0; i < names.size(); ++i) json += (i ? "," : "") + jsonText(names[i]);
      done("users list", "", json + "]");
      return 0;
    }
    // 2 means no form matched; in that case nothing has been sent.
    int rc = 2;
    if (verb == "add" && w.size() == 3) rc = admin_->addUser(w[1], w[2]);
    else if (verb == "del" && w.size() == 2) rc = admin_->deleteUser(w[1]);
    else if (verb == "passwd" && w.size() == 3) rc = admin_->changePassword(w[1], w[2]);
    if (rc == 2) return usage("users list | add NAME PASSWORD | del NAME | passwd NAME PASSWORD");
    std::string what = "users " + verb;
    if (int failed = outcome(what.c_str(), rc)) return failed;
    // w[1] exists here, because each form that reaches this line has two or three words.
    done(what.c_str(), what + " " + w[1] + ": done");
    return 0;
  }

  int upgrade(const std::string& file) {
    // The whole image is read into memory before anything is sent.
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A file that could not be opened fails without reaching end of file and is reported; an empty
    // readable file passes with zero bytes.
    if (!in.eof() && !in) return fail("upgrade", "cannot read " + file);
    auto bar = [&](size_t sent, size_t total) {
      if (o_.json) return;
      // The bar is 40 characters wide: with 1000 of 4000 bytes sent, 10 are filled and 25% is
      // shown.
      int filled = int(sent * 40 / total);
      std::fprintf(stderr, "\rsending [%s%s] %3zu%%", std::string(size_t(filled), '#').c_str(),
                   std::string(size_t(40 - filled), ' ').c_str(), sent * 100 / total);
    };
    // Called once sending ends; kUpgradeAnswerMs leaves room for the erase, settle, write and
    // check that follow.
    auto sent = [&] {
      if (!o_.json)
        std::fprintf(stderr, "\nsent %zu bytes; the module now erases, writes and checks its flash "
                             "(this takes at least 10 s)...\n", image.size());
    };
    int rc = admin_->upgrade(image, kUpgradeAnswerMs, bar, sent);
    if (rc < 0) return fail("upgrade", admin_->error());
    if (rc > 0) {
      const Reply& r = admin_->reply();
      // Unlike outcome, this prints no JSON line; the refusal text is added only for results
      // 0x80000304 and 0x80000300.
      std::fprintf(stderr, "tavikctl: admin upgrade: refused (flags 0x%04X, result 0x%08X)%s\n",
                   r.header.flags, r.result(),
                   r.result() == 0x80000304u || r.result() == 0x80000300u
                       ? (": " + admin_->refusal()).c_str()
                       : "");
      return 1;
    }
    done("upgrade", "upgrade: written and checked; it runs after the next reboot",
         ",\"bytes\":" + std::to_string(image.size()));
    return 0;
  }

  int restart(bool reset, bool yes) {
    const char* what = reset ? "reset" : "reboot";
    // A reset cannot be taken back: it asks first. A reboot does not.
    if (reset && !yes &&
        !confirm("Remove every setting and account of " + o_.host + " and reboot it?")) {
      std::fprintf(stderr, "tavikctl: admin %s: not confirmed (give --yes)\n", what);
      return 1;
    }
    // reset and reboot share one path; only the request differs.
    if (int rc = outcome(what, reset ? admin_->reset() : admin_->reboot())) return rc;
    done(what, std::string(what) + ": the module restarts in about 3 seconds");
    return 0;
  }

  // Any verb other than versions or usb is taken as ethernet; runAdmin passes only these three.
  int info(const std::string& verb) {
    std::string a, b;
    if (verb == "versions") {
      if (int rc = outcome("versions", admin_->versions(&a, &b))) return rc;
      done("versions", "kernel (mtd3)       " + a + "\nfile system (mtd4)  " + b,
           ",\"kernel\":" + jsonText(a) + ",\"filesystem\":" + jsonText(b));
    } else if (verb == "usb") {
      if (int rc = outcome("usb", admin_->usbPorts(&a))) return rc;
      // The trailing newline is dropped so that neither the text nor the JSON value ends with it.
      if (!a.empty() && a.back() == '\n') a.pop_back();
      done("usb", a, ",\"ports\":" + jsonText(a));
    } else {
      if (int rc = outcome("ethernet", admin_->ethernet(&a))) return rc;
      done("ethernet", a, ",\"mac\":" + jsonText(a));
    }
    return 0;
  }

  // Local errors use exit code 1, the same as a refusal.
  int fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "tavikctl: admin %s: %s\n", what, why.c_str());
    return 1;
  }
  // Static so that runAdmin can report usage before anything connects; 2 makes main stop with that
  // code.
  static int usage(const std::string& what) {
    std::fprintf(stderr, "tavikctl: admin: %s\n%s", what.c_str(), kAdminUsage);
    return 2;
  }

 private:
  Options o_;
  std::unique_ptr<client::AdminClient> admin_;
};

// "admin" takes every word after it.
int runAdmin(Call& call) {
  // admin takes every remaining word, so no verb can follow it on the command line; --yes or -y
  // anywhere among them is removed and noted.
  std::vector<std::string> w;
  bool yes = false;
  while (!call.words.done()) {
    std::string a = call.words.take();
    if (a == "--yes" || a == "-y") yes = true;
    else w.push_back(a);
  }
  if (w.empty() || w[0] == "help") return Admin::usage(w.empty() ? "what shall it do?" : "help");
  const std::string verb = w[0];
  // Check the words before asking for a password.
  const tavik::RecordKind* kind = nullptr;
  if (verb == "config") {
    // recordKind gives null for an unknown record word; the assignment inside the condition keeps
    // the kind for configGet or configSet.
    if (w.size() < 3 || (w[1] != "get" && w[1] != "set") || !(kind = tavik::recordKind(w[2])))
      return Admin::usage("config get|set sys|svc|ocp");
    if (w[1] == "get" && w.size() != 3) return Admin::usage("config get takes no more words");
  } else if (verb == "upgrade") {
    if (w.size() != 2) return Admin::usage("upgrade IMAGE");
  } else if (verb == "reboot" || verb == "reset" || verb == "versions" || verb == "usb" ||
             verb == "ethernet") {
    if (w.size() != 1) return Admin::usage(verb + " takes no more words");
  } else if (verb == "fingerprint") {
    if (w.size() != 1) return Admin::usage("fingerprint takes no more words");
    // fingerprint is dispatched before connect, so it needs no password and sends no request.
    if (call.options.anonymous) return Admin::usage("fingerprint needs the certificate suites, not --anonymous");
    return Admin(call.options).fingerprint();
  } else if (verb != "users") {
    return Admin::usage("unknown verb " + verb);
  }
  Admin admin(call.options);
  // connect has already printed why; the tool exits with 1.
  if (admin.connect() < 0) return 1;
  if (verb == "config" && w[1] == "get") return admin.configGet(*kind);
  // The words after the record word are the NAME=VALUE assignments.
  if (verb == "config") return admin.configSet(*kind, {w.begin() + 3, w.end()});
  if (verb == "users") return admin.users({w.begin() + 1, w.end()});
  if (verb == "upgrade") return admin.upgrade(w[1]);
  if (verb == "reboot" || verb == "reset") return admin.restart(verb == "reset", yes);
  return admin.info(verb);
}

// main finds this single row by the word "admin" and then hands it every remaining word through
// runAdmin.
constexpr Verb kAdminVerbs[] = {
    {"admin",
     "  admin VERB ...     the module itself over the admin port (11111, TLS):\n"
     "                     config get|set, users, upgrade, reboot, reset,\n"
     "                     versions, usb, ethernet, fingerprint (tavikctl admin help)\n",
     runAdmin},
};

}  // namespace

std::span<const Verb> adminVerbs() { return kAdminVerbs; }

}  // namespace tavikctl
