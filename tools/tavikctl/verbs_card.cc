// The encoder verbs: the magnetic stripe (mag read, mag write), the
// contact (ic) and contactless (rf) smart-card encoders, and which encoders
// the printer has (options). They open the printer themselves when no open
// came before them on the connection.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/HexText.h"
#include "base/ResultCodes.h"
#include "base/WireText.h"
#include "protocol/EncoderValues.h"
#include "protocol/PrinterStatus.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "tools/tavikctl/Tavikctl.h"

namespace tavikctl {
namespace {

using Bytes = std::vector<uint8_t>;
namespace tvnp = tavik::tvnp;
namespace tvcid = tavik::tvcid;

namespace card = tavik::card;
namespace mag = tavik::mag;

constexpr uint32_t kTrackBits[3] = {mag::kTrack1, mag::kTrack2, mag::kTrack3};

// How long the verbs that open the printer themselves wait for this tool's
// previous connection, which the module may still be closing, to let it go.
constexpr int kOpenBusyWaitMs = 3000;

// "3B 95 13 81": how card people write bytes.
std::string spaced(const Bytes& b) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", b[i]);
    out += buf;
  }
  return out;
}

// The status word at the end of a card's answer, "9000"; "" without one.
std::string statusWord(const Bytes& answer) {
  if (answer.size() < 2) return "";
  char sw[8];
  std::snprintf(sw, sizeof sw, "%02X%02X", answer[answer.size() - 2], answer.back());
  return sw;
}

// Hex digits, optionally with blanks or colons between the bytes.
bool parseApdu(const std::string& text, Bytes* out) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':') digits += c;
  return !digits.empty() && tavik::hex::decode(digits, out);
}

// "T1" .. "T3": the track's index, or -1.
int trackIndex(const std::string& word) {
  if (word.size() != 2 || (word[0] != 'T' && word[0] != 't')) return -1;
  if (word[1] < '1' || word[1] > '3') return -1;
  return word[1] - '1';
}

std::string trackList(uint32_t mask) {
  std::string s;
  for (int t = 0; t < 3; ++t)
    if (mask & kTrackBits[t]) s += (s.empty() ? "T" : ",T") + std::to_string(t + 1);
  return s;
}

int usage(const Call& c, const std::string& what) {
  std::fprintf(stderr, "tavikctl: %s: %s\n", c.verb.name, what.c_str());
  return 2;
}

// The handle argument, opening the printer first when this connection has
// not. 0, or the verb's failing result.
int handleArg(Session& s, Bytes* arg) {
  if (s.handle() == 0) {
    int rc = openPrinter(s, "", kOpenBusyWaitMs);
    if (rc != 0) return rc;
  }
  *arg = s.handleArg();
  return 0;
}

// One exchange that is only good or bad: the generic report when bad.
int expectOk(Session& s, const std::string& name, uint16_t id, const std::vector<Bytes>& args,
             Reply* r) {
  int rc = s.run(name, id, args, r, false);
  if (rc == 1) s.report(name, *r, "");
  return rc;
}

// The magnetic encoder works on a card inside the printer: take one in from
// the hopper when there is none (it stays inside afterwards).
int ensureCard(Session& s, const Bytes& handle) {
  Reply r;
  if (int rc = expectOk(s, "status", tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r)) return rc;
  if (r.args.size() > 1 && r.args[1].size() >= 4 &&
      (tavik::loadU32(r.args[1].data()) & tavik::status_a::kCardInside) != 0)
    return 0;
  if (!s.json()) std::printf("mag: no card in the printer, taking one in\n");
  return expectOk(s, "cardin", tvcid::kCardIn, {handle}, &r);
}

// mag read [T1,T2,T3]: the read action, then the tracks from the printer's
// buffer.
int magRead(Call& c) {
  Session& s = c.session;
  uint32_t mask = mag::kTrack1 | mag::kTrack2 | mag::kTrack3;
  if (!c.words.done() && trackIndex(c.words.peek().substr(0, 2)) >= 0) {
    mask = 0;
    std::string list = c.words.take();
    for (size_t start = 0; start <= list.size();) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      int t = trackIndex(list.substr(start, comma - start));
      if (t < 0) return usage(c, "tracks are given like T1,T2,T3");
      mask |= kTrackBits[t];
      start = comma + 1;
    }
  }
  Bytes handle;
  if (int rc = handleArg(s, &handle)) return rc;
  if (int rc = ensureCard(s, handle)) return rc;
  Reply action, tracks;
  int rc = s.run("mag read", tvcid::kMagReadAction, {handle, tvnp::encodeU32(mask)}, &action,
                 false);
  if (rc < 0) return rc;
  // A blank track fails the read action; what the other tracks held is
  // still in the printer's buffer.
  if (int got = expectOk(s, "mag read", tvcid::kMagGetAllBuffer, {handle, tvnp::encodeU32(mask)},
                         &tracks))
    return got;
  if (tracks.args.size() < 4) return 1;
  std::string json = ",\"tracks\":{";
  std::string text;
  for (int t = 0; t < 3; ++t) {
    if (!(mask & kTrackBits[t])) continue;
    std::string data(tracks.args[size_t(t) + 1].begin(), tracks.args[size_t(t) + 1].end());
    json += std::string(json.back() == '{' ? "" : ",") + "\"T" + std::to_string(t + 1) +
            "\":" + jsonText(data);
    text += "  T" + std::to_string(t + 1) + ": " + (data.empty() ? "(empty)" : "\"" + data + "\"") +
            "\n";
  }
  if (s.json()) {
    s.report("mag read", action, json + "}");
  } else {
    if (action.ok()) std::printf("mag read %s: ok\n", trackList(mask).c_str());
    else s.report("mag read", action, "");
    std::printf("%s", text.c_str());
  }
  return action.ok() ? 0 : 1;
}

