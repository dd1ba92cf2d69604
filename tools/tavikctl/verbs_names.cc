// Finding modules and telling them apart: discover lists every module that
// answers with the name and location a person gave it on this PC, and
// name gives them (tools/client/ModuleNames.h: kept by the module's
// Ethernet address and key, shared with the dashboard, card runs and
// CUPS).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/Discovery.h"
#include "tools/client/ModuleNames.h"
#include "tools/client/PrintableText.h"
#include "tools/tavikctl/Tavikctl.h"

namespace tavikctl {
namespace {

namespace client = tavik::client;

// Looking at a module's key is one TLS handshake on its admin port.
constexpr int kIdentifyTimeoutMs = 2000;

// What this PC calls the module: its name state, name and location, and
// why it is not known when it is not.
struct Naming {
  // Filled in by identifyModule; namingJson writes null for the Ethernet address whenever its mac
  // is empty.
  client::ModuleIdentity who;
  // namingText reads this only when why is empty, so an error always wins over the stored name
  // state.
  client::NameFound found;
  std::string why;  // "" when the module's name could be looked up
};

// Takes two steps, and either can stop it: one TLS handshake on the admin port to read the
// module's identity, then a lookup of that identity in this PC's module names.
Naming namingOf(const std::string& host, uint16_t adminPort, int timeoutMs) {
  Naming n;
  std::string error;
  if (client::identifyModule(host, timeoutMs, &n.who, &error, adminPort) < 0) {
    n.why = "its admin port does not show its key: " + error;
    return n;
  }
  // A failed lookup keeps who as identifyModule left it, so the module's Ethernet address still
  // reaches the JSON next to nameError.
  if (client::ModuleNames().find(n.who, &n.found, &error) < 0) n.why = error;
  return n;
}

// "Front desk" (Hall, left), not named, or why it is not known.
std::string namingText(const Naming& n) {
  if (!n.why.empty()) return "name unknown (" + client::printableText(n.why) + ")";
  const client::ModuleLabel& l = n.found.label;
  switch (n.found.state) {
    case client::NameState::kNamed:
      return "\"" + l.name + "\"" + (l.location.empty() ? "" : " at \"" + l.location + "\"");
    // The stored label was given under an earlier key for the same Ethernet address, so it is
    // shown as someone else's name and not as this module's.
    case client::NameState::kKeyChanged:
      return "not named (\"" + l.name + "\" was the name of another key at " + n.who.mac + ")";
    case client::NameState::kUnnamed:
      break;
  }
  return "not named";
}

std::string namingJson(const Naming& n) {
  // Name and location are given only for a module named under its current key. A kKeyChanged
  // module, for example, gets its state word, a null name and location, and its old name as
  // previousName.
  const bool named = n.why.empty() && n.found.state == client::NameState::kNamed;
  std::string j = "\"nameState\":" + jsonText(n.why.empty() ? client::nameStateWord(n.found.state) : "unknown") +
                  ",\"name\":" + (named ? jsonText(n.found.label.name) : "null") +
                  ",\"location\":" + (named ? jsonText(n.found.label.location) : "null") +
                  ",\"ethernet\":" + (n.who.mac.empty() ? "null" : jsonText(n.who.mac));
  if (n.found.state == client::NameState::kKeyChanged) j += ",\"previousName\":" + jsonText(n.found.label.name);
  if (!n.why.empty()) j += ",\"nameError\":" + jsonText(n.why);
  return j;
}

// Without a type, asks for all three services and lists each module once
// with the ports it reported and its name.
int discoverCommand(const Options& o, int type, const std::string& to) {
  // Types 0, 1 and 2 are admin, sdk and spool (the names table below); a negative type,
  // discoverVerb's default of -1, asks for all three.
  std::vector<int> types;
  for (int t = 0; t < 3; ++t)
    if (type < 0 || t == type) types.push_back(t);
  std::vector<client::ModuleSighting> modules;
  std::string error;
  // The scan waits at most 1500 ms, and less when the option's timeout is shorter: timeoutMs 30000
  // gives 1500, and 800 gives 800.
  int timeout = o.timeoutMs < 1500 ? o.timeoutMs : 1500;
  if (client::scanModules({to}, types, timeout, &modules, &error) < 0) {
    fprintf(stderr, "tavikctl: discover: %s\n", error.c_str());
    return 1;
  }
  const char* names[] = {"admin", "sdk", "spool"};
  for (const auto& m : modules) {
    std::string ports;      // "admin 11111 TLS, sdk 11110, spool 9100"
    std::string portsJson;  // {"admin":{"port":11111,"tls":1},...}
    // Only the services that answered are listed; admin on 11111 with TLS plus spool on 9100 gives
    // "admin 11111 TLS, spool 9100".
    for (int t = 0; t < 3; ++t) {
      const auto& s = m.services[t];
      if (!s.answered) continue;
      char text[64];
      snprintf(text, sizeof text, "%s%s %d%s", ports.empty() ? "" : ", ", names[t], s.port,
               s.tls ? " TLS" : "");
      ports += text;
      snprintf(text, sizeof text, "%s\"%s\":{\"port\":%d,\"tls\":%d}", portsJson.empty() ? "" : ",",
               names[t], s.port, s.tls ? 1 : 0);
      portsJson += text;
    }
    // The key is read on the admin port the module reported, or on the default admin port when no
    // admin answer came, e.g. when a scan of type 1 left the admin service out.
    const uint16_t adminPort = m.admin().answered ? uint16_t(m.admin().port) : tavik::ports::kAdmin;
    const int identifyTimeout = o.timeoutMs < kIdentifyTimeoutMs ? o.timeoutMs : kIdentifyTimeoutMs;
    // Each module found costs one identify of up to identifyTimeout, so discover takes longer as
    // more modules answer.
    const Naming naming = namingOf(m.from, adminPort, identifyTimeout);
    if (o.json)
      printf("{\"command\":\"discover\",\"from\":\"%s\",\"protocol\":\"%s\",\"productId\":%d,"
             "\"printer\":\"%s\",\"address\":\"%s\",\"ports\":{%s},%s}\n",
             m.from.c_str(), jsonEscape(m.protocol).c_str(), m.productId,
             jsonEscape(m.printerId).c_str(), jsonEscape(m.address).c_str(), portsJson.c_str(),
             namingJson(naming).c_str());
    else
      printf("%-15s  %s  printer %s (product 0x%04X)  address %s  %s\n", m.from.c_str(),
             namingText(naming).c_str(), client::printableText(m.printerId).c_str(), m.productId,
             client::printableText(m.address).c_str(), ports.c_str());
  }
  if (modules.empty() && !o.json) printf("no module answered\n");
  // Exits 1 when nothing answered, even in JSON mode, which prints nothing in that case.
  return modules.empty() ? 1 : 0;
}

int discoverVerb(Call& c) {
  long long type = -1;
  // type stays -1 unless takeInt reads a number.
  c.words.takeInt(&type);
  std::string to = "255.255.255.255";
  // --to needs its address after it, hence left() >= 2; a --to with nothing after it is left for
  // the caller.
  if (c.words.left() >= 2 && c.words.peek() == "--to") {
    c.words.take();
    to = c.words.take();
  }
  return discoverCommand(c.options, int(type), to);
}

// name NAME [--location TEXT] | name --forget
int nameVerb(Call& c) {
  client::ModuleLabel label;
  bool forget = false;
  if (c.words.peek() == "--forget") {
    c.words.take();
    forget = true;
  } else if (!c.words.done() && !c.words.isVerb(c.words.peek())) {
    label.name = c.words.take();
    if (c.words.left() >= 2 && c.words.peek() == "--location") {
      c.words.take();
      label.location = c.words.take();
    }
  } else {
    fprintf(stderr, "tavikctl: name needs a name (name NAME [--location TEXT], or name --forget)\n");
    return 2;
  }
  std::string error;
  // Only a real name is checked. checkModuleLabel gets the label by pointer, and whatever it
  // leaves there is what gets stored and printed below.
  if (!forget && client::checkModuleLabel(&label, &error) < 0) {
    fprintf(stderr, "tavikctl: name: %s\n", error.c_str());
    return 2;
  }
  const Options& o = c.options;
  const int timeout = o.timeoutMs < kIdentifyTimeoutMs ? o.timeoutMs : kIdentifyTimeoutMs;
  client::ModuleIdentity who;
  // Uses the host's default admin port, because no port is passed as namingOf passes one; this
  // failure returns -1, unlike the 1 and 2 used elsewhere.
  if (client::identifyModule(o.host, timeout, &who, &error) < 0) {
    fprintf(stderr, "tavikctl: name: the module at %s does not show its key on its admin port: %s\n",
            o.host.c_str(), error.c_str());
    return -1;
  }
  const client::ModuleNames names;
  // With --forget the label is still empty, and that empty label is what set receives.
  if (names.set(who, label, &error) < 0) {
    fprintf(stderr, "tavikctl: name: %s\n", error.c_str());
    return 1;
  }
  if (o.json)
    printf("{\"command\":\"name\",\"ethernet\":%s,\"key\":%s,\"name\":%s,\"location\":%s}\n",
           jsonText(who.mac).c_str(), jsonText(who.fingerprint).c_str(),
           forget ? "null" : jsonText(label.name).c_str(), forget ? "null" : jsonText(label.location).c_str());
  else if (forget)
    printf("name of %s (%s, key %s) forgotten\n", o.host.c_str(), who.mac.c_str(), who.fingerprint.c_str());
  else
    printf("%s (%s, key %s) is now \"%s\"%s\n", o.host.c_str(), who.mac.c_str(), who.fingerprint.c_str(),
           label.name.c_str(), label.location.empty() ? "" : (" at \"" + label.location + "\"").c_str());
  return 0;
}

// Each row gives the verb's word, its usage lines and its handler; nameVerbs() hands the table out
// for dispatch.
constexpr Verb kNameVerbs[] = {
    {"discover",
     "  discover [TYPE] [--to ADDR]   find modules, their ports and their names\n"
     "                     (TYPE 0 admin, 1 SDK, 2 spool; all three by default;\n"
     "                     ADDR default 255.255.255.255)\n",
     discoverVerb},
    {"name",
     "  name NAME [--location TEXT]   name the module (kept on this PC for its\n"
     "                     Ethernet address and key); name --forget forgets it\n",
     nameVerb},
};

}  // namespace

std::span<const Verb> nameVerbs() { return kNameVerbs; }

}  // namespace tavikctl
