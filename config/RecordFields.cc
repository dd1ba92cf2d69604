/*
 * Describes the three configuration records as tables of named 32-bit fields at byte offsets, so a
 * tool can show and edit a raw record by field name. recordKind picks a RecordKind by its word.
 * describeRecord renders each field as text, setRecordField parses NAME=VALUE into the record's
 * bytes once rangeFault accepts the value, and recordOutOfRange runs the kind's whole-record
 * check. Each function first requires the byte vector to be exactly the record's size, since the
 * field offsets hold only for that.
 */
#include "config/RecordFields.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/ByteOrder.h"
#include "config/ConfigRecords.h"
#include "protocol/TvnpCommands.h"

namespace tavik {
namespace {

// #name makes the name a user types exactly the struct member's name, and offsetof keeps each
// table in step with the struct layout.
#define INT_FIELD(Record, name) {#name, offsetof(Record, name), RecordField::kInteger}
#define ADDRESS_FIELD(Record, name) {#name, offsetof(Record, name), RecordField::kAddress}

constexpr RecordField kSystemFields[] = {
    INT_FIELD(SystemConfig, dhcp),
    ADDRESS_FIELD(SystemConfig, ip),
    ADDRESS_FIELD(SystemConfig, netmask),
    ADDRESS_FIELD(SystemConfig, gateway),
};

constexpr RecordField kServiceFields[] = {
    INT_FIELD(ServiceConfig, usb_spool),     INT_FIELD(ServiceConfig, net_spool),
    INT_FIELD(ServiceConfig, net_sdk),       INT_FIELD(ServiceConfig, spool_port),
    INT_FIELD(ServiceConfig, spool_timeout), INT_FIELD(ServiceConfig, sdk_ssl),
    INT_FIELD(ServiceConfig, sdk_auth),      INT_FIELD(ServiceConfig, eject_on_close),
    INT_FIELD(ServiceConfig, sdk_port),      INT_FIELD(ServiceConfig, sdk_timeout),
    INT_FIELD(ServiceConfig, log_level),
};

constexpr RecordField kOcpFields[] = {
    INT_FIELD(OcpConfig, enabled), INT_FIELD(OcpConfig, echo),
    INT_FIELD(OcpConfig, ssl),     INT_FIELD(OcpConfig, login),
    INT_FIELD(OcpConfig, eject_on_close), INT_FIELD(OcpConfig, port),
    INT_FIELD(OcpConfig, timeout),
};

#undef INT_FIELD
#undef ADDRESS_FIELD

// Copies the bytes into a properly aligned Record before recordFault sees it, since the byte
// vector need not be aligned for the struct; one instance per record type serves as each kind's
// outOfRange.
template <typename Record>
std::string faultOf(const uint8_t* bytes, const char** field) {
  Record r;
  std::memcpy(&r, bytes, sizeof r);
  return recordFault(r, field);
}

constexpr RecordKind kKinds[] = {
    {"sys", "network (applied at the next boot)", tvcid::kNetGetSysConfig, tvcid::kNetSetSysConfig,
     sizeof(SystemConfig), kSystemFields, std::size(kSystemFields), faultOf<SystemConfig>},
    {"svc", "services (applied at the next start)", tvcid::kNetGetSvcConfig,
     tvcid::kNetSetSvcConfig, sizeof(ServiceConfig), kServiceFields, std::size(kServiceFields),
     faultOf<ServiceConfig>},
    {"ocp", "OCP shell (applied at the next start)", tvcid::kNetGetOcpConfig,
     tvcid::kNetSetOcpConfig, sizeof(OcpConfig), kOcpFields, std::size(kOcpFields),
     faultOf<OcpConfig>},
};

bool parseAddress(std::string_view text, uint8_t out[4]) {
  unsigned a[4];
  char tail;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%3u.%3u.%3u.%3u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4)
    return false;
  for (unsigned part : a)
    if (part > 255) return false;
  // Only a whole address changes the record.
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(a[i]);
  return true;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. The parse must consume the
// whole text, and values outside int32 are refused rather than wrapped.
bool parseInteger(std::string_view text, int32_t* out) {
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int32_t(v);
  return true;
}

}  // namespace

const RecordKind* recordKind(std::string_view word) {
  // The long aliases are mapped to the table's short words before the search.
  if (word == "system") word = "sys";
  if (word == "service") word = "svc";
  for (const RecordKind& k : kKinds)
    if (word == k.word) return &k;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> describeRecord(const RecordKind& kind,
                                                                const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  // A record of the wrong size yields no pairs at all rather than a read past its end.
  if (bytes.size() != kind.size) return out;
  for (size_t i = 0; i < kind.fieldCount; ++i) {
    const RecordField& f = kind.fields[i];
    const uint8_t* p = bytes.data() + f.offset;
    char text[24];
    // Integers are read through loadU32 and shown signed, so the four bytes of 0xFFFFFFFF read as
    // -1.
    if (f.kind == RecordField::kAddress)
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    else
      std::snprintf(text, sizeof text, "%d", int32_t(loadU32(p)));
    out.emplace_back(f.name, text);
  }
  return out;
}

bool setRecordField(const RecordKind& kind, std::string_view assignment,
                    std::vector<uint8_t>* bytes, std::string* error) {
  if (bytes->size() != kind.size) {
    *error = "the module answered a record of the wrong size";
    return false;
  }
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) {
    *error = "\"" + std::string(assignment) + "\" is not NAME=VALUE";
    return false;
  }
  std::string_view name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
  for (size_t i = 0; i < kind.fieldCount; ++i) {
    const RecordField& f = kind.fields[i];
    if (name != f.name) continue;
    uint8_t* p = bytes->data() + f.offset;
    int32_t v = 0;
    // Fields are matched by exact name. Once the value parses, rangeFault has the last word, and
    // its empty answer both accepts the value and leaves *error empty.
    if (f.kind == RecordField::kInteger && parseInteger(value, &v)) {
      *error = rangeFault(f.name, v);
      if (!error->empty()) return false;
      storeU32(p, uint32_t(v));
      return true;
    }
    // A bad address, or an integer field whose text is not a number, falls through to the message
    // below.
    if (f.kind == RecordField::kAddress && parseAddress(value, p)) return true;
    *error = std::string(f.name) + ": \"" + std::string(value) + "\" is not " +
             (f.kind == RecordField::kAddress ? "a dotted address" : "a number");
    return false;
  }
  // No field matched, so the message lists every field of the kind, for example: no field "x" in
  // sys (fields: dhcp, ip, netmask, gateway).
  std::string names;
  for (size_t i = 0; i < kind.fieldCount; ++i)
    names += std::string(i ? ", " : "") + kind.fields[i].name;
  *error = "no field \"" + std::string(name) + "\" in " + kind.word + " (fields: " + names + ")";
  return false;
}

bool recordOutOfRange(const RecordKind& kind, const std::vector<uint8_t>& bytes,
                      std::string* field, std::string* error) {
  // A record of the wrong size, or a kind without a whole-record check, counts as in range.
  if (bytes.size() != kind.size || kind.outOfRange == nullptr) return false;
  const char* name = nullptr;
  *error = kind.outOfRange(bytes.data(), &name);
  if (error->empty()) return false;
  *field = name != nullptr ? name : "";
  return true;
}

}  // namespace tavik
