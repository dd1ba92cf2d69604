/*
 * Runs a PC/SC daemon for one test sysroot, in its own mount and network namespaces, with two
 * virtual readers, and runs virtual cards that connect to those readers over TCP. start() writes a
 * reader configuration naming a vpcd driver copy for each reader, launches pcscd through unshare,
 * and must succeed before insertCard, which checks for the daemon's pid. Each wait searches
 * pcscd's output file only from an offset taken just before the action, so lines from earlier
 * actions never satisfy it. stop() ends the cards and then the daemon; the destructor also removes
 * the link made by serveThisProcess.
 */
#include "tests/support/PcscdProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;

// Where Debian puts the pieces.
constexpr char kPcscd[] = "/usr/sbin/pcscd";
// Reader 0 loads this path; reader 1 loads a copy of it inside the sysroot (see start).
constexpr char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr char kPython[] = "/usr/bin/python3";  // vicc's own Python, not one on PATH
constexpr char kVicc[] = "/usr/bin/vicc";
// vicc's package folder, and the name Debian gives PyCryptodome, which vicc
// imports as "Crypto".
const char* const kViccPackages[] = {"/usr/lib/python3/site-packages/virtualsmartcard",
                                     "/usr/lib/python3/dist-packages/virtualsmartcard"};
// When present, it is linked as "Crypto" into a folder on vicc's PYTHONPATH (see pythonPath).
constexpr char kCryptodome[] = "/usr/lib/python3/dist-packages/Cryptodome";

// vpcd listens for its cards on one TCP port per slot (the base and the
// next); pcscd has its own loopback, so these never meet the host's.
constexpr int kBasePort[2] = {35963, 35973};
// Indexed by Reader; readerName adds the slot suffix that pcscd gives each slot.
const char* const kFriendlyName[2] = {"Gemalto PC Twin Reader", "DE-ABCM COMBI"};

// Uses execve, so argv[0] must be an absolute path because there is no PATH search. extraEnv
// entries come before the inherited environment. Everything is built before fork, so the child
// only resets its state, redirects and execs.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            const std::string& outputFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText = extraEnv;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);  // a kill of the test's group does not race our own stop
  sigset_t none;    // a parent that waits for signals may have blocked them
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // If the file cannot be opened, the child keeps the parent's stdout and stderr.
  int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  // Stdin comes from /dev/null, so a child never reads the test's terminal.
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  ::execve(args[0], args.data(), env.data());
  // Reached only when execve fails; _Exit skips the parent's atexit handlers and destructors in
  // the child.
  std::_Exit(127);
}

// SIGTERM, then a poll every 10 ms for up to 500 tries (5 s), then SIGKILL and a blocking wait.
// The pid is -1 afterwards, so a second call does nothing.
void stopChild(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
}

}  // namespace

// Example: reader 0, slot 1 gives "Gemalto PC Twin Reader 00 01".
std::string PcscdProcess::readerName(Reader reader, int slot) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, " 00 %02X", slot);
  return std::string(kFriendlyName[reader]) + suffix;
}

PcscdProcess::PcscdProcess(std::string root) : root_(std::move(root)) {}

PcscdProcess::~PcscdProcess() {
  stop();
  if (!link_.empty()) ::unlink(link_.c_str());
}

// Points a per-process path at the sysroot's socket and sets PCSCLITE_CSOCK_NAME, so PC/SC calls
// made by the test process itself reach this daemon. A stale link of the same name is removed
// first.
bool PcscdProcess::serveThisProcess(std::string* error) {
  link_ = "/tmp/tavik-pcsc-" + std::to_string(getpid()) + ".comm";
  ::unlink(link_.c_str());
  if (::symlink(socketPath().c_str(), link_.c_str()) != 0) {
    *error = "cannot link " + link_ + ": " + std::strerror(errno);
    return false;
  }
  ::setenv("PCSCLITE_CSOCK_NAME", link_.c_str(), 1);
  return true;
}

