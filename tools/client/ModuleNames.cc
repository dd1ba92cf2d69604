/*
 * Keeps people's names for modules in a tab-separated file keyed by Ethernet address and key
 * fingerprint, and reads a module's identity from the certificate its admin port shows. list()
 * reads and parses the whole file, failing on the first line it cannot read; find() runs
 * matchName() on that list. set() checks the label, takes the directory lock, lists again under it
 * and rewrites the file as the header, every other module in order, then the new line.
 * identifyModule() produces the ModuleIdentity that find() and set() take, and checkModuleLabel()
 * serves both set() and the parser, so typed and stored labels follow one rule.
 */
#include "tools/client/ModuleNames.h"

#include <cctype>
#include <sstream>

#include "tools/client/KnownModules.h"
#include "tools/client/PrivateFile.h"
#include "tools/client/TvnpClient.h"

namespace tavik::client {
namespace {

constexpr char kHeader[] =
    "# Names of the modules, by Ethernet address and key: MAC<TAB>SHA256:key<TAB>NAME<TAB>LOCATION\n";

// The number of characters of UTF-8 text without control characters, or
// -1 when it is not such text.
long printableChars(const std::string& text) {
  long count = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t cp = 0;
    // The lead byte chooses the length: 0xxxxxxx one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four; a continuation byte or 0xF8 and above as lead fails.
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07;
    } else {
      return -1;
    }
    // i+more must still be an index; e.g. a lone 0xC3 as the last byte gives i+1 == size and
    // fails.
    if (i + more >= text.size()) return -1;  // cut short
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and beyond Unicode are not UTF-8.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // Worked: C3 A9 decodes to 0xE9, above kLeast[1] = 0x80, and counts as one character; C0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    if (cp < kLeast[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return -1;
    // C0 controls, DEL and C1 controls are refused, which includes the tab and line breaks that
    // would split a field or a line of the file.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return -1;
    i += more + 1;
    ++count;
  }
  // Code points, not bytes, so the limits in checkModuleLabel allow e.g. 64 two-byte letters in a
  // name.
  return count;
}

std::string trimmed(const std::string& text) {
  // Only spaces are trimmed; a tab around the text stays and printableChars then refuses it.
  size_t a = 0, b = text.size();
  while (a < b && text[a] == ' ') ++a;
  while (b > a && text[b - 1] == ' ') --b;
  return text.substr(a, b - a);
}

// "00:1B:2C:3D:4E:5F" (either case) as upper case; "" when it is not one.
std::string normalMac(const std::string& text) {
  if (text.size() != 17) return "";
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    // Positions 2, 5, 8, 11 and 14 must be colons; the other twelve must be hex digits and are
    // upper-cased, so lookups compare equal whatever case was typed.
    if (i % 3 == 2) {
      if (c != ':') return "";
    } else {
      if (!std::isxdigit(c)) return "";
      out[i] = char(std::toupper(c));
    }
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // Empty fields are kept: two adjacent tabs give an empty field and a trailing tab an empty
    // last one, so four fields means exactly three tabs.
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// The file's text as modules; false with *error (the line's number) when a
// line cannot be read.
bool parseNames(const std::string& path, const std::string& text, std::vector<NamedModule>* out,
                std::string* error) {
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Comment and empty lines are counted too, so the number in the error is the line in the file.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = splitTabs(line);
    NamedModule m;
    std::string why;
    if (fields.size() == 4) {
      m.identity = {normalMac(fields[0]), fields[1]};
      m.label = {fields[2], fields[3]};
      // checkModuleLabel trims its copy; if that changes a field, the line had spaces around it
      // and counts as damaged, as set() only writes labels already trimmed.
      if (m.identity.mac.empty()) why = "not an Ethernet address";
      else if (!validFingerprint(m.identity.fingerprint)) why = "not a key fingerprint";
      else if (checkModuleLabel(&m.label, &why) < 0 || m.label.name != fields[2] ||
               m.label.location != fields[3])
        why = why.empty() ? "blanks around the name or location" : why;
    } else {
      why = "not four fields separated by tabs";
    }
    // One bad line fails the whole read, so set() refuses to rewrite the file rather than drop
    // lines it could not read.
    if (!why.empty()) {
      *error = path + " is damaged at line " + std::to_string(number) + " (" + why +
               "): mend or move the file; nothing is written over it";
      return false;
    }
    out->push_back(std::move(m));
  }
  return true;
}

}  // namespace

const char* nameStateWord(NameState state) {
  switch (state) {
    case NameState::kNamed: return "named";
    case NameState::kKeyChanged: return "key changed";
    case NameState::kUnnamed: break;
  }
  // Also the word for any value outside the enumerators.
  return "unnamed";
}

int checkModuleLabel(ModuleLabel* label, std::string* error, std::string* field) {
  struct Check {
    std::string* text;
    const char* field;
    size_t most;
    bool needed;
  } checks[] = {{&label->name, "name", kMaxModuleName, true},
                {&label->location, "location", kMaxModuleLocation, false}};
  // Name before location, first failure reported; each field is trimmed in place before it is
  // measured, so a name of only spaces is reported as needed, and fields already checked stay
  // trimmed even when -1 is returned.
  for (const Check& c : checks) {
    *c.text = trimmed(*c.text);
    const long chars = printableChars(*c.text);
    std::string why;
    if (chars < 0)
      why = "may hold letters, digits, blanks and signs, but no tab, line break or control character";
    else if (c.needed && chars == 0)
      why = "is needed";
    else if (size_t(chars) > c.most)
      why = "is longer than " + std::to_string(c.most) + " characters";
    if (why.empty()) continue;
    *error = std::string("the ") + c.field + " " + why;
    if (field != nullptr) *field = c.field;
    return -1;
  }
  return 0;
}

