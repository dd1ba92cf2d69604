// tavik-gadget-sim: serves $TAVIK_ROOT/dev/usbtavik (or ROOT/dev/usbtavik)
// while the stub insmod has loaded g_usbtavik, with the PC side on the
// control socket ROOT/sim/gadget.ctl, until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/gadget/GadgetSimulator.h"

int main(int argc, char** argv) {
  std::string root;
  if (argc == 2) {
    root = argv[1];
  } else if (argc == 1 && std::getenv("TAVIK_ROOT") != nullptr) {
    root = std::getenv("TAVIK_ROOT");
  }
  if (root.empty()) {
    std::fprintf(stderr, "usage: tavik-gadget-sim [ROOT]   (or set TAVIK_ROOT)\n");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tavik::sim::GadgetSimulator gadget;
  if (!gadget.start(root)) {
    std::fprintf(stderr, "tavik-gadget-sim: cannot serve %s/dev/usbtavik: %s\n", root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("tavik-gadget-sim: serving %s/dev/usbtavik, PC side %s/sim/gadget.ctl\n",
              root.c_str(), root.c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  gadget.stop();
  return 0;
}
