// The protocol's name and the ports every side knows: the module's services,
// its settings' defaults and the PC tools. Public face of base/.
#pragma once

#include <cstdint>

namespace tavik {

// The protocol as discovery answers and the start line name it.
inline constexpr const char* kProtocolName = "TVNP2.0";

namespace ports {
inline constexpr uint16_t kAdmin = 11111;   // administration command set, always TLS
inline constexpr uint16_t kLookup = 11119;  // UDP discovery
// The settings' defaults.
inline constexpr uint16_t kDefaultSpool = 9100;  // raw print spool
inline constexpr uint16_t kDefaultSdk = 11110;   // command set
inline constexpr uint16_t kDefaultOcp = 23;      // OCP telnet shell
}  // namespace ports

}  // namespace tavik
