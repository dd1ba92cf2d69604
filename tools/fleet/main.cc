// tavik-fleet: every module on the network at a glance, in the browser.
//   tavik-fleet [--listen ADDR:PORT] [--module ADDR]... [--login-file FILE]
//   tavik-fleet --add-login FILE NAME
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools/cards/CardProduction.h"
#include "tools/fleet/FleetApp.h"

namespace {

using tavik::fleet::FleetApp;
using tavik::fleet::FleetOptions;

// Printed to stdout with exit 0 for -h or --help, and to stderr with exit 2 after a missing value
// or an unknown option.
const char kUsage[] =
    "usage: tavik-fleet [--listen ADDR:PORT] [--module ADDR]... [--login-file FILE]\n"
    "                   [--discover-every SECONDS] [--broadcast ADDR]... [--web DIR]\n"
    "                   [--cards DIR] [--photos-root DIR] [--require-login]\n"
    "                   [--tls-cert FILE --tls-key FILE | --behind-https-proxy]\n"
    "       tavik-fleet --add-login FILE NAME\n"
    "\n"
    "Serves a web page with every module on the network: found by discovery\n"
    "(a broadcast on each network of this PC, repeated every few seconds) and\n"
    "named with --module (for modules behind a router). Open the address it\n"
    "prints in a browser.\n"
    "\n"
    "  --listen ADDR:PORT       where the page is served (default 127.0.0.1:11180;\n"
    "                           any other address than this PC's needs --login-file\n"
    "                           and is served as HTTPS only)\n"
    "  --module ADDR            a module by address or name (repeatable)\n"
    "  --login-file FILE        the dashboard's own accounts: a login comes first\n"
    "  --require-login          a login on this PC's own address too (a shared PC)\n"
    "  --tls-cert FILE          the HTTPS certificate (PEM, its chain may follow) and\n"
    "  --tls-key FILE           its key; without them the dashboard makes a pair at\n"
    "                           its first start and keeps it in the --cards folder\n"
    "  --behind-https-proxy     plain HTTP beyond this PC, for a proxy in front that\n"
    "                           serves HTTPS (the login cookie is sent over HTTPS only)\n"
    "  --discover-every SECONDS broadcast this often (default 5; 0: only --module)\n"
    "  --broadcast ADDR         broadcast to ADDR instead of every network (repeatable)\n"
    "  --web DIR                the page's files (default: installed with the program)\n"
    "  --cards DIR              card designs, lists and runs (default, as\n"
    "                           tavik-cards: ~/.local/share/tavik-cards)\n"
    "  --photos-root DIR        the folder whose sub-folders a list's photos may come\n"
    "                           from (default: photos in the --cards folder)\n"
    "  --add-login FILE NAME    add or change an account in FILE (asks the password;\n"
    "                           reads it from standard input when that is no terminal)\n";

// The page's files: beside the installed program (PREFIX/share/tavik-fleet/
// web), else where this build found them.
std::string defaultWebDir() {
  // readlink does not end the name with a NUL, so one byte is kept free for it and written once
  // the length is known.
  char exe[PATH_MAX] = "";
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    // Two levels up from the program is PREFIX: /usr/bin/tavik-fleet leads to
    // /usr/share/tavik-fleet/web.
    std::filesystem::path installed =
        std::filesystem::path(exe).parent_path().parent_path() / "share" / "tavik-fleet" / "web";
    // The folder counts as installed only when it holds index.html; otherwise, or when readlink
    // fails, the path fixed at build time is used.
    if (std::filesystem::exists(installed / "index.html")) return installed.string();
  }
  return TAVIK_FLEET_SOURCE_WEB_DIR;
}

// The example card designs: beside the installed program
// (PREFIX/share/tavik-cards/examples), else in this build's source tree.
std::string defaultExamplesDir() {
  char exe[PATH_MAX] = "";
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::filesystem::path installed =
        std::filesystem::path(exe).parent_path().parent_path() / "share" / "tavik-cards" / "examples";
    // Here a directory of that name is enough; no file inside it is checked.
    if (std::filesystem::is_directory(installed)) return installed.string();
  }
  return TAVIK_CARDS_SOURCE_EXAMPLES_DIR;
}

// Reads one line of at most 255 characters and strips every trailing newline and carriage return,
// so "secret\r\n" becomes "secret"; when standard input is not a terminal, no prompt is shown and
// the echo is left alone.
bool readPassword(const std::string& prompt, std::string* out) {
  if (!isatty(STDIN_FILENO)) {
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
    *out = line;
  } else {
    std::fprintf(stderr, "%s", prompt.c_str());
    termios old{};
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    // Only echo is turned off; line editing stays on, so the read still ends at Enter.
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    char line[256];
    // The old settings are put back before ok is checked, so a failed read at end of input does
    // not leave the terminal silent.
    bool ok = std::fgets(line, sizeof line, stdin) != nullptr;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // With echo off, the typed Enter printed nothing, so this newline moves later output to a
    // fresh line.
    std::fprintf(stderr, "\n");
    if (!ok) return false;
    *out = line;
  }
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return true;
}

