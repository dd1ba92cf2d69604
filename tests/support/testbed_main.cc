// tavik-testbed: several modules with virtual printers on one test network
// (tests/support/TestNetwork), for the browser tests and the fleet
// benchmark, which drive it from another language over its standard input
// and output. Needs root.
//
//   tavik-testbed [--modules N] [--time-scale S] [--parallel P]
//
// When every module answers, it prints one JSON line:
//   {"ready":true,"netns":"tvkpc3","pc":"198.19.3.1","broadcast":"198.19.3.255",
//    "modules":[{"address":"198.19.3.2","root":"/tmp/tavik-e2e-..."},...]}
// then reads one command per line and answers each with one JSON line
// ({"ok":true,...} or {"ok":false,"error":"..."}):
//   stop I               stops module I's TavikServer (as a power cut would)
//   start I              starts it again on its stored settings
//   printer I LINE       LINE to module I's virtual printer ("hopper 0", "unplug")
//   log I                module I's console output
// At the end of its input, or on SIGTERM, it stops everything and removes
// the network.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/FirmwareProcess.h"
#include "tests/support/TestNetwork.h"

namespace {

using tavik::test::FirmwareOptions;
using tavik::test::FirmwareProcess;
using tavik::test::TestNetwork;
using Json = nlohmann::json;

void say(const Json& j) {
  std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// Ends the command loop: stdin is closed under it, so the clean-up runs.
void onSignal(int) { ::close(0); }

}  // namespace

int main(int argc, char** argv) {
  int count = 3, parallel = 4;
  double timeScale = FirmwareOptions{}.printerTimeScale;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--modules" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "--time-scale" && i + 1 < argc) timeScale = std::atof(argv[++i]);
    else if (a == "--parallel" && i + 1 < argc) parallel = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: tavik-testbed [--modules N] [--time-scale S] [--parallel P]\n");
      return 2;
    }
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  TestNetwork network;
  std::string error;
  if (!network.start(&error)) {
    say({{"ready", false}, {"error", error}});
    return 1;
  }
  std::vector<std::unique_ptr<FirmwareProcess>> modules;
  for (int i = 0; i < count; ++i) {
    FirmwareOptions o;
    o.network = &network;
    o.printerTimeScale = timeScale;
    modules.push_back(std::make_unique<FirmwareProcess>(o));
  }
  // Started a few at a time: each start waits for its module's ports.
  std::vector<std::string> errors(modules.size());
  for (size_t first = 0; first < modules.size(); first += size_t(parallel)) {
    std::vector<std::thread> starting;
    for (size_t i = first; i < std::min(modules.size(), first + size_t(parallel)); ++i)
      starting.emplace_back([&, i] {
        if (!modules[i]->start(&errors[i])) errors[i] = "module " + std::to_string(i) + ": " + errors[i];
      });
    for (auto& t : starting) t.join();
  }
  for (const auto& e : errors) {
    if (!e.empty()) {
      say({{"ready", false}, {"error", e}});
      return 1;
    }
  }
  Json ready{{"ready", true},
             {"netns", network.netns()},
             {"pc", network.pcAddress()},
             {"broadcast", network.broadcast()},
             {"modules", Json::array()}};
  for (const auto& m : modules) ready["modules"].push_back({{"address", m->address()}, {"root", m->root()}});
  say(ready);

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb;
    size_t index = 0;
    in >> verb >> index;
    if (verb.empty()) continue;
    if (verb == "quit") break;
    if (index >= modules.size()) {
      say({{"ok", false}, {"error", "no module " + std::to_string(index)}});
      continue;
    }
    FirmwareProcess& m = *modules[index];
    if (verb == "stop") {
      m.stopServer();
      say({{"ok", true}});
    } else if (verb == "start") {
      std::string why;
      bool ok = m.restartServer(&why);
      say({{"ok", ok}, {"error", why}});
    } else if (verb == "printer") {
      std::string rest;
      std::getline(in, rest);
      rest.erase(0, rest.find_first_not_of(' '));
      say({{"ok", true}, {"answer", m.printer(rest)}});
    } else if (verb == "log") {
      say({{"ok", true}, {"log", m.log()}});
    } else {
      say({{"ok", false}, {"error", "unknown command " + verb}});
    }
  }
  modules.clear();
  return 0;
}
