// Magnetic stripe commands: track words, track texts and densities from
// the command line to the printer's magnetic operations.
#include <array>
#include <cstdio>

#include "ocp/OcpCommands.h"
#include "ocp/OcpSession.h"
#include "ocp/OcpText.h"
#include "printer/PrinterApi.h"

namespace tavik::ocp {
namespace {

constexpr size_t kTrackBuffer = 1024;
constexpr uint8_t kReadBitData = 128;
constexpr uint8_t kWriteBitData = 128;
constexpr uint8_t kWriteBitDataHigh = 144;

struct TrackWord {
  const char* word;
  uint8_t bit;
  int slot;  // the buffer slot of its text (JIS shares track 1's)
};

const TrackWord kTracks[] = {{"T1", mag::kTrack1, 0},
                             {"T2", mag::kTrack2, 1},
                             {"T3", mag::kTrack3, 2},
                             {"JIS", mag::kJis, 0}};

const TrackWord* trackWord(const std::string& word) {
  for (const TrackWord& t : kTracks)
    if (sameWord(word, t.word)) return &t;
  return nullptr;
}

// The bits of every track word among the arguments; other words are skipped.
uint8_t trackBits(const Args& a) {
  uint8_t bits = 0;
  for (size_t i = 1; i < a.size(); ++i)
    if (const TrackWord* t = trackWord(a[i])) bits |= t->bit;
  return bits;
}

bool highCoercivity(const Args& a) { return a.size() > 1 && sameWord(a[1], "Hi"); }

// Track texts given as pairs (track_id text): the bits and the texts by slot.
struct TrackTexts {
  uint8_t bits = 0;
  std::array<MagTrackWrite, 3> tracks{};
};

TrackTexts trackTexts(const Args& a) {
  TrackTexts t;
  size_t i = 1;
  while (i < a.size()) {
    const TrackWord* w = trackWord(a[i]);
    if (w == nullptr || i + 1 >= a.size()) {
      ++i;
      continue;
    }
    const std::string& text = a[i + 1];
    MagTrackWrite& slot = t.tracks[size_t(w->slot)];
    slot.wanted = true;
    slot.data = reinterpret_cast<const uint8_t*>(text.data());
    slot.length = int(text.size());
    t.bits |= w->bit;
    i += 2;
  }
  return t;
}

constexpr uint8_t kTracks123 = mag::kTrack1 | mag::kTrack2 | mag::kTrack3;

// Reads the buffers of the wanted tracks 1 to 3 and prints one line each.
// Without any of them the printer's answer is "No data on magnetic a track".
ResultCode trackLines(OcpSession& s, uint8_t bits, std::string* out) {
  std::array<std::array<uint8_t, kTrackBuffer>, 3> buffers{};
  std::array<MagTrackRead, 3> tracks{};
  const uint8_t bit[3] = {mag::kTrack1, mag::kTrack2, mag::kTrack3};
  for (size_t i = 0; i < 3; ++i) {
    tracks[i].wanted = (bits & bit[i]) != 0;
    tracks[i].buffer = buffers[i].data();
    tracks[i].capacity = int(kTrackBuffer);
  }
  ResultCode r = s.printer().magGetAllBuffer(&tracks);
  if (r != rc::kSuccess) return r;
  char head[32];
  for (size_t i = 0; i < 3; ++i) {
    if (!tracks[i].wanted) continue;
    std::snprintf(head, sizeof head, "TRACK %d: ", int(i + 1));
    out->append(head);
    out->append(reinterpret_cast<const char*>(buffers[i].data()));  // up to its first 0
    std::snprintf(head, sizeof head, " (%d bytes)\r\n", tracks[i].length);
    out->append(head);
  }
  return rc::kSuccess;
}

}  // namespace

ResultCode magRead(OcpSession& s, const Args& a, std::string* out) {
  uint8_t bits = trackBits(a);
  if (bits == 0) return rc::kErrOcpArgument;
  ResultCode r = s.printer().magReadAction(bits);
  if (r != rc::kSuccess) return r;
  // JIS alone: the card was read and there is no track 1-3 buffer to show;
  // a buffer query for no track would report a failure for a read that worked.
  if ((bits & kTracks123) == 0) return rc::kSuccess;
  return trackLines(s, bits, out);
}

ResultCode magReadAction(OcpSession& s, const Args& a, std::string*) {
  uint8_t bits = trackBits(a);
  if (bits == 0) return rc::kErrOcpArgument;
  return s.printer().magReadAction(bits);
}

ResultCode magReadAction2(OcpSession& s, const Args& a, std::string*) {
  uint8_t bits = trackBits(a);
  if (bits == 0) return rc::kErrOcpArgument;
  return s.printer().magReadAction2(bits, kReadBitData);
}

ResultCode magGetBuffer(OcpSession& s, const Args& a, std::string* out) {
  uint8_t bits = trackBits(a);
  if (bits == 0) return rc::kErrOcpArgument;
  return trackLines(s, bits, out);
}

ResultCode magWrite(OcpSession& s, const Args& a, std::string*) {
  TrackTexts t = trackTexts(a);
  if (t.bits == 0) return rc::kErrOcpArgument;
  ResultCode r = s.printer().magSetAllBuffer(t.tracks);
  if (r != rc::kSuccess) return r;
  return s.printer().magWriteAction(t.bits, highCoercivity(a) ? 1 : 0);
}

ResultCode magWriteAction(OcpSession& s, const Args& a, std::string*) {
  uint8_t bits = trackBits(a);
  if (bits == 0) return rc::kErrOcpArgument;
  return s.printer().magWriteAction(bits, highCoercivity(a) ? 1 : 0);
}

ResultCode magWriteAction2(OcpSession& s, const Args& a, std::string*) {
  uint8_t bits = 0;
  int density[3] = {0, 0, 0};
  // One argument at a time: a value is looked at as a word too.
  for (size_t i = 1; i < a.size(); ++i) {
    const TrackWord* w = trackWord(a[i]);
    if (w == nullptr) continue;
    if (w->bit == mag::kJis) {
      bits |= mag::kJis;
      continue;
    }
    int value = i + 1 < a.size() ? numberArg(a[i + 1]) : 0;
    density[w->slot] = value;
    if (value >= 1) bits |= w->bit;
  }
  if (bits == 0) return rc::kErrOcpArgument;
  return s.printer().magWriteAction2(bits, highCoercivity(a) ? kWriteBitDataHigh : kWriteBitData,
                                     density[0], density[1], density[2]);
}

ResultCode magSetBuffer(OcpSession& s, const Args& a, std::string*) {
  TrackTexts t = trackTexts(a);
  if (t.bits == 0) return rc::kErrOcpArgument;
  return s.printer().magSetAllBuffer(t.tracks);
}

}  // namespace tavik::ocp