std::string macOfSubject(const std::string& subject) {
  // "CN=..." at the start or after a '/' or ", " separator.
  for (size_t at = subject.find("CN="); at != std::string::npos; at = subject.find("CN=", at + 1)) {
    // Skips a match inside another attribute, e.g. "xCN="; the ' ' case covers the ", " separator.
    if (at != 0 && subject[at - 1] != '/' && subject[at - 1] != ' ' && subject[at - 1] != ',') continue;
    // substr stops at the end of the subject, so fewer than 17 characters left gives no MAC and
    // the search goes on.
    std::string mac = normalMac(subject.substr(at + 3, 17));
    const size_t after = at + 3 + 17;
    // The MAC must be the whole CN value: "CN=00:1b:2c:3d:4e:5f/O=x" matches, a longer CN value
    // does not.
    if (!mac.empty() && (after == subject.size() || subject[after] == '/' || subject[after] == ','))
      return mac;
  }
  return "";
}

NameFound matchName(const std::vector<NamedModule>& all, const ModuleIdentity& who) {
  NameFound found;
  // An incomplete identity is not looked up and stays kUnnamed.
  if (!who.known()) return found;
  // Stored MACs are upper case after parsing, so a lower-case who.mac still matches.
  const std::string mac = normalMac(who.mac);
  for (const NamedModule& m : all) {
    // The first line with the MAC decides; set() writes one line per MAC.
    if (m.identity.mac != mac) continue;
    found.label = m.label;
    if (m.identity.fingerprint == who.fingerprint) {
      found.state = NameState::kNamed;
    } else {
      found.state = NameState::kKeyChanged;
      found.storedKey = m.identity.fingerprint;
    }
    return found;
  }
  return found;
}

ModuleNames::ModuleNames(std::string path) : path_(path.empty() ? defaultPath() : std::move(path)) {}

std::string ModuleNames::defaultPath() {
  const std::string known = KnownModules::defaultPath();
  return known.empty() ? "" : directoryOf(known) + "/module_names";
}

int ModuleNames::list(std::vector<NamedModule>* out, std::string* error) const {
  out->clear();
  if (path_.empty()) {
    *error = "no home directory for the module names";
    return -1;
  }
  std::string text;
  if (!readPrivateFile(path_, &text, nullptr, error)) return -1;
  if (!parseNames(path_, text, out, error)) {
    out->clear();
    return -1;
  }
  return 0;
}

int ModuleNames::find(const ModuleIdentity& who, NameFound* found, std::string* error) const {
  *found = NameFound{};
  std::vector<NamedModule> all;
  if (list(&all, error) < 0) return -1;
  *found = matchName(all, who);
  return 0;
}

int ModuleNames::set(const ModuleIdentity& who, ModuleLabel label, std::string* error) const {
  if (path_.empty()) {
    *error = "no home directory for the module names";
    return -1;
  }
  const std::string mac = normalMac(who.mac);
  if (mac.empty() || !validFingerprint(who.fingerprint)) {
    *error = "the module's Ethernet address and key are not known yet";
    return -1;
  }
  // Forgetting skips checkModuleLabel, which would refuse the empty name.
  const bool forget = trimmed(label.name).empty() && trimmed(label.location).empty();
  if (!forget && checkModuleLabel(&label, error) < 0) return -1;
  const std::string dir = directoryOf(path_);
  DirectoryLock lock = lockPrivateDirectory(dir, error);
  if (!lock.held()) return -1;
  // Read under the lock, so that two tools naming two modules at once both
  // keep their name; a damaged file stops here, untouched.
  std::vector<NamedModule> all;
  if (list(&all, error) < 0) return -1;
  std::string text = kHeader;
  for (const NamedModule& m : all) {
    // The old line for this MAC is dropped whatever its key, and the new one is appended, so
    // naming a module again moves it to the end of the file.
    if (m.identity.mac == mac) continue;
    text += m.identity.mac + "\t" + m.identity.fingerprint + "\t" + m.label.name + "\t" +
            m.label.location + "\n";
  }
  if (!forget) text += mac + "\t" + who.fingerprint + "\t" + label.name + "\t" + label.location + "\n";
  return replacePrivateFile(path_, text, error) ? 0 : -1;
}

int identifyModule(const std::string& host, int timeoutMs, ModuleIdentity* out, std::string* error,
                   uint16_t adminPort) {
  *out = ModuleIdentity{};
  TlsCheck check;
  check.mode = TlsCheck::Mode::kShow;
  TvnpConnection conn;
  // The connect result alone does not decide: a failed connection that still saw a certificate
  // goes on to read its identity.
  const int r = conn.connect(host, adminPort, check, timeoutMs);
  const ModuleKeySeen seen = conn.keySeen();
  conn.close();
  if (r < 0 && seen.fingerprint.empty()) {
    *error = conn.error();
    return -1;
  }
  out->fingerprint = seen.fingerprint;
  out->mac = macOfSubject(seen.subject);
  // A key without a CN naming an Ethernet address is no identity; out is reset so callers never
  // get only the fingerprint.
  if (!out->known()) {
    *error = "the module shows no certificate with its Ethernet address";
    *out = ModuleIdentity{};
    return -1;
  }
  return 0;
}

}  // namespace tavik::client
