// tavikctl: drives a TavikServer module from a PC. Finds modules, reads the
// printer's status, opens the printer, moves cards, prints print images
// over the spool port and sends any TVCID command with typed arguments.
// Commands after the options run in order on one connection, so that
// "open cardin move 0 cardout close" is one card job.
//
// The verbs come from the tables of the verb files (Tavikctl.h); a new
// group of verbs is a new file with its table and one line in verbGroups().
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/tavikctl/Tavikctl.h"

namespace tavikctl {

std::vector<std::span<const Verb>> verbGroups() {
  return {nameVerbs(), printerVerbs(), cardVerbs(), adminVerbs()};
}

const Verb* findVerb(const std::string& name) {
  for (std::span<const Verb> group : verbGroups()) {
    for (const Verb& verb : group) {
      if (name == verb.name) return &verb;
    }
  }
  return nullptr;
}

}  // namespace tavikctl

namespace {

using tavikctl::Options;

const char kOptionsUsage[] =
    "usage: tavikctl [options] COMMAND [ARGS] [COMMAND [ARGS]]...\n"
    "options:\n"
    "  --host ADDR        module address (default $TAVIK_HOST or 127.0.0.1)\n"
    "  --port N           command port (default: as the module reports, else 11110)\n"
    "  --tls | --plain    TLS or plain TCP on the command port (default: as reported)\n"
    "  --admin            use the admin port 11111 (always TLS)\n"
    "  --spool-port N     spool port for print (default 9100)\n"
    "  --user U --password P   account for open when the module asks for one\n"
    "  --timeout MS       wait for answers this long (default 30000)\n"
    "  --anonymous        TLS with the anonymous suite: for older modules; knows\n"
    "                     nobody (by default the module's key must be the one\n"
    "                     stored at first contact in ~/.config/tavik/known_modules)\n"
    "  --pin SHA256:...   TLS only with the module whose key has this fingerprint\n"
    "  --accept-new-key   trust a module whose key changed, and store its new key\n"
    "  --json             one JSON object per command on standard output\n"
    "commands (all but discover and print share one connection, in order):\n";

// The options, then each verb's lines in table order.
std::string usage() {
  std::string text = kOptionsUsage;
  for (auto group : tavikctl::verbGroups()) {
    for (const tavikctl::Verb& verb : group) text += verb.help;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kUsage = usage();
  Options o;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "tavikctl: %s needs a value\n%s", what, kUsage.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") o.host = value("--host");
    else if (a == "--port") { o.port = atoi(value("--port").c_str()); o.autoPort = false; }
    else if (a == "--tls") { o.tls = true; o.autoPort = false; }
    else if (a == "--plain") { o.tls = false; o.autoPort = false; }
    else if (a == "--admin") { o.port = tavik::ports::kAdmin; o.tls = true; o.autoPort = false; }
    else if (a == "--spool-port") o.spoolPort = atoi(value("--spool-port").c_str());
    else if (a == "--user") o.user = value("--user");
    else if (a == "--password") o.password = value("--password");
    else if (a == "--timeout") o.timeoutMs = atoi(value("--timeout").c_str());
    else if (a == "--json") o.json = true;
    else if (a == "--anonymous") o.anonymous = true;
    else if (a == "--accept-new-key") o.acceptNewKey = true;
    else if (a == "--pin") {
      o.pin = value("--pin");
      if (!tavik::client::validFingerprint(o.pin)) {
        fprintf(stderr, "tavikctl: --pin wants SHA256: and 43 base64 characters, as tavikctl admin "
                        "fingerprint prints\n");
        return 2;
      }
    }
    else if (a == "-h" || a == "--help") { fputs(kUsage.c_str(), stdout); return 0; }
    else words.push_back(a);
  }
  if (o.anonymous && !o.pin.empty()) {
    fprintf(stderr, "tavikctl: --anonymous knows no key: it cannot go with --pin\n");
    return 2;
  }
  if (words.empty()) {
    fputs(kUsage.c_str(), stderr);
    return 2;
  }

  tavikctl::Session session(o);
  tavikctl::Words commands(std::move(words));
  while (!commands.done()) {
    std::string cmd = commands.take();
    const tavikctl::Verb* verb = tavikctl::findVerb(cmd);
    if (verb == nullptr) {
      fprintf(stderr, "tavikctl: unknown command %s\n%s", cmd.c_str(), kUsage.c_str());
      return 2;
    }
    tavikctl::Call call{o, session, commands, *verb};
    int rc = verb->run(call);
    if (rc != 0) return rc < 0 ? 1 : rc;
  }
  return 0;
}
