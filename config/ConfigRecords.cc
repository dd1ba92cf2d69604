/*
 * Holds the factory defaults of the three settings records and the range rules their fields are
 * checked against. One table of Limit entries per record drives both lookups. fieldRange finds a
 * field's range by name. firstFault walks a record's table in order, skips a port whose enabling
 * switch is 0, and reports the first field out of range through rangeFault, which words the
 * refusal.
 */
#include "config/ConfigRecords.h"

#include <cstddef>

#include "base/KnownPorts.h"
#include "base/Logger.h"

namespace tavik {
namespace {

// Port 0 is excluded as well as anything above 16 bits.
constexpr int32_t kFirstPort = 1;
constexpr int32_t kLastPort = 65535;

// One field with a limited range. A port names the switch of its service:
// it is looked at only while that switch is on.
template <typename Record>
struct Limit {
  const char* name;
  // Member pointers let one template walk any record; enabledBy is null for a field that is always
  // checked.
  int32_t Record::*field;
  FieldRange range;
  int32_t Record::*enabledBy;
};

constexpr Limit<SystemConfig> kSystemLimits[] = {
    {"dhcp", &SystemConfig::dhcp, FieldRange::kSwitch, nullptr},
};

// Order matters because firstFault reports the first failing entry: a record with usb_spool 2 and,
// with net_sdk on, sdk_port 0 is refused for usb_spool.
constexpr Limit<ServiceConfig> kServiceLimits[] = {
    {"usb_spool", &ServiceConfig::usb_spool, FieldRange::kSwitch, nullptr},
    {"net_spool", &ServiceConfig::net_spool, FieldRange::kSwitch, nullptr},
    {"net_sdk", &ServiceConfig::net_sdk, FieldRange::kSwitch, nullptr},
    {"spool_port", &ServiceConfig::spool_port, FieldRange::kPort, &ServiceConfig::net_spool},
    {"sdk_ssl", &ServiceConfig::sdk_ssl, FieldRange::kSwitch, nullptr},
    {"sdk_auth", &ServiceConfig::sdk_auth, FieldRange::kSwitch, nullptr},
    {"eject_on_close", &ServiceConfig::eject_on_close, FieldRange::kSwitch, nullptr},
    {"sdk_port", &ServiceConfig::sdk_port, FieldRange::kPort, &ServiceConfig::net_sdk},
};

constexpr Limit<OcpConfig> kOcpLimits[] = {
    {"enabled", &OcpConfig::enabled, FieldRange::kSwitch, nullptr},
    {"echo", &OcpConfig::echo, FieldRange::kSwitch, nullptr},
    {"ssl", &OcpConfig::ssl, FieldRange::kSwitch, nullptr},
    {"login", &OcpConfig::login, FieldRange::kSwitch, nullptr},
    {"eject_on_close", &OcpConfig::eject_on_close, FieldRange::kSwitch, nullptr},
    {"port", &OcpConfig::port, FieldRange::kPort, &OcpConfig::enabled},
};

template <typename Record, size_t N>
bool findRange(const Limit<Record> (&limits)[N], std::string_view field, FieldRange* out) {
  for (const Limit<Record>& l : limits) {
    if (field == l.name) {
      *out = l.range;
      return true;
    }
  }
  return false;
}

template <typename Record, size_t N>
std::string firstFault(const Record& record, const Limit<Record> (&limits)[N], const char** field) {
  for (const Limit<Record>& l : limits) {
    // With net_spool 0, a spool_port of 0 passes; with net_spool 1 the same record yields
    // "spool_port must be 1 to 65535, not 0".
    if (l.enabledBy != nullptr && record.*l.enabledBy == 0) continue;
    if (inRange(l.range, record.*l.field)) continue;
    if (field != nullptr) *field = l.name;
    // rangeFault looks the range up again by name. Each name here maps to the same range in every
    // table that holds it, so the wording matches this entry.
    return rangeFault(l.name, record.*l.field);
  }
  return {};
}

}  // namespace

SystemConfig defaultSystemConfig() {
  SystemConfig c{};
  c.dhcp = 1;
  c.ip[0] = 192; c.ip[1] = 168; c.ip[2] = 0; c.ip[3] = 223;
  c.netmask[0] = 255; c.netmask[1] = 255; c.netmask[2] = 255; c.netmask[3] = 0;
  c.gateway[0] = 192; c.gateway[1] = 168; c.gateway[2] = 0; c.gateway[3] = 1;
  return c;
}

ServiceConfig defaultServiceConfig() {
  ServiceConfig c{};
  c.usb_spool = 1;
  c.net_spool = 1;
  c.net_sdk = 1;
  c.spool_port = ports::kDefaultSpool;
  // 300000 milliseconds is five minutes; the timeouts have no entry in the tables, so they take
  // any value.
  c.spool_timeout = 300000;
  c.sdk_ssl = 1;
  c.sdk_auth = 0;
  c.eject_on_close = 1;
  c.sdk_port = ports::kDefaultSdk;
  c.sdk_timeout = 300000;
  c.log_level = static_cast<int32_t>(LogLevel::kSession);
  return c;
}

OcpConfig defaultOcpConfig() {
  OcpConfig c{};
  c.enabled = 1;
  c.echo = 1;
  c.ssl = 0;
  c.login = 0;
  c.eject_on_close = 1;
  c.port = ports::kDefaultOcp;
  c.timeout = 300000;
  return c;
}

bool inRange(FieldRange range, int32_t value) {
  switch (range) {
    case FieldRange::kAny: return true;
    case FieldRange::kSwitch: return value == 0 || value == 1;
    case FieldRange::kPort: return value >= kFirstPort && value <= kLastPort;
  }
  // Reached only for a value outside the three enumerators, which counts as out of range.
  return false;
}

FieldRange fieldRange(std::string_view field) {
  // Stays kAny when no table names the field; the || chain stops at the first table that does.
  FieldRange range = FieldRange::kAny;
  // eject_on_close is in two records, an on/off field in both.
  (void)(findRange(kSystemLimits, field, &range) || findRange(kServiceLimits, field, &range) ||
         findRange(kOcpLimits, field, &range));
  return range;
}

std::string rangeFault(std::string_view field, int32_t value) {
  FieldRange range = fieldRange(field);
  if (inRange(range, value)) return {};
  // Only kSwitch and kPort can fail inRange, so any range other than kSwitch here is a port.
  const char* limits = range == FieldRange::kSwitch ? "0 or 1" : "1 to 65535";
  return std::string(field) + " must be " + limits + ", not " + std::to_string(value);
}

std::string recordFault(const SystemConfig& record, const char** field) {
  return firstFault(record, kSystemLimits, field);
}
std::string recordFault(const ServiceConfig& record, const char** field) {
  return firstFault(record, kServiceLimits, field);
}
std::string recordFault(const OcpConfig& record, const char** field) {
  return firstFault(record, kOcpLimits, field);
}

}  // namespace tavik
