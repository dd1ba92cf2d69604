// What every simulator program's main() does around its simulator: find the
// sysroot from its argument or TAVIK_ROOT, and run until SIGINT or SIGTERM.
// Public face of sim/ for the simulator programs.
#pragma once

#include <signal.h>

#include <string>

namespace tavik::sim {

// ROOT from `program ROOT`, else TAVIK_ROOT for `program` alone; "" when
// neither (the caller prints its usage).
std::string rootFromArguments(int argc, char** argv);

// Blocks SIGINT and SIGTERM for the whole process while it exists; create it
// before any thread starts, so that only wait() sees them.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Returns once SIGINT or SIGTERM has arrived.
  void wait();

 private:
  sigset_t signals_;
};

}  // namespace tavik::sim
