// tavik-usb: the PC on the module's USB device port. Talks to the gadget
// simulator's PC side ($TAVIK_ROOT/sim/gadget.ctl, or --root DIR) the way a
// printer driver talks to the printer over USB: control transfers for the
// printer's vendor requests and the module's local requests, bulk data for
// print images and for what the printer sends back.
//
//   tavik-usb status                  the printer's status words, in words
//   tavik-usb login admin pelun       log in to the module (kept by the module)
//   tavik-usb mac | network           the module's Ethernet address, network settings
//   tavik-usb module                  the module's kernel and file-system versions
//   tavik-usb print card.prn          a print image as bulk data, the card
//                                     followed until it is out (--no-wait: not)
//   tavik-usb read                    what the printer sent to the PC
//   tavik-usb vendor 0xC0 0x50 0x0100 [HEX | WLENGTH]   any control transfer
//
// Exit status: 0 done, 1 the module failed the request or is not there
// (or the printer stopped the card with a fault), 2 usage.
//
// print does not go through client::PrinterSession: the USB port has no
// command protocol to open the printer or step a card, only the printer's
// own bulk pipe, which takes the image and prints it. What it shares with
// every PC program is how the card is followed out (client::followCard)
// and what the status words mean (the state table).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "base/HexText.h"
#include "base/WireText.h"
#include "platform/DeviceProtocol.h"
#include "platform/UsbGadget.h"
#include "tools/client/CardFollow.h"
#include "tools/client/StatusText.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string gControl;  // the gadget simulator's PC side

uint32_t le32(const Bytes& b, size_t at) { return at + 4 <= b.size() ? tavik::loadU32(&b[at]) : 0; }

// One line to the simulator's PC side and its one-line answer ("" when it
// is not there).
std::string controlLine(const std::string& line) {
  int fd = tavik::platform::connectUnixSocket(gControl);
  if (fd < 0) return {};
  std::string out = line + "\n", answer;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  }
  ::close(fd);
  return answer;
}

std::string ask(const std::string& line) {
  std::string answer = controlLine(line);
  if (answer.empty()) answer = "ERR no gadget simulator at " + gControl;
  return answer;
}

// One control transfer; false (with the reason printed) unless it succeeded.
bool transfer(const std::string& args, Bytes* reply) {
  std::string answer = ask("vendor " + args);
  unsigned status = 0;
  if (std::sscanf(answer.c_str(), "OK status=0x%x", &status) != 1) {
    std::fprintf(stderr, "tavik-usb: %s\n", answer.c_str());
    return false;
  }
  if (status != tavik::gadget::kStatusSuccess) {
    std::fprintf(stderr, "tavik-usb: the module failed the request (status 0x%08X)\n", status);
    return false;
  }
  size_t at = answer.find("data=");
  if (reply != nullptr) *reply = at == std::string::npos ? Bytes{} : tavik::hex::decodeLeading(answer.substr(at + 5));
  return true;
}

int status(const std::vector<std::string>&) {
  Bytes r;
  if (!transfer("0xC0 0x00 0x0000 64", &r) || r.size() < 8) return 1;
  uint32_t a = le32(r, 0), b = le32(r, 4);
  std::printf("status A 0x%08X, B 0x%08X\n", a, b);
  for (const auto& s : tavik::client::describeStatusA(a)) std::printf("  %s\n", s.c_str());
  for (const auto& s : tavik::client::describeStatusB(b)) std::printf("  fault: %s\n", s.c_str());
  return 0;
}

int login(const std::vector<std::string>& a) {
  std::string login = tavik::hex::encode(tavik::encodeWireText(a[0] + " " + a[1]));
  if (!transfer("0x40 0xF0 0x0000 " + login, nullptr)) return 1;
  Bytes r;
  if (!transfer("0xC0 0xF0 0x0000 1", &r) || r.size() != 1) return 1;
  std::printf("%s\n", r[0] == 1 ? "logged in" : "login refused (unknown name or wrong password)");
  return r[0] == 1 ? 0 : 1;
}

int mac(const std::vector<std::string>&) {
  Bytes r;
  if (!transfer("0xC0 0xF0 0x0102", &r)) {
    std::fprintf(stderr, "tavik-usb: (the module's address needs the administrator's login)\n");
    return 1;
  }
  std::string text;
  tavik::decodeWireText(r.data(), r.size(), &text);
  std::printf("%s\n", text.c_str());
  return 0;
}

int network(const std::vector<std::string>&) {
  Bytes r;
  if (!transfer("0xC0 0xF0 0x0200", &r) || r.size() < 16) return 1;
  std::printf("dhcp %s, address %u.%u.%u.%u, netmask %u.%u.%u.%u, gateway %u.%u.%u.%u\n",
              le32(r, 0) != 0 ? "on" : "off", r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11],
              r[12], r[13], r[14], r[15]);
  return 0;
}

int module(const std::vector<std::string>&) {
  Bytes r;
  if (!transfer("0xC0 0xF0 0x0100", &r)) {
    std::fprintf(stderr, "tavik-usb: (the module's versions need the administrator's login)\n");
    return 1;
  }
  std::string text;
  tavik::decodeWireText(r.data(), r.size(), &text);
  std::printf("%s\n", text.c_str());
  return 0;
}

int version(const std::vector<std::string>&) {
  Bytes r;
  if (!transfer("0xC0 0x50 0x0100 256", &r)) return 1;
  std::printf("%s\n", std::string(r.begin(), r.end()).c_str());
  return 0;
}

int usage();