// mag write T1=TEXT ... [--hi]: the tracks into the printer's buffer, then
// the write action.
int magWrite(Call& c) {
  Session& s = c.session;
  uint32_t mask = 0;
  bool high = false;
  Bytes data[3];
  while (!c.words.done()) {
    const std::string& w = c.words.peek();
    int t = w.size() >= 3 && w[2] == '=' ? trackIndex(w.substr(0, 2)) : -1;
    if (w == "--hi") {
      high = true;
    } else if (t >= 0) {
      mask |= kTrackBits[t];
      data[t].assign(w.begin() + 3, w.end());
    } else {
      break;
    }
    c.words.take();
  }
  if (mask == 0) return usage(c, "give at least one track, e.g. T1=HELLO T2=12345");
  Bytes handle;
  if (int rc = handleArg(s, &handle)) return rc;
  if (int rc = ensureCard(s, handle)) return rc;
  Reply r;
  if (int rc = expectOk(s, "mag write", tvcid::kMagSetAllBuffer,
                        {handle, tvnp::encodeU32(mask), data[0], data[1], data[2]}, &r))
    return rc;
  int rc = s.run("mag write", tvcid::kMagWriteAction,
                 {handle, tvnp::encodeU32(mask), tvnp::encodeU32(high ? 1 : 0)}, &r, false);
  if (rc < 0) return rc;
  if (s.json() || !r.ok()) {
    s.report("mag write", r, ",\"tracks\":\"" + trackList(mask) + "\",\"coercivity\":\"" +
                                 (high ? "high" : "low") + "\"");
  } else {
    std::printf("mag write %s (%s coercivity): ok; the card stays in the printer (`cardout` "
                "ejects it)\n", trackList(mask).c_str(), high ? "high" : "low");
  }
  return r.ok() ? 0 : 1;
}

int magVerb(Call& c) {
  std::string action = c.words.done() ? "" : c.words.take();
  if (action == "read") return magRead(c);
  if (action == "write") return magWrite(c);
  return usage(c, "read or write");
}

struct Encoder {
  const char* name;  // "ic" or "rf"
  uint16_t powerOn, transmit, powerOff;
  size_t atrArg;  // the contactless power-on answers a tag first
};
constexpr Encoder kContact = {"ic", tvcid::kIcPowerOn, tvcid::kIcInput, tvcid::kIcPowerOff, 1};
constexpr Encoder kContactless = {"rf", tvcid::kRfPowerOn, tvcid::kRfInput, tvcid::kRfPowerOff,
                                  2};

void noCardHint(const Encoder& enc, const Reply& r) {
  if (r.result() == tavik::rc::kErrPcscRelease)
    std::fprintf(stderr,
                 "tavikctl: no card is powered on this connection: a card stays powered only "
                 "while its connection lasts, so put `%s on` before it on the same command "
                 "line\n", enc.name);
}

// ic|rf on [in|ex]: the card's answer to reset.
int powerOn(const Encoder& enc, Session& s, Words& words, const std::string& name) {
  uint32_t selector = 1;
  if (words.peek() == "in" || words.peek() == "internal") {
    words.take();
  } else if (words.peek() == "ex" || words.peek() == "external") {
    words.take();
    selector = 2;
  }
  Bytes handle;
  if (int rc = handleArg(s, &handle)) return rc;
  Reply r;
  int rc = s.run(name, enc.powerOn, {handle, tvnp::encodeU32(selector)}, &r, false);
  if (rc < 0) return rc;
  if (!r.ok() || r.args.size() <= enc.atrArg) {
    s.report(name, r, "");
    return 1;
  }
  const Bytes& atr = r.args[enc.atrArg];
  if (s.json()) s.report(name, r, ",\"atr\":\"" + tavik::hex::encode(atr) + "\"");
  else std::printf("%s (%s): card answered to reset: %s\n", name.c_str(),
                   selector == 1 ? "internal" : "external", spaced(atr).c_str());
  return 0;
}

