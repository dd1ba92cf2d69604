// The fleet benchmark's baseline: the same status polls tavik-fleet makes
// (status words and whether the printer is held, once a second per module,
// over one kept TLS connection each) and nothing else, for a number of
// seconds. Prints its own CPU time, so that tavik-fleet's can be read as a
// ratio of it.
//   fleet-bare-poller SECONDS ADDR...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/WireText.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "tools/client/TvnpClient.h"

int main(int argc, char** argv) {
  using namespace tavik;
  if (argc < 3) {
    std::fprintf(stderr, "usage: fleet-bare-poller SECONDS ADDR...\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  std::vector<std::unique_ptr<client::TvnpConnection>> links;
  std::vector<std::string> hosts(argv + 2, argv + argc);
  for (const auto& h : hosts) {
    links.push_back(std::make_unique<client::TvnpConnection>());
    if (links.back()->connect(h, 11110, true, 3000) < 0) {
      std::fprintf(stderr, "%s: %s\n", h.c_str(), links.back()->error().c_str());
      return 1;
    }
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  long polls = 0;
  for (int s = 0; s < seconds; ++s) {
    for (auto& l : links) {
      client::Reply r;
      l->request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &r);
      l->request(tvcid::kIsOpenDevice, {encodeWireText("TAVIK TC-D200")}, &r);
      ++polls;
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  double cpu = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
  std::printf("{\"cpuMs\":%.1f,\"polls\":%ld,\"seconds\":%d}\n", cpu, polls, seconds);
  return 0;
}