// Parses the last "Card ATR:" line in pcscd's output as hex bytes. Example: "Card ATR: 3B 8A"
// gives {0x3B, 0x8A}. Returns empty when no such line exists.
std::vector<uint8_t> PcscdProcess::lastAtr() const {
  std::string text = log();
  std::vector<uint8_t> atr;
  size_t at = text.rfind("Card ATR:");
  if (at == std::string::npos) return atr;
  size_t end = text.find('\n', at);
  // 9 is the length of "Card ATR:". Without a newline, end is npos and the rest of the text is
  // taken.
  std::istringstream line(text.substr(at + 9, end == std::string::npos ? end : end - at - 9));
  unsigned v = 0;
  while (line >> std::hex >> v) atr.push_back(uint8_t(v));
  return atr;
}

// Example: reader 0, slot 1 gives 35964.
int PcscdProcess::port(Reader reader, int slot) const { return kBasePort[reader] + slot; }

std::string PcscdProcess::log() const { return readFile(root_ + "/sim/pcscd.out"); }

std::string PcscdProcess::cardOutput(Reader reader, int slot) const {
  return root_ + "/sim/vicc-" + std::to_string(port(reader, slot)) + ".out";
}

std::string PcscdProcess::cardLog(Reader reader, int slot) const {
  return readFile(cardOutput(reader, slot));
}

// Text must appear after offset `from`; a log no longer than `from` never matches.
bool PcscdProcess::waitForLog(const std::string& text, size_t from,
                              std::chrono::milliseconds limit) const {
  return waitFor([&] {
    std::string l = log();
    return l.size() > from && l.find(text, from) != std::string::npos;
  }, limit);
}

bool PcscdProcess::start(std::string* error) {
  if (pcscd_ > 0) return true;
  std::error_code ec;
  for (const char* dir : {"/run/pcscd", "/etc/reader.conf.d", "/usr/lib/pcsc", "/sim"})
    fs::create_directories(root_ + dir, ec);
  // The driver keeps its state in static variables: a second reader needs a
  // second copy of it, loaded from another path.
  const std::string drivers[2] = {kVpcdDriver, root_ + "/usr/lib/pcsc/libifdvpcd-contactless.so"};
  // A failed copy here most likely means the vpcd package is absent.
  fs::copy_file(kVpcdDriver, drivers[1], fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = std::string("cannot copy ") + kVpcdDriver + ": " + ec.message() +
             " (is vsmartcard-vpcd installed? scripts/deps.sh)";
    return false;
  }
  std::string conf;
  for (int r = 0; r < 2; ++r) {
    char entry[512];
    // DEVICENAME and CHANNELID both carry the reader's base port: reader 0 gets 0x8C7B (35963),
    // reader 1 gets 0x8C85 (35973).
    std::snprintf(entry, sizeof entry,
                  "FRIENDLYNAME \"%s\"\nDEVICENAME /dev/null:0x%04X\nLIBPATH %s\n"
                  "CHANNELID 0x%04X\n\n",
                  kFriendlyName[r], kBasePort[r], drivers[r].c_str(), kBasePort[r]);
    conf += entry;
  }
  writeFile(root_ + "/etc/reader.conf.d/tavik-encoders.conf", conf);
  ::unlink(socketPath().c_str());

  // pcscd keeps its socket in /run/pcscd whatever PCSCLITE_CSOCK_NAME says:
  // in its own mount namespace that folder is the sysroot's.
  std::string script = "PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH; ip link set lo up && "
                       "mount --bind '" + root_ + "/run' /run && exec " + kPcscd + " -f -i -c '" +
                       root_ + "/etc/reader.conf.d'";
  // The output file is opened for appending, so the offset keeps a previous daemon's "daemon
  // ready" from counting.
  size_t from = log().size();
  // With -n, pcscd's loopback is private. The script brings it up, and vpcd's ports listen there.
  pcscd_ = spawn({"/usr/bin/unshare", "-m", "-n", "/bin/sh", "-c", script}, {},
                 root_ + "/sim/pcscd.out");
  if (!waitForLog("daemon ready", from, std::chrono::seconds(10)) ||
      !waitFor([&] { return fileExists(socketPath()); }, std::chrono::seconds(5))) {
    *error = "pcscd did not come up; its output:\n" + log().substr(from);
    // Stops whatever did start, so a failed start leaves no daemon behind.
    stop();
    return false;
  }
  return true;
}

