#include <cstdio>
#include <string>
#include <vector>

#include "base/HexText.h"
#include "protocol/TvnpPacket.h"
#include "tools/client/Discovery.h"
#include "tools/client/PrintableText.h"
#include "tools/tavikctl/Tavikctl.h"

namespace tavikctl {
namespace {

namespace tvnp = tavik::tvnp;

// The bits are named in a fixed order and joined with ", ". For example, auth plus busy gives
// "authentication error, busy". Zero, or only bits not listed, gives "ok".
std::string flagsText(uint16_t flags) {
  struct {
    uint16_t bit;
    const char* name;
  } names[] = {{tvnp::kFlagArgument, "argument error"},   {tvnp::kFlagExecution, "execution error"},
               {tvnp::kFlagBadCommand, "bad command"},    {tvnp::kFlagHandle, "handle error"},
               {tvnp::kFlagAuth, "authentication error"}, {tvnp::kFlagBusy, "busy"}};
  std::string out;
  for (auto& n : names)
    if (flags & n.bit) out += out.empty() ? n.name : std::string(", ") + n.name;
  return out.empty() ? "ok" : out;
}

}  // namespace

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Base 0 takes "0x1F" as hex and "010" as octal 8. strtoll skips leading spaces, but any trailing
// character makes the word invalid.
bool parseInt(const std::string& s, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 0);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

tavik::client::TlsCheck tlsCheck(const Options& o) {
  using tavik::client::TlsCheck;
  TlsCheck check;
  // anonymous wins over a PIN. Without a PIN, the key is checked against the stored known modules.
  check.mode = o.anonymous ? TlsCheck::Mode::kAnonymous
               : o.pin.empty() ? TlsCheck::Mode::kKnownModules
                               : TlsCheck::Mode::kPin;
  check.pin = o.pin;
  check.acceptNewKey = o.acceptNewKey;
  return check;
}

// Both the TLS and the plain connect go through reportModuleKey, which returns -1 on failure and 0
// on success.
int connectModule(tavik::client::TvnpConnection* conn, const Options& o, uint16_t port, bool tls) {
  int r = tls ? conn->connect(o.host, port, tlsCheck(o), o.timeoutMs)
              : conn->connect(o.host, port, false, o.timeoutMs);
  return reportModuleKey(*conn, o, port, r);
}

int reportModuleKey(const tavik::client::TvnpConnection& connection, const Options& o, uint16_t port,
                    int result) {
  using tavik::client::KeyVerdict;
  const tavik::client::TvnpConnection* conn = &connection;
  const char* host = o.host.c_str();
  const int r = result;
  const tavik::client::ModuleKeySeen& key = conn->keySeen();
  if (r < 0) {
    // A key that was refused because it changed gets the full warning. Every other failure prints
    // only the connection's error, plus a hint when the module offered no certificate suite.
    if (key.refused && key.verdict == KeyVerdict::kChanged) {
      fprintf(stderr,
              "tavikctl: %s:%u: THE MODULE'S KEY HAS CHANGED\n"
              "  stored for %s   %s  (%s)\n"
              "  the module shows  %s  (%s)\n"
              "Someone may be in the middle of the connection, or the module was reset or\n"
              "replaced. Nothing was sent to it. If you know why its key changed, compare\n"
              "the new key with the module's own (its log, or tavikctl admin fingerprint on\n"
              "a link you trust) and run again with --accept-new-key.\n",
              host, unsigned(port), host, key.stored.c_str(), key.storePath.c_str(),
              key.fingerprint.c_str(), tavik::client::printableText(key.subject).c_str());
    } else {
      fprintf(stderr, "tavikctl: %s:%u: %s\n", host, unsigned(port), conn->error().c_str());
      if (key.noCertificateSuite)
        fprintf(stderr, "  --anonymous connects without knowing the module (anyone on the path could\n"
                        "  then read what is sent, passwords included)\n");
    }
    return -1;
  }
  // On success the first-use notice is printed only when a fingerprint was seen.
  if (key.verdict == KeyVerdict::kFirstUse && !key.fingerprint.empty()) {
    fprintf(stderr,
            "tavikctl: first contact with %s: its key %s (%s)\n"
            "  is now stored in %s. Compare it with the module's own\n"
            "  (its log, or tavikctl admin fingerprint on a link you trust).\n",
            host, key.fingerprint.c_str(), tavik::client::printableText(key.subject).c_str(),
            key.storePath.c_str());
  } else if (key.verdict == KeyVerdict::kAcceptedNew) {
    fprintf(stderr, "tavikctl: %s: new key %s (was %s) stored in %s\n", host,
            key.fingerprint.c_str(), key.stored.c_str(), key.storePath.c_str());
  }
  // A failure to store the key is reported but still returns 0: the connection stands.
  if (!key.storeError.empty())
    fprintf(stderr, "tavikctl: %s: the key was not stored: %s\n", host, key.storeError.c_str());
  return 0;
}

int Session::ensureConnected() {
  if (conn_.isOpen()) return 0;
  // The command service is asked once. Whatever it leaves in o_.port and o_.tls is used, and
  // clearing autoPort keeps a later reconnect from asking again.
  if (o_.autoPort) {
    tavik::client::askCommandService(o_.host, "tavikctl", &o_.port, &o_.tls);
    o_.autoPort = false;
  }
  // Set before connecting, so the first reply waits at most timeoutMs.
  conn_.setReceiveTimeout(o_.timeoutMs);
  return connectModule(&conn_, o_, uint16_t(o_.port), o_.tls);
}

int Session::run(const std::string& name, uint16_t id,
                 const std::vector<std::vector<uint8_t>>& args, Reply* reply, bool printGeneric) {
  // Returns -1 when nothing usable came back (connection or transport), 1 for a reply whose flags
  // mark an error, and 0 for success, so callers can tell the two failures apart.
  if (ensureConnected() < 0) return -1;
  if (conn_.request(id, args, reply) < 0) {
    fprintf(stderr, "tavikctl: %s: %s\n", name.c_str(), conn_.error().c_str());
    return -1;
  }
  if (printGeneric) report(name, *reply, "");
  return reply->ok() ? 0 : 1;
}

void Session::report(const std::string& name, const Reply& r, const std::string& extraJson) {
  if (o_.json) {
    printf("{\"command\":\"%s\",\"id\":%u,\"flags\":%u,\"result\":%u,\"ok\":%s,\"args\":[",
           jsonEscape(name).c_str(), r.header.command, r.header.flags, r.result(),
           r.ok() ? "true" : "false");
    // As in the text form, the arguments are printed from index 1, each as hex.
    for (size_t i = 1; i < r.args.size(); ++i)
      printf("%s\"%s\"", i > 1 ? "," : "", tavik::hex::encode(r.args[i]).c_str());
    printf("]%s}\n", extraJson.c_str());
  } else {
    printf("%s: %s (flags 0x%04X, result 0x%08X)\n", name.c_str(), flagsText(r.errorFlags()).c_str(),
           r.header.flags, r.result());
    for (size_t i = 1; i < r.args.size(); ++i) {
      std::string text;
      // The argument must be exactly 2 × the text's length + 2 bytes long and not empty. A 4-byte
      // handle read as one character passes this test, so the printable check below is what
      // rejects it.
      bool isText = r.text(i, &text) && r.args[i].size() == 2 * text.size() + 2 && !text.empty();
      // A small number (a handle of 10 reads as "\n") is not text.
      for (unsigned char ch : text) isText = isText && ch >= 0x20 && ch < 0x7F;
      printf("  arg %zu: %s%s%s\n", i, tavik::hex::encode(r.args[i]).c_str(), isText ? "  \"" : "",
             isText ? (text + "\"").c_str() : "");
    }
  }
  // Flushed so that stdout lines keep their order against the unbuffered stderr messages.
  fflush(stdout);
}

std::vector<uint8_t> Session::handleArg() const { return tvnp::encodeU32(handle_); }

const std::string& Words::peek(size_t ahead) const {
  static const std::string kNone;
  // Past the end, a reference to the static empty string is returned, so callers can look ahead
  // freely.
  return next_ + ahead < words_.size() ? words_[next_ + ahead] : kNone;
}

// At the end it returns "" without advancing.
std::string Words::take() { return done() ? std::string() : words_[next_++]; }

bool Words::takeInt(long long* value) {
  // A word that does not parse is not consumed, so the caller can still take it as something else.
  if (done() || !parseInt(words_[next_], value)) return false;
  ++next_;
  return true;
}

bool Words::isVerb(const std::string& word) const { return findVerb(word) != nullptr; }

}  // namespace tavikctl
