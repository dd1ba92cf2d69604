// The printer verbs: status, the device session, card transport,
// print images over the spool port and any command by identifier.
//
// `print` is the module's raw print path, not client::PrinterSession's: the
// image goes as it is through the spool port, which takes the printer for
// the length of the stream (no open, no handle, no step table) and says
// only that it took the data by closing. What the two paths share is how
// the card is followed out (client::followCard) and what the status words
// mean (the state table). `open` takes the printer on tavikctl's own
// connection, for the verbs after it, under the session's account rule and
// its busy policy.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/HexText.h"
#include "base/WireText.h"
#include "protocol/PrinterStatus.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "tools/client/CardFollow.h"
#include "tools/client/Discovery.h"
#include "tools/client/PrintableText.h"
#include "tools/client/PrinterSession.h"
#include "tools/client/StatusText.h"
#include "tools/tavikctl/Tavikctl.h"

namespace tavikctl {
namespace {

using tavik::client::TvnpConnection;
namespace tvnp = tavik::tvnp;
namespace tvcid = tavik::tvcid;

int statusVerb(Call& c) {
  Session& s = c.session;
  Reply r;
  int rc = s.run("status", tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r, false);
  if (rc < 0) return rc;
  uint32_t a = 0, b = 0;
  if (!r.statusWords(&a, &b)) {
    s.report("status", r, "");
    return 1;
  }
  auto wa = tavik::client::describeStatusA(a);
  auto wb = tavik::client::describeStatusB(b);
  if (s.json()) {
    std::string extra = ",\"wordA\":" + std::to_string(a) + ",\"wordB\":" + std::to_string(b) + ",\"state\":[";
    for (size_t i = 0; i < wa.size(); ++i) extra += (i ? ",\"" : "\"") + jsonEscape(wa[i]) + "\"";
    extra += "],\"faults\":[";
    for (size_t i = 0; i < wb.size(); ++i) extra += (i ? ",\"" : "\"") + jsonEscape(wb[i]) + "\"";
    extra += "]";
    s.report("status", r, extra);
  } else {
    // The bits of a printer at rest (the head lifted, a card in the hopper,
    // the flipper's side) are its idle state, not work going on.
    printf("status word A 0x%08X:%s\n", a, (a & tavik::status_a::kActivity) == 0 ? " idle" : "");
    for (auto& t : wa) printf("  %s\n", t.c_str());
    printf("status word B 0x%08X:%s\n", b, wb.empty() ? " no faults" : "");
    for (auto& t : wb) printf("  %s\n", t.c_str());
  }
  return 0;
}

// The optional DEVICE is any word that is not a verb.
int openVerb(Call& c) {
  std::string name;
  if (!c.words.done() && !c.words.isVerb(c.words.peek())) name = c.words.take();
  return openPrinter(c.session, name);
}

// The handle, then the row's count of numbers.
int deviceVerb(Call& c) {
  const Verb& v = c.verb;
  std::vector<std::vector<uint8_t>> args = {c.session.handleArg()};
  for (int k = 0; k < v.numbers; ++k) {
    long long n = 0;
    if (!c.words.takeInt(&n)) {
      if (v.command == tvcid::kBeep) break;  // the beep's value is not used
      fprintf(stderr, "tavikctl: %s needs a number\n", v.name);
      return 2;
    }
    args.push_back(tvnp::encodeU32(uint32_t(n)));
  }
  if (v.command == tvcid::kBeep && args.size() == 1) args.push_back(tvnp::encodeU32(0));
  Reply r;
  return c.session.run(v.name, v.command, args, &r);
}

// The printer's status words over the command port; false (the reason
// printed) without an answer.
bool readStatus(Session& s, uint32_t* a, uint32_t* b) {
  Reply r;
  if (s.run("status", tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r, false) < 0) return false;
  if (r.statusWords(a, b)) return true;
  fprintf(stderr, "tavikctl: status: the module answered without the printer's status (result 0x%08X)\n",
          r.result());
  return false;
}

// print [--no-wait] FILE [--no-wait]: the image goes over the spool port,
// which answers nothing about the card; then, unless --no-wait, the card
// is followed by the printer's status words on the command port until it
// is out, held for the print command, or stopped by a fault.
int printVerb(Call& c) {
  bool wait = true;
  if (!c.words.done() && c.words.peek() == "--no-wait") {
    c.words.take();
    wait = false;
  }
  if (c.words.done()) {
    fprintf(stderr, "tavikctl: print needs a FILE\n");
    return 2;
  }
  const Options& o = c.options;
  std::string file = c.words.take();
  if (!c.words.done() && c.words.peek() == "--no-wait") {
    c.words.take();
    wait = false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "tavikctl: cannot read %s\n", file.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t len = 0;
  if (data.size() < tvnp::kRawHeaderSize || !tvnp::rawHeaderValid(data.data(), 'C', 'P', &len)) {
    fprintf(stderr, "tavikctl: %s is not a print image (it must begin with a CP frame)\n",
            file.c_str());
    return 1;
  }
  // Faults latched before this card are not its own.
  uint32_t a = 0, b = 0;
  if (wait && !readStatus(c.session, &a, &b)) {
    fprintf(stderr, "tavikctl: print: without the printer's status the card cannot be followed; "
                    "nothing was sent (--no-wait sends without following)\n");
    return 1;
  }
  const uint32_t faultsBefore = b;
  TvnpConnection conn;
  conn.setReceiveTimeout(o.timeoutMs);
  if (conn.connect(o.host, uint16_t(o.spoolPort), false, o.timeoutMs) < 0) {
    fprintf(stderr, "tavikctl: %s:%d: %s\n", o.host.c_str(), o.spoolPort, conn.error().c_str());
    return 1;
  }
  auto progress = [&](size_t sent, size_t total) {
    if (!o.json) fprintf(stderr, "\rsent %zu of %zu bytes (%zu%%)", sent, total, sent * 100 / total);
  };
  if (conn.sendAll(data.data(), data.size(), progress) < 0) {
    fprintf(stderr, "\ntavikctl: print: %s\n", conn.error().c_str());
    return 1;
  }
  if (!o.json) fprintf(stderr, "\n");
  // The module closes the connection once it has handed every frame to the
  // printer; that is the only acknowledgement a print stream gets.
  conn.finishSending();
  bool closed = conn.waitClosed(o.timeoutMs);
  if (!closed || !wait) {
    if (o.json)
      printf("{\"command\":\"print\",\"file\":\"%s\",\"bytes\":%zu,\"ok\":%s}\n",
             jsonEscape(file).c_str(), data.size(), closed ? "true" : "false");
    else
      printf("print: %s, %zu bytes %s\n", file.c_str(), data.size(),
             closed ? "taken by the module" : "sent, but the module did not finish in time");
    return closed ? 0 : 1;
  }
  if (!o.json) {
    printf("print: %s, %zu bytes taken by the module; following the card\n", file.c_str(),
           data.size());
    fflush(stdout);
  }
  tavik::client::CardFollowResult card = tavik::client::followCard(
      [&](uint32_t* wa, uint32_t* wb) { return readStatus(c.session, wa, wb); }, faultsBefore);
  using tavik::client::CardStage;
  const bool ok = card.stage == CardStage::kOut || card.stage == CardStage::kHeld;
  if (o.json)
    printf("{\"command\":\"print\",\"file\":\"%s\",\"bytes\":%zu,\"ok\":%s,\"card\":\"%s\","
           "\"words\":%s,\"wordA\":%u,\"wordB\":%u}\n",
           jsonEscape(file).c_str(), data.size(), ok ? "true" : "false",
           tavik::client::cardStageName(card.stage), jsonText(card.words).c_str(), card.a, card.b);
  else
    printf("print: %s: %s (status word A 0x%08X, B 0x%08X)\n", file.c_str(), card.words.c_str(),
           card.a, card.b);
  return ok ? 0 : 1;
}

bool isArgumentSpec(const std::string& s) {
  return s == "h" || s.rfind("i:", 0) == 0 || s.rfind("t:", 0) == 0 || s.rfind("x:", 0) == 0;
}

int rawVerb(Call& c) {
  if (c.words.done()) {
    fprintf(stderr, "tavikctl: raw needs an identifier\n");
    return 2;
  }
  std::string idText = c.words.take();
  long long num = 0;
  uint16_t id = 0;
  if (parseInt(idText, &num) && num >= 0 && num <= 0xFFFF) id = uint16_t(num);
  else if (!tvcid::commandByName(idText, &id)) {
    fprintf(stderr, "tavikctl: unknown command %s\n", idText.c_str());
    return 2;
  }
  std::vector<std::vector<uint8_t>> args;
  while (!c.words.done() && isArgumentSpec(c.words.peek())) {
    std::string s = c.words.take();
    long long v = 0;
    std::vector<uint8_t> bytes;
    if (s == "h") {
      args.push_back(c.session.handleArg());
    } else if (s.rfind("i:", 0) == 0 && parseInt(s.substr(2), &v)) {
      args.push_back(tvnp::encodeU32(uint32_t(v)));
    } else if (s.rfind("t:", 0) == 0) {
      args.push_back(tavik::encodeWireText(s.substr(2)));
    } else if (s.rfind("x:", 0) == 0 && tavik::hex::decode(s.substr(2), &bytes)) {
      args.push_back(bytes);
    } else {
      fprintf(stderr, "tavikctl: bad argument '%s' (i:NUMBER, t:TEXT, x:HEX or h)\n", s.c_str());
      return 2;
    }
  }
  std::string name(tvcid::commandName(id));
  Reply r;
  return c.session.run(name.empty() ? idText : name, id, args, &r);
}

constexpr Verb kPrinterVerbs[] = {
    {"status", "  status             the printer's status words, in words\n", statusVerb},
    {"open", "  open [DEVICE]      take the printer (DEVICE defaults to the printer's ID)\n",
     openVerb},
    {"close", "  close              give the printer back\n", deviceVerb, tvcid::kCloseDevice},
    {"cardin",
     "  cardin | cardout | cardoutback | rotate | contact | discontact |\n"
     "  sbsstart | sbsend | doprint | cleaning | beep | clearstatus\n"
     "  move POS | movefromin N | movefromout N | rotate180 DIR\n",
     deviceVerb, tvcid::kCardIn},
    {"cardout", "", deviceVerb, tvcid::kCardOut},
    {"cardoutback", "", deviceVerb, tvcid::kCardOutBack},
    {"rotate", "", deviceVerb, tvcid::kRotate},
    {"contact", "", deviceVerb, tvcid::kIcContact},
    {"discontact", "", deviceVerb, tvcid::kIcDiscontact},
    {"sbsstart", "", deviceVerb, tvcid::kSbsStart},
    {"sbsend", "", deviceVerb, tvcid::kSbsEnd},
    {"doprint", "", deviceVerb, tvcid::kDoPrint},
    {"cleaning", "", deviceVerb, tvcid::kDoCleaning},
    {"beep", "", deviceVerb, tvcid::kBeep, 1},
    {"clearstatus", "", deviceVerb, tvcid::kClearStatus},
    {"move", "", deviceVerb, tvcid::kMove, 1},
    {"movefromin", "", deviceVerb, tvcid::kMoveFromIn, 1},
    {"movefromout", "", deviceVerb, tvcid::kMoveFromOut, 1},
    {"rotate180", "", deviceVerb, tvcid::kRotate180, 1},
    {"print",
     "  print FILE [--no-wait]   send a print image over the spool port, with progress,\n"
     "                     and follow the card until it is out (exit 1 on a fault);\n"
     "                     --no-wait ends when the module has taken the image\n",
     printVerb},
    {"raw",
     "  raw ID|NAME [ARG]...   any command; ARG is i:NUMBER, t:TEXT, x:HEXBYTES\n"
     "                     or h (the handle that open returned)\n",
     rawVerb},
};

}  // namespace

int openPrinter(Session& s, const std::string& device, int busyWaitMs) {
  std::string name = device;
  if (name.empty()) {
    // The printer answers its identification to the 50 06 00 request.
    Reply id;
    int rc = s.run("identify", tvcid::kRawGetData, {{0x50, 0x06, 0x00}}, &id, false);
    if (rc != 0 || id.args.size() < 2) {
      fprintf(stderr, "tavikctl: cannot read the printer's ID; give it to open\n");
      return rc < 0 ? rc : 1;
    }
    name.assign(id.args[1].begin(), id.args[1].end());
    name = name.c_str();  // up to the first zero byte
  }
  std::vector<std::vector<uint8_t>> args = {tavik::encodeWireText(name)};
  const Options& o = s.options();
  if (!o.user.empty()) {
    args.push_back(tavik::encodeWireText(o.user));
    args.push_back(tavik::encodeWireText(o.password));
  }
  // A printer held by another client is tried again as the printer
  // session's busy policy does: its interval, up to the limit given.
  tavik::client::BusyPolicy busy;
  busy.wait = busyWaitMs > 0;
  busy.limitMs = busyWaitMs;
  Reply r;
  for (int waited = 0;;) {
    int rc = s.run("open", tvcid::kOpenDevice, args, &r, false);
    if (rc < 0) return rc;
    if (tavik::client::openWithoutAccount(args.size(), r)) {
      args.resize(1);  // the module asks for no account: the name alone
      continue;
    }
    if (r.errorFlags() != tvnp::kFlagBusy || !busy.wait || waited >= busy.limitMs) break;
    usleep(useconds_t(busy.pollMs) * 1000);
    waited += busy.pollMs;
  }
  uint32_t h = 0;
  if (r.ok() && r.u32(1, &h)) s.setHandle(h);
  s.report("open", r, r.ok() ? ",\"handle\":" + std::to_string(h) : "");
  return r.ok() ? 0 : 1;
}

std::span<const Verb> printerVerbs() { return kPrinterVerbs; }

}  // namespace tavikctl
