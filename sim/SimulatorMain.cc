/*
 * Finds the sysroot for a simulator program and parks its main thread until SIGINT or SIGTERM.
 */
#include "sim/SimulatorMain.h"

#include <pthread.h>

#include <cstdlib>

namespace tavik::sim {

std::string rootFromArguments(int argc, char** argv) {
  if (argc == 2) return argv[1];
  const char* root = std::getenv("TAVIK_ROOT");
  if (argc == 1 && root != nullptr) return root;
  return "";
}

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  // Threads started afterwards inherit this mask, so the signals stay pending for sigwait.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::wait() {
  int signal = 0;
  sigwait(&signals_, &signal);
}

}  // namespace tavik::sim
