// The three settings records of the module as they lie in flash: raw
// little-endian images with no header, version or checksum. Public face of
// config/; shared by TavikServer and ifsetup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik {

// /flash/tavik_system, 16 bytes: the Ethernet settings applied at boot.
struct SystemConfig {
  int32_t dhcp;        // non-zero: address by DHCP
  uint8_t ip[4];       // static address, first dotted part first
  uint8_t netmask[4];
  uint8_t gateway[4];
};
static_assert(sizeof(SystemConfig) == 16);

// /flash/tavik_service, 44 bytes.
struct ServiceConfig {
  int32_t usb_spool;
  int32_t net_spool;
  int32_t net_sdk;
  int32_t spool_port;
  int32_t spool_timeout;  // milliseconds
  int32_t sdk_ssl;
  int32_t sdk_auth;
  int32_t eject_on_close;
  int32_t sdk_port;
  int32_t sdk_timeout;    // milliseconds
  int32_t log_level;
};
static_assert(sizeof(ServiceConfig) == 44);

// /flash/tavik_ocp, 28 bytes.
struct OcpConfig {
  int32_t enabled;
  int32_t echo;
  int32_t ssl;
  int32_t login;
  int32_t eject_on_close;
  int32_t port;
  int32_t timeout;  // milliseconds
};
static_assert(sizeof(OcpConfig) == 28);

// Factory defaults.
SystemConfig defaultSystemConfig();
ServiceConfig defaultServiceConfig();
OcpConfig defaultOcpConfig();

// The values a field may take. A TCP port is 1 to 65535: the socket layer
// keeps only the low 16 bits of a larger number and takes 0 as "any free
// port", so the service would listen elsewhere than its record says. An
// on/off field is 0 or 1. The other fields take any value.
enum class FieldRange { kAny, kSwitch, kPort };

bool inRange(FieldRange range, int32_t value);

// The range of a field by its name in the records above; kAny for the
// unlimited fields and for names of no field.
FieldRange fieldRange(std::string_view field);

// Empty when `value` lies in the field's range; otherwise the refusal as
// the PC tools show it and the module logs it, with the field's name and
// range: "sdk_port must be 1 to 65535, not 70000".
std::string rangeFault(std::string_view field, int32_t value);

// The first field of a record that the module refuses to store, worded as
// by rangeFault (its name in *field when given); empty for a sound record.
// On/off fields must be 0 or 1; a port only while its service is enabled (a
// disabled service never listens, and an unused port left by an older tool
// must not block other changes).
std::string recordFault(const SystemConfig& record, const char** field = nullptr);
std::string recordFault(const ServiceConfig& record, const char** field = nullptr);
std::string recordFault(const OcpConfig& record, const char** field = nullptr);

}  // namespace tavik
