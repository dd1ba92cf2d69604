// Two of the module's own operations the USB bridge's local requests need:
// scheduling the module's reboot and reading its Ethernet address. Internal
// to usb/, kept here until the configuration library offers them to every
// caller (the admin commands need the same two).
#pragma once

#include <string>

namespace tavik::usb {

// Writes /tmp/.tavik_reboot ("sleep 3", then the reboot) and starts it in
// the background; returns at once. Under a sysroot the script calls the
// sysroot's reboot stub, never the host's.
void scheduleModuleReboot(int delaySeconds = 3);

// The address of eth0 as "%02X:%02X:%02X:%02X:%02X:%02X"; six zero pairs
// when the kernel does not tell it.
std::string ethernetAddressText();

}  // namespace tavik::usb
