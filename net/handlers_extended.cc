// Extended (factory and maintenance) settings: printer passwords, version
// and serial numbers, extended parameters, issue counters, identification,
// test modes.
#include <algorithm>
#include <string>
#include <vector>

#include "net/CommandTable.h"

namespace tavik {
namespace {

using handler::Data;
using handler::plainDevice;
using handler::rawQuery;
using handler::TextAt;
using handler::textAndBytes;
using handler::textDevice;

// Text replies go out in a 64-unit buffer: at most 63 characters and the
// 0 unit, 2n + 2 bytes for the n bytes the printer answered.
constexpr int kMaxTextReply = 63;

// Argument 0 is the handle. The printer's length is clamped to 0..63, then n units are stored,
// followed by a 0 unit. For example, length 100 gives n = 63 and 128 bytes, and length -1 gives n
// = 0 and only the 2-byte terminator. Units past the end of `text` stay 0.
template <ResultCode (PrinterApi::*Op)(std::u16string*, int*)>
void textQuery(CommandEngine& e, const char* name) {
  if (!handler::begin(e, name, 1, true)) return;
  std::u16string text;
  int length = 0;
  ResultCode code = (e.api().*Op)(&text, &length);
  int n = std::max(0, std::min(length, kMaxTextReply));
  std::vector<uint8_t> out(size_t(2 * n + 2), 0);
  for (int i = 0; i < n && size_t(i) < text.size(); ++i) storeU16(&out[2 * i], text[i]);
  handler::finish(e, name, code, Data{out.data(), out.size()});
}

// The handle and two texts.
template <ResultCode (PrinterApi::*Op)(const char16_t*, const char16_t*)>
void twoTexts(CommandEngine& e, const char* name) {
  // Arguments 1 and 2 are the texts, passed on as 0-terminated pointers. The first argument that
  // fails ends the command with its own failure reply.
  std::u16string a, b;
  if (!handler::begin(e, name, 3, true) || !handler::textArg(e, name, 1, &a) ||
      !handler::textArg(e, name, 2, &b))
    return;
  handler::finish(e, name, (e.api().*Op)(a.c_str(), b.c_str()));
}

}  // namespace

// The password and device ID setters share the handle-plus-two-texts shape.
void handleExSetPassword(CommandEngine& e, const char* n) {
  twoTexts<&PrinterApi::setPassword>(e, n);
}
void handleExSetUserPassword(CommandEngine& e, const char* n) {
  twoTexts<&PrinterApi::setUserPassword>(e, n);
}
void handleExSetDeviceId(CommandEngine& e, const char* n) {
  twoTexts<&PrinterApi::setDeviceId>(e, n);
}
// The version and serial getters answer one text each in the 64-unit reply.
void handleExGetVersion(CommandEngine& e, const char* n) {
  textQuery<&PrinterApi::getVersion>(e, n);
}
void handleExGetSerial(CommandEngine& e, const char* n) { textQuery<&PrinterApi::getSerial>(e, n); }
void handleExGetHeadSerial(CommandEngine& e, const char* n) {
  textQuery<&PrinterApi::getHeadSerial>(e, n);
}

// These three pass `TextAt::kAfterBytes`, and the PC name and key setters below pass
// `kBeforeBytes`. That template argument is the only difference between the two groups.
void handleExSetDevExParam(CommandEngine& e, const char* n) {
  textAndBytes<&PrinterApi::setDevExParam, TextAt::kAfterBytes>(e, n);
}
void handleExSetUserIssueCount(CommandEngine& e, const char* n) {
  textAndBytes<&PrinterApi::setUserIssueCount, TextAt::kAfterBytes>(e, n);
}
void handleExSetFactIssueCount(CommandEngine& e, const char* n) {
  textAndBytes<&PrinterApi::setFactIssueCount, TextAt::kAfterBytes>(e, n);
}
void handleExSetPcName(CommandEngine& e, const char* n) {
  textAndBytes<&PrinterApi::setPcName, TextAt::kBeforeBytes>(e, n);
}
void handleExSetMagCryptKey(CommandEngine& e, const char* n) {
  textAndBytes<&PrinterApi::setMagCryptKey, TextAt::kBeforeBytes>(e, n);
}

// Seven arguments: the handle, the test type and five integers. They are read in order, and the
// first that fails stops the command with its failure reply, so `toggleRunTest` is called only
// with all five values.
void handleExToggleRunTest(CommandEngine& e, const char* name) {
  if (!handler::begin(e, name, 7, true)) return;
  uint32_t type = 0;
  uint32_t values[5] = {};
  if (!handler::intArg(e, name, 1, &type)) return;
  for (uint32_t i = 0; i < 5; ++i)
    if (!handler::intArg(e, name, 2 + i, &values[i])) return;
  handler::finish(e, name, e.api().toggleRunTest(int32_t(type), values));
}

// Each handler from here on only names its `PrinterApi` call. The argument checks and the shape of
// the reply come from the shared `handler` templates.
void handleExGetDevExParam(CommandEngine& e, const char* name) {
  rawQuery<&PrinterApi::getDevExParam>(e, name);
}
void handleExGetUserIssueCount(CommandEngine& e, const char* name) {
  rawQuery<&PrinterApi::getUserIssueCount>(e, name);
}
void handleExGetFactIssueCount(CommandEngine& e, const char* name) {
  rawQuery<&PrinterApi::getFactIssueCount>(e, name);
}
void handleExGetMonitorings(CommandEngine& e, const char* name) {
  rawQuery<&PrinterApi::getMonitorings>(e, name);
}
// Handle-plus-text commands that go through `textDevice`.
void handleExVerifyPassword(CommandEngine& e, const char* name) {
  textDevice<&PrinterApi::verifyPassword>(e, name);
}
void handleExSetSerial(CommandEngine& e, const char* name) {
  textDevice<&PrinterApi::setSerial>(e, name);
}
void handleExSetHeadSerial(CommandEngine& e, const char* name) {
  textDevice<&PrinterApi::setHeadSerial>(e, name);
}
// Handle-only commands that go through `plainDevice`.
void handleExAutoRotatorSet(CommandEngine& e, const char* name) {
  plainDevice<&PrinterApi::autoRotatorSet>(e, name);
}
void handleExToggleTestMode(CommandEngine& e, const char* name) {
  plainDevice<&PrinterApi::toggleTestMode>(e, name);
}

}  // namespace tavik
