// The card printer's two status words and the names of the bits this
// system acts on. Shared by the firmware and the PC tools; depends on
// nothing but the C++ library.
#pragma once

#include <cstdint>

namespace tavik {

// The two 32-bit status words of the printer, as it answers them: 8 bytes,
// word A then word B, little-endian.
struct PrinterStatus {
  uint32_t a = 0;  // state flags (activity, card, cover, SBS mode, ...)
  uint32_t b = 0;  // fault flags
};

// Status word A bits this system acts on.
namespace status_a {
inline constexpr uint32_t kPrinting = 0x00001000;
inline constexpr uint32_t kCardInHopper = 0x00040000;
inline constexpr uint32_t kCardInPrinter = 0x00100000;
inline constexpr uint32_t kNoCardShown = 0x00200000;
// A card is (or may be) inside the printer: card-in refuses, closing ejects.
inline constexpr uint32_t kCardInside = kCardInPrinter | kNoCardShown;
// A dual-side printer; the card link reports it as its encoders' flag.
inline constexpr uint32_t kDualSide = 0x00800000;
inline constexpr uint32_t kReceivingData = 0x01000000;
inline constexpr uint32_t kSpoolDataPresent = 0x02000000;
inline constexpr uint32_t kSbsRunning = 0x04000000;
inline constexpr uint32_t kSbsMode = 0x08000000;
inline constexpr uint32_t kCoverOpen = 0x10000000;
inline constexpr uint32_t kInitialising = 0x20000000;
// Test mode; the printer also holds it while a cleaning runs.
inline constexpr uint32_t kTestMode = 0x80000000;
// Bits 0-17, 24, 26 and 29: the mechanism is still doing something.
inline constexpr uint32_t kActivity = 0x2503FFFF;
}  // namespace status_a

// Status word B: fault flags. Each operation tests its own mask.
namespace status_b {
inline constexpr uint32_t kCardInFault = 0x00000001;
inline constexpr uint32_t kToPrintFault = 0x00000002;
inline constexpr uint32_t kEjectFault = 0x00000004;
inline constexpr uint32_t kToMagneticFault = 0x00000008;
inline constexpr uint32_t kToContactFault = 0x00000010;      // also the move from the out sensor
inline constexpr uint32_t kToContactlessFault = 0x00000020;  // also the move from the in sensor
inline constexpr uint32_t kToFlipperFault = 0x00000040;
inline constexpr uint32_t kToDeviceFault = 0x00000080;
inline constexpr uint32_t kDiscontactFault = 0x00000400;
inline constexpr uint32_t kContactFault = 0x00000800;
inline constexpr uint32_t kFlipTopFault = 0x00001000;
inline constexpr uint32_t kFlipBottomFault = 0x00002000;
inline constexpr uint32_t kPrintFault = 0x00004000;
inline constexpr uint32_t kMagneticFault = 0x00008000;
inline constexpr uint32_t kRibbonSeekFault = 0x00010000;
inline constexpr uint32_t kRibbonWindFault = 0x00020000;
inline constexpr uint32_t kRibbonEmpty = 0x00100000;
inline constexpr uint32_t kDataFault = 0x00200000;
inline constexpr uint32_t kEjectBackFault = 0x00400000;  // ejecting to the back side
inline constexpr uint32_t kLocked = 0x10000000;
// The card stuck on its way: a move, a flip or an eject that did not end.
inline constexpr uint32_t kCardStuck = kToPrintFault | kEjectFault | kToMagneticFault |
                                       kToContactFault | kToContactlessFault | kToFlipperFault |
                                       kToDeviceFault | kFlipTopFault | kFlipBottomFault |
                                       kEjectBackFault;
// The thermal head: lift, lower, missing, overheated.
inline constexpr uint32_t kHeadFaults = 0x000C0300;
// The encoders: the smart-card reader's contact, the magnetic stripe, erase,
// authentication and the three track reads.
inline constexpr uint32_t kEncoderFaults = 0x0F808C00;
// Bits 29-31, which the printer does not name.
inline constexpr uint32_t kUnnamedFaults = 0xE0000000;
}  // namespace status_b

}  // namespace tavik