// ic|rf apdu HEX: the card's answer and its status word.
int transmit(const Encoder& enc, Session& s, const Bytes& apdu, const std::string& name) {
  Bytes handle;
  if (int rc = handleArg(s, &handle)) return rc;
  Reply r;
  int rc = s.run(name, enc.transmit, {handle, tvnp::encodeU32(0), apdu}, &r, false);
  if (rc < 0) return rc;
  if (!r.ok() || r.args.size() < 2) {
    s.report(name, r, "");
    noCardHint(enc, r);
    return 1;
  }
  const Bytes& answer = r.args[1];
  std::string sw = statusWord(answer);
  Bytes body(answer.begin(), answer.end() - (sw.empty() ? 0 : 2));
  if (s.json()) {
    s.report(name, r, ",\"response\":\"" + tavik::hex::encode(answer) + "\",\"data\":\"" + tavik::hex::encode(body) +
                          "\",\"sw\":\"" + sw + "\"");
  } else {
    std::printf("%s: %s%sSW %s\n", name.c_str(), spaced(body).c_str(), body.empty() ? "" : "  ",
                sw.empty() ? "(none)" : sw.c_str());
  }
  return 0;
}

int encoderVerb(const Encoder& enc, Call& c) {
  Session& s = c.session;
  std::string action = c.words.done() ? "" : c.words.take();
  std::string name = std::string(enc.name) + " " + action;
  if (action == "on") return powerOn(enc, s, c.words, name);
  if (action == "apdu") {
    Bytes apdu;
    if (c.words.done() || !parseApdu(c.words.peek(), &apdu))
      return usage(c, "apdu needs the command in hex, e.g. 00A4000C023F00");
    c.words.take();
    return transmit(enc, s, apdu, name);
  }
  if (action == "off") {
    Bytes handle;
    if (int rc = handleArg(s, &handle)) return rc;
    Reply r;
    int rc = s.run(name, enc.powerOff, {handle, tvnp::encodeU32(0)}, &r);
    if (rc == 1) noCardHint(enc, r);
    return rc;
  }
  return usage(c, "on [in|ex], apdu HEX or off");
}

int icVerb(Call& c) { return encoderVerb(kContact, c); }
int rfVerb(Call& c) { return encoderVerb(kContactless, c); }

// options: the 516-byte record, a flag word and four names of 64 16-bit
// units. Needs neither the printer nor an account.
int optionsVerb(Call& c) {
  Session& s = c.session;
  Reply r;
  int rc = s.run("options", tvcid::kNetGetOptions, {tvnp::encodeU32(0)}, &r, false);
  if (rc < 0) return rc;
  if (!r.ok() || r.args.size() < 2 || r.args[1].size() < card::kOptionsSize) {
    s.report("options", r, "");
    return 1;
  }
  const Bytes& rec = r.args[1];
  const char* slots[4] = {"contact internal", "contact external", "contactless internal",
                          "contactless external"};
  const char* keys[4] = {"contactInternal", "contactExternal", "contactlessInternal",
                         "contactlessExternal"};
  bool fitted = tavik::loadU32(rec.data()) != 0;
  std::string json = std::string(",\"encoder\":") + (fitted ? "true" : "false") + ",\"readers\":{";
  std::string text = std::string("encoder fitted: ") + (fitted ? "yes" : "no") + "\n";
  for (int k = 0; k < 4; ++k) {
    std::string name;
    tavik::decodeWireText(rec.data() + 4 + card::kOptionsSlot * size_t(k), card::kOptionsSlot, &name);
    json += std::string(k ? "," : "") + "\"" + keys[k] + "\":" + jsonText(name);
    char line[128];
    std::snprintf(line, sizeof line, "  %-21s %s\n", slots[k], name.empty() ? "-" : name.c_str());
    text += line;
  }
  if (s.json()) s.report("options", r, json + "}");
  else std::printf("%s", text.c_str());
  return 0;
}

constexpr Verb kCardVerbs[] = {
    {"mag",
     "encoders (they open the printer themselves; a card stays powered only while\n"
     "the connection lasts, e.g. ic on ic apdu 00A4000C023F00 ic off):\n"
     "  mag read [T1,T2,T3]   read the stripe of the card in the printer (a card is\n"
     "                     taken in when there is none; it stays inside)\n"
     "  mag write T1=TEXT [T2=TEXT] [T3=TEXT] [--hi]   write tracks (--hi: high\n"
     "                     coercivity)\n",
     magVerb},
    {"ic",
     "  ic on [in|ex]      power the card in the contact encoder (internal default)\n"
     "  ic apdu HEX        send an APDU; prints the answer and its status word\n"
     "  ic off             power the card off\n",
     icVerb},
    {"rf", "  rf on|apdu|off     the same for the contactless encoder\n", rfVerb},
    {"options", "  options            which encoders the printer has, and their readers\n",
     optionsVerb},
};

}  // namespace

std::span<const Verb> cardVerbs() { return kCardVerbs; }

}  // namespace tavikctl
