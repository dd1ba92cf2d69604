// The requests the module answers itself on its USB device port rather
// than passing them to the printer: vendor control transfers with bRequest
// 0xF0, selected by wValue and direction. Shared by the module's bridge
// (usb/LocalRequests) and the PC's tavik-usb.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik::usb_local {

inline constexpr uint8_t kRequest = 0xF0;         // bRequest
inline constexpr uint8_t kHostToDevice = 0x40;    // bmRequestType: vendor, to the module
inline constexpr uint8_t kDeviceToHost = 0xC0;    // bmRequestType: vendor, to the PC

// Host-to-device wValues.
inline constexpr uint16_t kLogin = 0x0000;        // "name password" as wire text
inline constexpr uint16_t kReboot = 0x0001;
inline constexpr uint16_t kSetNetwork = 0x0200;   // the 16-byte network settings
inline constexpr uint16_t kIcPowerOn = 0x1000;    // the smart cards: contact ...
inline constexpr uint16_t kIcPowerOff = 0x1001;
inline constexpr uint16_t kIcTransmit = 0x1002;
inline constexpr uint16_t kRfPowerOn = 0x1100;    // ... and contactless
inline constexpr uint16_t kRfPowerOff = 0x1101;
inline constexpr uint16_t kRfTransmit = 0x1102;

// Device-to-host wValues; any other one answers the last smart-card
// request's result (4 bytes) and its answer.
inline constexpr uint16_t kCheckLogin = 0x0000;   // 1 byte: 1 logged in
inline constexpr uint16_t kVersion = 0x0100;      // "kernel rootfs"
inline constexpr uint16_t kReaderInfo = 0x0101;   // the 516-byte reader-options record
inline constexpr uint16_t kEthernet = 0x0102;     // the Ethernet address text
inline constexpr uint16_t kNetwork = 0x0200;      // the 16-byte network settings

inline constexpr size_t kResultBytes = 4;
inline constexpr size_t kNetworkBytes = 16;

}  // namespace tavik::usb_local
