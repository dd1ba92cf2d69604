// Values of the card encoders that travel in the printer's frames and in
// the module's TVNP answers: the magnetic track selection and the smart-card
// readers' options record. Shared by the firmware and the PC tools.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

// The reader-options record of the smart-card encoders (the answer to
// TVCID_NET_GETOPTIONS and to the USB bridge's request): an encoder flag word
// and four reader names (contact internal, contact external, contactless
// internal, contactless external) as zero-terminated 16-bit units, 64 units
// a slot.
namespace card {
inline constexpr size_t kOptionsSize = 516;
inline constexpr size_t kOptionsSlot = 128;
inline constexpr size_t kOptionsNameUnits = 63;  // longer names are cut
}  // namespace card

// Magnetic track selection bits (the parameter byte of the magnetic frames).
namespace mag {
inline constexpr uint8_t kTrack1 = 0x01;
inline constexpr uint8_t kTrack2 = 0x02;
inline constexpr uint8_t kTrack3 = 0x04;
inline constexpr uint8_t kJis = 0x08;
inline constexpr uint8_t kHighCoercivity = 0x10;
inline constexpr uint8_t kBitData = 0x80;   // write/read actions: bit data with densities
inline constexpr uint8_t kAllTracks = 0x80; // buffer transfers: tagged records
inline constexpr int kMaxTrackBuffer = 250; // single-track set buffer limit
inline constexpr int kMaxRecord = 255;      // one-byte length of a tagged record
}  // namespace mag

}  // namespace tavik
