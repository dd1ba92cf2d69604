// Magnetic stripe encoder: read and write actions, the printer's track
// buffers one track or all three at a time, plain or in the printer's
// encrypted form. Track data is sensitive: it goes to the log only as hex
// dumps at level 0, below the default threshold.
#include <array>
#include <vector>

#include "net/CommandTable.h"
#include "base/Logger.h"

namespace tavik {
namespace {

using handler::Data;

// What a track buffer holds on the module side.
constexpr int kTrackBuffer = 1024;
constexpr const char* kTrackLabels[3] = {"TRACK1", "TRACK2", "TRACK3"};
constexpr uint8_t kTrackBits[3] = {mag::kTrack1, mag::kTrack2, mag::kTrack3};

// A device command of `argCount` arguments whose first `count` after the
// handle are integers, read into `values`.
bool deviceInts(CommandEngine& e, const char* name, uint32_t argCount, uint32_t count,
                uint32_t* values) {
  if (!handler::begin(e, name, argCount, true)) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!handler::intArg(e, name, i + 1, &values[i])) return false;
  return true;
}

void dump(CommandEngine& e, const char* label, const void* data, size_t size) {
  e.logger().dump(LogLevel::kTraffic, label, data, int(size));
}

// The handle and a track; the track buffer back.
template <ResultCode (PrinterApi::*Op)(uint8_t, std::vector<uint8_t>*)>
void getOne(CommandEngine& e, const char* name, bool dumped) {
  uint32_t track = 0;
  if (!deviceInts(e, name, 2, 1, &track)) return;
  std::vector<uint8_t> data;
  ResultCode code = (e.api().*Op)(uint8_t(track), &data);
  handler::finish(e, name, code, Data{data.data(), data.size()});
  if (dumped) dump(e, "TRACK", data.data(), data.size());
}

// The handle, a track and its data.
template <ResultCode (PrinterApi::*Op)(uint8_t, const uint8_t*, int)>
void setOne(CommandEngine& e, const char* name, bool dumped) {
  uint32_t track = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (!deviceInts(e, name, 3, 1, &track) || !handler::bytesArg(e, name, 2, &data, &length))
    return;
  handler::finish(e, name, (e.api().*Op)(uint8_t(track), data, int(length)));
  if (dumped) dump(e, "TRACK", data, length);
}

// The handle and a track mask; three track buffers back, tracks not asked
// for (or not sent by the printer) with length 0.
template <ResultCode (PrinterApi::*Op)(std::array<MagTrackRead, 3>*)>
void getAll(CommandEngine& e, const char* name, bool dumped) {
  uint32_t mask = 0;
  if (!deviceInts(e, name, 2, 1, &mask)) return;
  // One byte more than a track may hold: the reader stores it zero-terminated.
  std::array<std::array<uint8_t, kTrackBuffer + 1>, 3> buffers{};
  std::array<MagTrackRead, 3> tracks;
  for (int t = 0; t < 3; ++t)
    tracks[t] = {(mask & kTrackBits[t]) != 0, buffers[t].data(), kTrackBuffer + 1, 0};
  ResultCode code = (e.api().*Op)(&tracks);
  Data out[3];
  for (int t = 0; t < 3; ++t)
    out[t] = Data{buffers[t].data(), code == rc::kSuccess ? size_t(tracks[t].length) : 0};
  if (code != rc::kSuccess) e.buildReply(tvnp::kFlagExecution, code);
  else e.buildReply(0, rc::kSuccess, out[0], out[1], out[2]);
  e.logLine(LogLevel::kSession, name);
  if (dumped)
    for (int t = 0; t < 3; ++t) dump(e, kTrackLabels[t], out[t].data, out[t].size);
}

// The handle, a track mask and three track buffers.
template <ResultCode (PrinterApi::*Op)(const std::array<MagTrackWrite, 3>&)>
void setAll(CommandEngine& e, const char* name, bool dumped) {
  uint32_t mask = 0;
  if (!deviceInts(e, name, 5, 1, &mask)) return;
  std::array<MagTrackWrite, 3> tracks;
  for (int t = 0; t < 3; ++t) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!handler::bytesArg(e, name, uint32_t(2 + t), &data, &length)) return;
    tracks[t] = {(mask & kTrackBits[t]) != 0, data, int(length)};
  }
  handler::finish(e, name, (e.api().*Op)(tracks));
  if (dumped)
    for (int t = 0; t < 3; ++t) dump(e, kTrackLabels[t], tracks[t].data, size_t(tracks[t].length));
}

}  // namespace

void handleMagReadAction(CommandEngine& e, const char* name) {
  uint32_t v[1];
  if (!deviceInts(e, name, 2, 1, v)) return;
  handler::finish(e, name, e.api().magReadAction(uint8_t(v[0])));
}

void handleMagReadAction2(CommandEngine& e, const char* name) {
  uint32_t v[2];
  if (!deviceInts(e, name, 3, 2, v)) return;
  handler::finish(e, name, e.api().magReadAction2(uint8_t(v[0]), uint8_t(v[1])));
}

void handleMagWriteAction(CommandEngine& e, const char* name) {
  uint32_t v[2];
  if (!deviceInts(e, name, 3, 2, v)) return;
  // The coercivity flag travels as a 16-bit value.
  handler::finish(e, name, e.api().magWriteAction(uint8_t(v[0]), int16_t(uint16_t(v[1]))));
}

void handleMagWriteAction2(CommandEngine& e, const char* name) {
  uint32_t v[5];
  if (!deviceInts(e, name, 6, 5, v)) return;
  handler::finish(e, name, e.api().magWriteAction2(uint8_t(v[0]), uint8_t(v[1]), int32_t(v[2]),
                                                   int32_t(v[3]), int32_t(v[4])));
}

void handleMagGetBuffer(CommandEngine& e, const char* n) {
  getOne<&PrinterApi::magGetBuffer>(e, n, true);
}
void handleMagGetCryptoBuffer(CommandEngine& e, const char* n) {
  getOne<&PrinterApi::magGetCryptoBuffer>(e, n, false);
}
void handleMagSetBuffer(CommandEngine& e, const char* n) {
  setOne<&PrinterApi::magSetBuffer>(e, n, true);
}
void handleMagSetCryptoBuffer(CommandEngine& e, const char* n) {
  setOne<&PrinterApi::magSetCryptoBuffer>(e, n, false);
}
void handleMagGetAllBuffer(CommandEngine& e, const char* n) {
  getAll<&PrinterApi::magGetAllBuffer>(e, n, true);
}
void handleMagGetAllCryptoBuffer(CommandEngine& e, const char* n) {
  getAll<&PrinterApi::magGetAllCryptoBuffer>(e, n, false);
}
void handleMagSetAllBuffer(CommandEngine& e, const char* n) {
  setAll<&PrinterApi::magSetAllBuffer>(e, n, true);
}
void handleMagSetAllCryptoBuffer(CommandEngine& e, const char* n) {
  setAll<&PrinterApi::magSetAllCryptoBuffer>(e, n, false);
}

}  // namespace tavik
