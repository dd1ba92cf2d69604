// OCP line input and tokenising: a terminal's bytes in chunks of random
// sizes through the line editor (echo on and off, hidden and not), each
// finished line split into arguments and its numbers read.
//
// Input: [flags byte] then repeated [chunk length byte][chunk bytes].
#include <string>
#include <vector>

#include "ocp/LineInput.h"
#include "ocp/OcpText.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik;
  fuzz::InputReader in(data, size);
  const uint8_t flags = in.byte();
  ocp::LineInput input;
  std::string echo;
  while (in.left() > 0) {
    size_t n = 0;
    const uint8_t* chunk = in.take(in.byte(), &n);
    size_t pos = ocp::LineInput::skipTelnetCommands(chunk, n, 0);
    if (pos > n) __builtin_trap();
    while (pos < n) {
      const size_t before = pos;
      const bool ended = input.feed(chunk, n, &pos, flags & 1, flags & 2, &echo);
      if (pos > n || (pos == before && !ended)) __builtin_trap();  // stays inside, always moves on
      if (!ended) break;
      if (input.line().size() > ocp::LineInput::kCapacity) __builtin_trap();
      std::vector<std::string> args;
      ocp::tokenize(input.line(), &args);
      if (args.size() > ocp::kMaxArguments) __builtin_trap();
      for (const std::string& a : args) {
        ocp::numberArg(a);
        ocp::sameWord(a, "Print");
      }
      input.clear();
    }
    echo.clear();
  }
  return 0;
}
