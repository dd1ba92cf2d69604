// ifsetup's work at boot: gives eth0 the module's own MAC address from the
// platform file, writes /etc/network/interfaces from the stored network
// settings, brings the interfaces up and sets up the board's GPIO pins.
// Internal to ifsetup/; the pieces are separate so that tests can check
// the texts without running the shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/ConfigRecords.h"

namespace tavik::ifsetup {

inline constexpr const char* kPlatformFile = "/flash/vusk_system.cfg";
inline constexpr size_t kPlatformFileSize = 414;  // only the first 6 bytes (the MAC) are used
inline constexpr const char* kInterfacesFile = "/etc/network/interfaces";
inline constexpr unsigned long kGpioInit = 0x5500;
inline constexpr unsigned long kGpioSetup = 0x5541;
inline constexpr size_t kGpioSetupWords = 12;

// "ifconfig eth0 hw ether 00:1b:..." with the first six bytes of the
// platform file in lower-case hexadecimal.
std::string macCommand(const uint8_t* mac6);

// The content of /etc/network/interfaces for the settings.
std::string interfacesText(const SystemConfig& config);

// The board's GPIO set-up block, as the driver takes it.
void gpioSetupBlock(uint32_t (&words)[kGpioSetupWords]);

// Runs every step in order, each whatever the previous one did. Prints
// what it does on standard output. Returns 0.
int run();

}  // namespace tavik::ifsetup
