#include "tools/tavikctl/verbs_card.h"

#include <cctype>
#include <cstdio>

#include "base/ByteOrder.h"
#include "base/WireText.h"
#include "net/TvnpCommands.h"
#include "net/TvnpPacket.h"

namespace tavikctl {
namespace {

using tavik::client::Reply;
namespace tvnp = tavik::tvnp;
namespace tvcid = tavik::tvcid;

constexpr uint32_t kTrackBits[3] = {0x1, 0x2, 0x4};
constexpr uint32_t kCardInside = 0x00300000;    // status word A: a card is in the printer
constexpr uint32_t kNoCardConnection = 0x80000048;
constexpr size_t kOptionsSize = 516;
constexpr size_t kOptionsSlot = 128;

// TODO(merge): one JSON text helper for all of tavikctl once its verbs table lands.
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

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

std::string compact(const Bytes& b) {
  std::string out;
  char buf[3];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X", v);
    out += buf;
  }
  return out;
}

// Hex digits, optionally with blanks or colons between the bytes.
bool parseApdu(const std::string& text, Bytes* out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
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

int usage(const char* what) {
  std::fprintf(stderr, "tavikctl: %s\n%s", what, kCardUsage);
  return 2;
}

// A step whose reply is only good or bad: the generic report when bad.
int expectOk(VerbSession& s, const std::string& name, uint16_t id, const std::vector<Bytes>& args,
             Reply* r) {
  if (s.request(name, id, args, r) < 0) return 1;
  if (r->ok()) return 0;
  s.report(name, *r, "");
  return 1;
}

// The magnetic encoder works on a card inside the printer: take one in from
// the hopper when there is none (it stays inside afterwards).
int ensureCard(VerbSession& s, const Bytes& handle) {
  Reply r;
  if (expectOk(s, "status", tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r) != 0) return 1;
  if (r.args.size() > 1 && r.args[1].size() >= 4 &&
      (tavik::loadU32(r.args[1].data()) & kCardInside) != 0)
    return 0;
  if (!s.json()) std::printf("mag: no card in the printer, taking one in\n");
  return expectOk(s, "cardin", tvcid::kCardIn, {handle}, &r);
}

int magRead(VerbSession& s, const std::vector<std::string>& words, size_t* next) {
  uint32_t mask = 0;
  if (*next < words.size() && trackIndex(words[*next].substr(0, 2)) >= 0) {
    std::string list = words[(*next)++];
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
      int t = trackIndex(item);
      if (t < 0) return usage("mag read takes tracks like T1,T2,T3");
      mask |= kTrackBits[t];
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    mask = 0x7;
  }
  Bytes handle;
  if (int rc = s.handle(&handle)) return rc;
  if (ensureCard(s, handle) != 0) return 1;
  Reply action, tracks;
  if (s.request("mag read", tvcid::kMagReadAction, {handle, tvnp::encodeU32(mask)}, &action) < 0)
    return 1;
  // A blank track fails the read action; what the other tracks held is
  // still in the printer's buffer.
  if (s.request("mag read", tvcid::kMagGetAllBuffer, {handle, tvnp::encodeU32(mask)}, &tracks) < 0)
    return 1;
  if (!tracks.ok() || tracks.args.size() < 4) {
    s.report("mag read", tracks, "");
    return 1;
  }
  if (s.json()) {
    std::string extra = ",\"tracks\":{";
    bool first = true;
    for (int t = 0; t < 3; ++t) {
      if (!(mask & kTrackBits[t])) continue;
      const Bytes& d = tracks.args[size_t(t) + 1];
      extra += std::string(first ? "" : ",") + "\"T" + std::to_string(t + 1) +
               "\":" + jsonText(std::string(d.begin(), d.end()));
      first = false;
    }
    extra += "}";
    s.report("mag read", action, extra);
  } else {
    if (!action.ok()) s.report("mag read", action, "");
    else std::printf("mag read %s: ok\n", trackList(mask).c_str());
    for (int t = 0; t < 3; ++t) {
      if (!(mask & kTrackBits[t])) continue;
      const Bytes& d = tracks.args[size_t(t) + 1];
      if (d.empty()) std::printf("  T%d: (empty)\n", t + 1);
      else std::printf("  T%d: \"%s\"\n", t + 1, std::string(d.begin(), d.end()).c_str());
    }
  }
  return action.ok() ? 0 : 1;
}

int magWrite(VerbSession& s, const std::vector<std::string>& words, size_t* next) {
  uint32_t mask = 0;
  bool high = false;
  Bytes data[3];
  while (*next < words.size()) {
    const std::string& w = words[*next];
    if (w == "--hi") {
      high = true;
    } else if (w.size() >= 3 && w[2] == '=' && trackIndex(w.substr(0, 2)) >= 0) {
      int t = trackIndex(w.substr(0, 2));
      mask |= kTrackBits[t];
      data[t].assign(w.begin() + 3, w.end());
    } else {
      break;
    }
    ++*next;
  }
  if (mask == 0) return usage("mag write needs at least one track, e.g. T1=HELLO T2=12345");
  Bytes handle;
  if (int rc = s.handle(&handle)) return rc;
  if (ensureCard(s, handle) != 0) return 1;
  Reply r;
  if (expectOk(s, "mag write", tvcid::kMagSetAllBuffer,
               {handle, tvnp::encodeU32(mask), data[0], data[1], data[2]}, &r) != 0)
    return 1;
  if (s.request("mag write", tvcid::kMagWriteAction,
                {handle, tvnp::encodeU32(mask), tvnp::encodeU32(high ? 1 : 0)}, &r) < 0)
    return 1;
  if (s.json() || !r.ok()) {
    s.report("mag write", r, ",\"tracks\":\"" + trackList(mask) + "\",\"coercivity\":\"" +
                                 (high ? "high" : "low") + "\"");
  } else {
    std::printf("mag write %s (%s coercivity): ok; the card stays in the printer (`cardout` "
                "ejects it)\n", trackList(mask).c_str(), high ? "high" : "low");
  }
  return r.ok() ? 0 : 1;
}

struct Encoder {
  const char* word;  // "ic" or "rf"
  uint16_t powerOn, transmit, powerOff;
  size_t atrArg;  // the contactless power-on answers a tag first
};
constexpr Encoder kEncoders[] = {
    {"ic", tvcid::kIcPowerOn, tvcid::kIcInput, tvcid::kIcPowerOff, 1},
    {"rf", tvcid::kRfPowerOn, tvcid::kRfInput, tvcid::kRfPowerOff, 2},
};

void noCardHint(const Encoder& enc, const Reply& r) {
  if (r.result() == kNoCardConnection)
    std::fprintf(stderr,
                 "tavikctl: no card is powered on this connection: a card stays powered only "
                 "while its connection lasts, so put `%s on` before it on the same command "
                 "line\n", enc.word);
}

int encoderVerb(const Encoder& enc, VerbSession& s, const std::vector<std::string>& words,
                size_t* next) {
  if (*next >= words.size()) return usage("ic and rf take on, apdu HEX or off");
  const std::string action = words[(*next)++];
  const std::string name = std::string(enc.word) + " " + action;
  Bytes handle;
  Reply r;
  if (action == "on") {
    uint32_t selector = 1;
    if (*next < words.size()) {
      const std::string& w = words[*next];
      if (w == "in" || w == "internal") selector = 1, ++*next;
      else if (w == "ex" || w == "external") selector = 2, ++*next;
    }
    if (int rc = s.handle(&handle)) return rc;
    if (s.request(name, enc.powerOn, {handle, tvnp::encodeU32(selector)}, &r) < 0) return 1;
    if (!r.ok() || r.args.size() <= enc.atrArg) {
      s.report(name, r, "");
      return 1;
    }
    const Bytes& atr = r.args[enc.atrArg];
    if (s.json()) s.report(name, r, ",\"atr\":\"" + compact(atr) + "\"");
    else std::printf("%s (%s): card answered to reset: %s\n", name.c_str(),
                     selector == 1 ? "internal" : "external", spaced(atr).c_str());
    return 0;
  }
  if (action == "apdu") {
    Bytes apdu;
    if (*next >= words.size() || !parseApdu(words[*next], &apdu))
      return usage("apdu needs the command in hex, e.g. 00A4000C023F00");
    ++*next;
    if (int rc = s.handle(&handle)) return rc;
    if (s.request(name, enc.transmit, {handle, tvnp::encodeU32(0), apdu}, &r) < 0) return 1;
    if (!r.ok() || r.args.size() < 2) {
      s.report(name, r, "");
      noCardHint(enc, r);
      return 1;
    }
    const Bytes& answer = r.args[1];
    std::string sw = answer.size() >= 2 ? compact(Bytes(answer.end() - 2, answer.end())) : "";
    Bytes body(answer.begin(), answer.end() - (answer.size() >= 2 ? 2 : 0));
    if (s.json()) {
      s.report(name, r, ",\"response\":\"" + compact(answer) + "\",\"data\":\"" + compact(body) +
                            "\",\"sw\":\"" + sw + "\"");
    } else {
      std::printf("%s: %s%sSW %s\n", name.c_str(), spaced(body).c_str(), body.empty() ? "" : "  ",
                  sw.empty() ? "(none)" : sw.c_str());
    }
    return 0;
  }
  if (action == "off") {
    if (int rc = s.handle(&handle)) return rc;
    if (s.request(name, enc.powerOff, {handle, tvnp::encodeU32(0)}, &r) < 0) return 1;
    s.report(name, r, "");
    if (!r.ok()) noCardHint(enc, r);
    return r.ok() ? 0 : 1;
  }
  --*next;
  return usage((std::string(enc.word) + " takes on, apdu HEX or off").c_str());
}

// The 516-byte record: a flag word, then four names of 64 16-bit units.
int options(VerbSession& s) {
  Reply r;
  if (s.request("options", tvcid::kNetGetOptions, {tvnp::encodeU32(0)}, &r) < 0) return 1;
  if (!r.ok() || r.args.size() < 2 || r.args[1].size() < kOptionsSize) {
    s.report("options", r, "");
    return 1;
  }
  const Bytes& rec = r.args[1];
  const char* slots[4] = {"contact internal", "contact external", "contactless internal",
                          "contactless external"};
  const char* keys[4] = {"contactInternal", "contactExternal", "contactlessInternal",
                         "contactlessExternal"};
  std::string names[4];
  for (int k = 0; k < 4; ++k) {
    std::string text;
    tavik::decodeWireText(rec.data() + 4 + kOptionsSlot * size_t(k), kOptionsSlot, &text);
    names[k] = text;
  }
  bool fitted = tavik::loadU32(rec.data()) != 0;
  if (s.json()) {
    std::string extra = std::string(",\"encoder\":") + (fitted ? "true" : "false") + ",\"readers\":{";
    for (int k = 0; k < 4; ++k)
      extra += std::string(k ? "," : "") + "\"" + keys[k] + "\":" + jsonText(names[k]);
    s.report("options", r, extra + "}");
  } else {
    std::printf("encoder fitted: %s\n", fitted ? "yes" : "no");
    for (int k = 0; k < 4; ++k)
      std::printf("  %-21s %s\n", slots[k], names[k].empty() ? "-" : names[k].c_str());
  }
  return 0;
}

}  // namespace

const char kCardUsage[] =
    "encoders (a card stays powered only while the connection lasts):\n"
    "  mag read [T1,T2,T3]    read the stripe of the card in the printer (one is\n"
    "                     taken in when there is none)\n"
    "  mag write T1=TEXT [T2=TEXT] [T3=TEXT] [--hi]   write tracks (high coercivity\n"
    "                     with --hi)\n"
    "  ic on [in|ex]      power the card in the contact encoder (internal default)\n"
    "  ic apdu HEX        send an APDU; prints the answer and its status word\n"
    "  ic off             power the card off\n"
    "  rf on|apdu|off     the same for the contactless encoder\n"
    "  options            which encoders the printer has and their readers\n"
    "  e.g. tavikctl ic on ic apdu 00A4000C023F00 ic off\n";

bool isCardVerb(const std::string& word) {
  return word == "mag" || word == "ic" || word == "rf" || word == "options";
}

int runCardVerb(const std::string& word, const std::vector<std::string>& words, size_t* next,
                VerbSession& session) {
  if (word == "options") return options(session);
  for (const Encoder& enc : kEncoders)
    if (word == enc.word) return encoderVerb(enc, session, words, next);
  if (word != "mag") return usage(("unknown command " + word).c_str());
  if (*next >= words.size()) return usage("mag takes read or write");
  const std::string action = words[(*next)++];
  if (action == "read") return magRead(session, words, next);
  if (action == "write") return magWrite(session, words, next);
  return usage("mag takes read or write");
}

}  // namespace tavikctl