// Returns the process exit status: 1 for no password, a mismatch or a failed write, and 0 once
// LoginAccounts::add has written the account.
int addLogin(const std::string& file, const std::string& name) {
  std::string password, again;
  if (!readPassword("password for " + name + ": ", &password)) {
    std::fprintf(stderr, "tavik-fleet: no password given\n");
    return 1;
  }
  // The password is asked a second time only on a terminal; piped input is taken from its first
  // line alone.
  if (isatty(STDIN_FILENO) && (!readPassword("again: ", &again) || again != password)) {
    std::fprintf(stderr, "tavik-fleet: the two passwords differ\n");
    return 1;
  }
  std::string error;
  if (!tavik::fleet::LoginAccounts::add(file, name, password, &error)) {
    std::fprintf(stderr, "tavik-fleet: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: account %s written\n", file.c_str(), name.c_str());
  return 0;
}

bool parseListen(const std::string& text, FleetOptions* o) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  // end must reach the string's end, so "host:80x" fails; an empty port, as in "host:", parses as
  // 0 and is accepted, and an empty host fails.
  if (host.empty() || *end != '\0' || port < 0 || port > 65535) return false;
  o->listenAddress = host;
  o->listenPort = uint16_t(port);
  return true;
}

}  // namespace

// Options are read left to right; a later repeat of a single-valued option replaces the earlier
// one, while --module and --broadcast add up.
int main(int argc, char** argv) {
  FleetOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i past it, or ends the process with status 2
    // when the option is last.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tavik-fleet: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    // Handled at once: the account is written and the program exits, without starting the
    // dashboard or reading any later option.
    if (a == "--add-login") {
      if (i + 2 >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      return addLogin(argv[i + 1], argv[i + 2]);
    } else if (a == "--listen") {
      if (!parseListen(value(), &o)) {
        std::fprintf(stderr, "tavik-fleet: --listen takes ADDR:PORT\n");
        return 2;
      }
    } else if (a == "--module") {
      o.modules.push_back(value());
    } else if (a == "--login-file") {
      o.loginFile = value();
    } else if (a == "--require-login") {
      o.requireLogin = true;
    } else if (a == "--tls-cert") {
      o.tlsCert = value();
    } else if (a == "--tls-key") {
      o.tlsKey = value();
    } else if (a == "--behind-https-proxy") {
      o.behindHttpsProxy = true;
    } else if (a == "--discover-every") {
      // The seconds may be fractional, so "2.5" becomes 2500 ms; text that is not a number reads
      // as 0.
      o.discovery.interval = std::chrono::milliseconds(long(std::atof(value().c_str()) * 1000));
    } else if (a == "--broadcast") {
      o.discovery.broadcast.push_back(value());
    } else if (a == "--web") {
      o.webDir = value();
    } else if (a == "--cards") {
      o.cardsDir = value();
    } else if (a == "--photos-root") {
      o.photosRoot = value();
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tavik-fleet: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // Defaults are filled in only after every option is read, so a --web or --cards given anywhere
  // on the line wins.
  if (o.webDir.empty()) o.webDir = defaultWebDir();
  // The examples folder has no option and is always looked up.
  o.examplesDir = defaultExamplesDir();
  // The folder tavik-cards keeps its runs in: a run started from either
  // is seen in both.
  if (o.cardsDir.empty()) o.cardsDir = tavik::cards::defaultDataFolder();
  // A tool on the PC: its file names are this machine's, never a module
  // sysroot's.
  unsetenv("TAVIK_ROOT");
  // Nothing is served until start succeeds; on failure its error text is printed and the exit
  // status is 1.
  FleetApp app(o);
  std::string error;
  if (!app.start(&error)) {
    std::fprintf(stderr, "tavik-fleet: %s\n", error.c_str());
    return 1;
  }
  app.stopOnSignals();
  std::printf("tavik-fleet: the dashboard is at %s (page from %s)\n", app.url().c_str(),
              o.webDir.c_str());
  // The fingerprint line appears only when the certificate has a TLS context.
  if (app.certificate().context() != nullptr) {
    // A certificate no authority signed: the browser asks the person to
    // check it once, by this fingerprint.
    std::printf("tavik-fleet: HTTPS certificate%s, SHA-256 fingerprint %s\n",
                app.certificate().made() ? " made now" : "",
                app.certificate().fingerprint().c_str());
  }
  // stdout is fully buffered when it is a pipe or file, so the flush makes the address appear
  // before run() takes over.
  std::fflush(stdout);
  app.run();
  return 0;
}