// The printer's status words by the status vendor request; false (the
// reason printed) when the transfer fails.
bool printerStatus(uint32_t* a, uint32_t* b) {
  Bytes r;
  if (!transfer("0xC0 0x00 0x0000 64", &r)) return false;
  if (r.size() < 8) {
    std::fprintf(stderr, "tavik-usb: the printer's status answer is %zu bytes short\n", 8 - r.size());
    return false;
  }
  *a = le32(r, 0);
  *b = le32(r, 4);
  return true;
}

// Bytes the PC has sent that the module has not read from its port yet (the
// gadget simulator's "fromPc"); -1 when it does not say.
long notYetTaken() {
  std::string state = ask("state");
  size_t at = state.find("fromPc=");
  if (state.compare(0, 2, "OK") != 0 || at == std::string::npos) return -1;
  return std::strtol(state.c_str() + at + 7, nullptr, 10);
}

// print FILE [--no-wait]: the image as bulk data, then (unless --no-wait)
// the card followed by the printer's status words until it is out, held
// for the print command, or stopped by a fault.
int print(const std::vector<std::string>& a) {
  std::string file;
  bool wait = true;
  for (const std::string& word : a) {
    if (word == "--no-wait") wait = false;
    else if (file.empty()) file = word;
    else return usage();
  }
  if (file.empty()) return usage();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tavik-usb: cannot read %s\n", file.c_str());
    return 1;
  }
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Faults latched before this card are not its own.
  uint32_t wordA = 0, faultsBefore = 0;
  if (wait && !printerStatus(&wordA, &faultsBefore)) {
    std::fprintf(stderr, "tavik-usb: without the printer's status the card cannot be followed; "
                         "nothing was sent (--no-wait sends without following)\n");
    return 1;
  }
  const size_t piece = 16384;  // one control line each
  for (size_t at = 0; at < data.size(); at += piece) {
    Bytes part(data.begin() + long(at), data.begin() + long(std::min(data.size(), at + piece)));
    std::string answer = ask("bulk " + tavik::hex::encode(part));
    if (answer != "OK " + std::to_string(part.size())) {
      std::fprintf(stderr, "tavik-usb: after %zu bytes: %s\n", at, answer.c_str());
      return 1;
    }
  }
  std::printf("%zu bytes sent to the printer over USB\n", data.size());
  if (!wait) return 0;
  std::fflush(stdout);
  // A bulk transfer is done when the module has read it from its port; the
  // bridge hands what it read to the printer before it answers the next
  // vendor request, so the status after that speaks of this image.
  const auto start = std::chrono::steady_clock::now();
  for (long left = notYetTaken(); left != 0; left = notYetTaken()) {
    if (left < 0 || std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
      std::fprintf(stderr, "tavik-usb: the module has not taken the whole image from its USB port\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tavik::client::CardFollowResult card = tavik::client::followCard(printerStatus, faultsBefore);
  using tavik::client::CardStage;
  std::printf("%s: %s (status A 0x%08X, B 0x%08X)\n", file.c_str(), card.words.c_str(), card.a,
              card.b);
  return card.stage == CardStage::kOut || card.stage == CardStage::kHeld ? 0 : 1;
}

int read(const std::vector<std::string>&) {
  std::string answer = ask("read");
  if (answer.compare(0, 2, "OK") != 0) {
    std::fprintf(stderr, "tavik-usb: %s\n", answer.c_str());
    return 1;
  }
  std::printf("%s\n", answer.size() > 3 ? answer.substr(3).c_str() : "(nothing)");
  return 0;
}

int vendor(const std::vector<std::string>& a) {
  std::string args = a[0] + " " + a[1] + " " + a[2] + (a.size() > 3 ? " " + a[3] : "");
  std::string answer = ask("vendor " + args);
  std::printf("%s\n", answer.c_str());
  unsigned status = 0;
  return std::sscanf(answer.c_str(), "OK status=0x%x", &status) == 1 &&
                 status == tavik::gadget::kStatusSuccess
             ? 0
             : 1;
}

struct Verb {
  const char* name;
  size_t minArgs, maxArgs;
  int (*run)(const std::vector<std::string>&);
  const char* usage;
};

const Verb kVerbs[] = {
    {"status", 0, 0, status, "status"},
    {"version", 0, 0, version, "version                       the printer's firmware"},
    {"login", 2, 2, login, "login USER PASSWORD"},
    {"mac", 0, 0, mac, "mac                           needs the administrator's login"},
    {"network", 0, 0, network, "network                       needs the administrator's login"},
    {"module", 0, 0, module, "module                        the module's versions; administrator"},
    {"print", 1, 2, print, "print FILE [--no-wait]        follows the card until it is out"},
    {"read", 0, 0, read, "read"},
    {"vendor", 3, 4, vendor, "vendor TYPE REQUEST VALUE [HEXDATA | WLENGTH]"},
};

int usage() {
  std::fprintf(stderr, "usage: tavik-usb [--root DIR] COMMAND\n");
  for (const Verb& v : kVerbs) std::fprintf(stderr, "  %s\n", v.usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root = std::getenv("TAVIK_ROOT") != nullptr ? std::getenv("TAVIK_ROOT") : "";
  if (args.size() >= 2 && args[0] == "--root") {
    root = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (root.empty() || args.empty()) return usage();
  gControl = root + "/sim/gadget.ctl";
  for (const Verb& v : kVerbs) {
    if (args[0] != v.name) continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (rest.size() < v.minArgs || rest.size() > v.maxArgs) return usage();
    return v.run(rest);
  }
  return usage();
}