void PcscdProcess::stop() {
  for (auto& reader : cards_)
    for (pid_t& card : reader) stopChild(&card);
  stopChild(&pcscd_);
}

// Unlike stop(), the daemon gets SIGKILL at once with no grace period; the cards then get the
// usual SIGTERM stop.
void PcscdProcess::kill() {
  if (pcscd_ > 0) {
    ::kill(pcscd_, SIGKILL);
    ::waitpid(pcscd_, nullptr, 0);
    pcscd_ = -1;
  }
  for (auto& reader : cards_)
    for (pid_t& card : reader) stopChild(&card);
}

// Uses the last listed folder that holds the package, plus the Crypto shim when PyCryptodome is
// installed. Returns empty, with the reason in error, when no folder has the package.
std::string PcscdProcess::pythonPath(std::string* error) const {
  std::string path;
  for (const char* dir : kViccPackages)
    if (fileExists(std::string(dir) + "/virtualsmartcard/__init__.py")) path = dir;
  if (path.empty()) {
    *error = "vicc's Python package is missing (python3-virtualsmartcard; scripts/deps.sh)";
    return "";
  }
  if (fileExists(kCryptodome)) {
    std::string shim = root_ + "/sim/python";
    std::error_code ec;
    fs::create_directories(shim, ec);
    fs::create_directory_symlink(kCryptodome, shim + "/Crypto", ec);
    path += ":" + shim;
  }
  return path;
}

// Inserting into an occupied slot succeeds without starting a second card. vicc runs through
// nsenter in pcscd's network namespace, so "localhost" reaches vpcd's port for that slot.
bool PcscdProcess::insertCard(Reader reader, int slot, std::string* error) {
  if (slot < 0 || slot >= kSlots || pcscd_ <= 0) {
    *error = "no such reader slot, or pcscd is not running";
    return false;
  }
  if (cards_[reader][slot] > 0) return true;
  std::string pythonPath = this->pythonPath(error);
  if (pythonPath.empty()) return false;
  size_t from = log().size();
  std::string output = cardOutput(reader, slot);
  cards_[reader][slot] =
      spawn({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pcscd_) + "/ns/net", kPython,
             kVicc, "-vvv", "-t", "iso7816", "-H", "localhost", "-P",
             std::to_string(port(reader, slot))},
            {"PYTHONPATH=" + pythonPath}, output);
  // On timeout the card is stopped, and both vicc's and pcscd's output go into the error.
  if (!waitForLog("Card inserted into " + readerName(reader, slot), from,
                  std::chrono::seconds(15))) {
    *error = "the virtual card did not appear in " + readerName(reader, slot) + "; vicc:\n" +
             readFile(output) + "\npcscd:\n" + log().substr(from);
    stopChild(&cards_[reader][slot]);
    return false;
  }
  return true;
}

// False for an invalid or empty slot. Otherwise stops vicc and reports whether pcscd logged the
// removal within 15 s.
bool PcscdProcess::removeCard(Reader reader, int slot) {
  if (slot < 0 || slot >= kSlots || cards_[reader][slot] <= 0) return false;
  size_t from = log().size();
  stopChild(&cards_[reader][slot]);
  return waitForLog("Card Removed From " + readerName(reader, slot), from,
                    std::chrono::seconds(15));
}

}  // namespace tavik::test
