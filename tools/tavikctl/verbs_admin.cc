// tavikctl admin ...: the module's own administration over the admin port
// (11111, always TLS): settings records by field name, user accounts,
// firmware upgrade with a progress bar, reboot, reset, versions, USB ports
// and the Ethernet address. Every request carries the administrator's name
// and password; the password is asked for on the terminal when not given.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/KnownPorts.h"
#include "base/WireText.h"
#include "net/TvnpCommands.h"
#include "net/TvnpPacket.h"
#include "tools/client/RecordFields.h"
#include "tools/client/TvnpClient.h"
#include "tools/tavikctl/Tavikctl.h"

namespace tavikctl {
namespace {

namespace client = tavik::client;
namespace ports = tavik::ports;
namespace tvcid = tavik::tvcid;
namespace tvnp = tavik::tvnp;
using client::TvnpConnection;
using tavik::encodeWireText;
using Args = std::vector<std::vector<uint8_t>>;

constexpr uint16_t kAdminPort = ports::kAdmin;
// The module erases, lets the flash settle for 10 s, writes and reads back
// before it answers an upgrade.
constexpr int kUpgradeAnswerMs = 180000;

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
    "  reboot                              restart the module and its printer\n"
    "  reset [--yes]                       remove every setting and account, then\n"
    "                                      restart; asks before it acts unless --yes\n";


// Reads a line from the terminal without echo; false when there is none.
bool askHidden(const char* prompt, std::string* out) {
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return false;
  std::fputs(prompt, tty);
  std::fflush(tty);
  termios old{};
  bool restore = ::tcgetattr(fileno(tty), &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  char line[256];
  bool ok = std::fgets(line, sizeof line, tty) != nullptr;
  if (restore) ::tcsetattr(fileno(tty), TCSAFLUSH, &old);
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
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  char line[16] = {};
  bool yes = std::fgets(line, sizeof line, stdin) != nullptr && (line[0] == 'y' || line[0] == 'Y');
  if (!isatty(fileno(stdin))) std::fputs("\n", stderr);
  return yes;
}

class Admin {
 public:
  explicit Admin(const Options& o) : o_(o) {}

  int connect() {
    if (o_.user.empty()) o_.user = "admin";
    if (o_.password.empty() && !askHidden(("password for " + o_.user + ": ").c_str(), &o_.password)) {
      std::fprintf(stderr, "tavikctl: admin: no password given and no terminal to ask on\n");
      return -1;
    }
    conn_.setReceiveTimeout(o_.timeoutMs);
    if (conn_.connect(o_.host, kAdminPort, true, o_.timeoutMs) < 0) {
      std::fprintf(stderr, "tavikctl: %s:%d: %s\n", o_.host.c_str(), kAdminPort,
                   conn_.error().c_str());
      return -1;
    }
    return 0;
  }

  // Argument 0 (not looked at), the name and password, then `more`.
  Args caller(Args more = {}) const {
    Args args = {tvnp::encodeU32(0), encodeWireText(o_.user), encodeWireText(o_.password)};
    for (auto& a : more) args.push_back(std::move(a));
    return args;
  }

  // One request; prints the failure. 0 ok, 1 refused, -1 no answer.
  int ask(const char* what, uint16_t id, Args more, Reply* r) {
    if (conn_.request(id, caller(std::move(more)), r) < 0) {
      std::fprintf(stderr, "tavikctl: admin %s: %s\n", what, conn_.error().c_str());
      return -1;
    }
    if (r->ok()) return 0;
    if (o_.json) {
      std::printf("{\"command\":\"admin %s\",\"ok\":false,\"flags\":%u,\"result\":%u}\n", what,
                  r->header.flags, r->result());
    } else {
      std::fprintf(stderr, "tavikctl: admin %s: refused (flags 0x%04X, result 0x%08X)%s\n", what,
                   r->header.flags, r->result(),
                   r->result() == 0x80000300u ? ": wrong user name or password" : "");
    }
    return 1;
  }

  // Prints a plain success, or its JSON line with extra members.
  void done(const char* what, const std::string& text, const std::string& json = "") {
    if (o_.json) std::printf("{\"command\":\"admin %s\",\"ok\":true%s}\n", what, json.c_str());
    else if (!text.empty()) std::printf("%s\n", text.c_str());
  }

  int configGet(const client::RecordKind& k) {
    Reply r;
    if (int rc = ask("config get", k.getId, {}, &r)) return rc;
    auto fields = client::describeRecord(k, r.args.size() > 1 ? r.args[1] : std::vector<uint8_t>{});
    if (fields.empty()) return fail("config get", "the module answered a malformed record");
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

  int configSet(const client::RecordKind& k, const std::vector<std::string>& assignments) {
    if (assignments.empty()) return usage("config set needs NAME=VALUE");
    Reply r;
    if (int rc = ask("config get", k.getId, {}, &r)) return rc;
    std::vector<uint8_t> bytes = r.args.size() > 1 ? r.args[1] : std::vector<uint8_t>{};
    std::string error;
    for (const auto& a : assignments)
      if (!client::setRecordField(k, a, &bytes, &error)) return fail("config set", error);
    if (int rc = ask("config set", k.setId, {bytes}, &r)) {
      if (rc == 1 && r.result() == 0xFFFFFFFFu && !o_.json)
        std::fprintf(stderr, "  (two enabled services would share a TCP port)\n");
      return rc;
    }
    done("config set", std::string(k.word) + " written; it applies at the next " +
                           (k.word == std::string("sys") ? "boot" : "start") + " of the module");
    return 0;
  }

  int users(const std::vector<std::string>& w) {
    Reply r;
    std::string verb = w.empty() ? "" : w[0];
    if (verb == "list" && w.size() == 1) {
      if (int rc = ask("users list", tvcid::kNetListUser, {}, &r)) return rc;
      std::string names;
      r.text(1, &names);
      if (!o_.json) {
        std::printf("%s", names.c_str());
        return 0;
      }
      std::string json = ",\"users\":[";
      size_t start = 0, n = 0;
      for (size_t nl; (nl = names.find('\n', start)) != std::string::npos; start = nl + 1)
        json += (n++ ? "," : "") + jsonText(names.substr(start, nl - start));
      done("users list", "", json + "]");
      return 0;
    }
    struct Verb {
      const char* word;
      uint16_t id;
      size_t args;
    } verbs[] = {{"add", tvcid::kNetAddUser, 2},
                 {"del", tvcid::kNetDelUser, 1},
                 {"passwd", tvcid::kNetPasswdUser, 2}};
    for (const Verb& v : verbs) {
      if (verb != v.word) continue;
      if (w.size() != 1 + v.args) break;
      Args more;
      for (size_t i = 1; i < w.size(); ++i) more.push_back(encodeWireText(w[i]));
      std::string what = "users " + verb;
      if (int rc = ask(what.c_str(), v.id, more, &r)) return rc;
      done(what.c_str(), what + " " + w[1] + ": done");
      return 0;
    }
    return usage("users list | add NAME PASSWORD | del NAME | passwd NAME PASSWORD");
  }

  int upgrade(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (!in.eof() && !in) return fail("upgrade", "cannot read " + file);
    tvnp::Header h;
    h.sequence = 1;
    h.command = tvcid::kNetUpgrade;
    h.flags = tvnp::kFlagRequest;
    std::vector<uint8_t> packet = tvnp::buildPacket(h, caller({image}));
    if (packet.empty()) return fail("upgrade", file + " is larger than a request may be");
    auto bar = [&](size_t sent, size_t total) {
      if (o_.json) return;
      int filled = int(sent * 40 / total);
      std::fprintf(stderr, "\rsending [%s%s] %3zu%%", std::string(size_t(filled), '#').c_str(),
                   std::string(size_t(40 - filled), ' ').c_str(), sent * 100 / total);
    };
    if (conn_.sendAll(packet.data(), packet.size(), bar) < 0) {
      return fail("upgrade", conn_.error());
    }
    if (!o_.json)
      std::fprintf(stderr, "\nsent %zu bytes; the module now erases, writes and checks its flash "
                           "(this takes at least 10 s)...\n", image.size());
    conn_.setReceiveTimeout(kUpgradeAnswerMs);
    Reply r;
    if (conn_.readReply(&r) < 0) return fail("upgrade", conn_.error());
    conn_.setReceiveTimeout(o_.timeoutMs);
    if (!r.ok()) {
      std::fprintf(stderr, "tavikctl: admin upgrade: refused (flags 0x%04X, result 0x%08X)%s\n",
                   r.header.flags, r.result(),
                   r.result() == 0x80000304u ? ": not an image for this module, or the flash "
                                               "write or its check failed"
                   : r.result() == 0x80000300u ? ": wrong user name or password" : "");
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
    Reply r;
    if (int rc = ask(what, reset ? tvcid::kNetReset : tvcid::kNetReboot, {}, &r)) return rc;
    done(what, std::string(what) + ": the module restarts in about 3 seconds");
    return 0;
  }

  int info(const std::string& verb) {
    Reply r;
    std::string a, b;
    if (verb == "versions") {
      if (int rc = ask("versions", tvcid::kNetGetVersion, {}, &r)) return rc;
      r.text(1, &a);
      r.text(2, &b);
      done("versions", "kernel (mtd3)       " + a + "\nfile system (mtd4)  " + b,
           ",\"kernel\":" + jsonText(a) + ",\"filesystem\":" + jsonText(b));
    } else if (verb == "usb") {
      if (int rc = ask("usb", tvcid::kNetGetUsbState, {}, &r)) return rc;
      r.text(1, &a);
      if (!a.empty() && a.back() == '\n') a.pop_back();
      done("usb", a, ",\"ports\":" + jsonText(a));
    } else {
      if (int rc = ask("ethernet", tvcid::kNetGetEthernet, {}, &r)) return rc;
      r.text(1, &a);
      done("ethernet", a, ",\"mac\":" + jsonText(a));
    }
    return 0;
  }

  int fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "tavikctl: admin %s: %s\n", what, why.c_str());
    return 1;
  }
  static int usage(const std::string& what) {
    std::fprintf(stderr, "tavikctl: admin: %s\n%s", what.c_str(), kAdminUsage);
    return 2;
  }

 private:
  Options o_;
  TvnpConnection conn_;
};

// "admin" takes every word after it.
int runAdmin(Call& call) {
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
  const client::RecordKind* kind = nullptr;
  if (verb == "config") {
    if (w.size() < 3 || (w[1] != "get" && w[1] != "set") || !(kind = client::recordKind(w[2])))
      return Admin::usage("config get|set sys|svc|ocp");
    if (w[1] == "get" && w.size() != 3) return Admin::usage("config get takes no more words");
  } else if (verb == "upgrade") {
    if (w.size() != 2) return Admin::usage("upgrade IMAGE");
  } else if (verb == "reboot" || verb == "reset" || verb == "versions" || verb == "usb" ||
             verb == "ethernet") {
    if (w.size() != 1) return Admin::usage(verb + " takes no more words");
  } else if (verb != "users") {
    return Admin::usage("unknown verb " + verb);
  }
  Admin admin(call.options);
  if (admin.connect() < 0) return 1;
  if (verb == "config" && w[1] == "get") return admin.configGet(*kind);
  if (verb == "config") return admin.configSet(*kind, {w.begin() + 3, w.end()});
  if (verb == "users") return admin.users({w.begin() + 1, w.end()});
  if (verb == "upgrade") return admin.upgrade(w[1]);
  if (verb == "reboot" || verb == "reset") return admin.restart(verb == "reset", yes);
  return admin.info(verb);
}

constexpr Verb kAdminVerbs[] = {
    {"admin",
     "  admin VERB ...     the module itself over the admin port (11111, TLS):\n"
     "                     config get|set, users, upgrade, reboot, reset,\n"
     "                     versions, usb, ethernet (tavikctl admin help)\n",
     runAdmin},
};

}  // namespace

std::span<const Verb> adminVerbs() { return kAdminVerbs; }

}  // namespace tavikctl
