// tavik-gadget-sim: serves $TAVIK_ROOT/dev/usbtavik (or ROOT/dev/usbtavik)
// while the stub insmod has loaded g_usbtavik, with the PC side on the
// control socket ROOT/sim/gadget.ctl, until SIGINT or SIGTERM.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/SimulatorMain.h"
#include "sim/gadget/GadgetSimulator.h"

int main(int argc, char** argv) {
  std::string root = tavik::sim::rootFromArguments(argc, argv);
  if (root.empty()) {
    std::fprintf(stderr, "usage: tavik-gadget-sim [ROOT]   (or set TAVIK_ROOT)\n");
    return 2;
  }

  tavik::sim::StopSignals stopSignals;  // before any thread starts

  tavik::sim::GadgetSimulator gadget;
  if (!gadget.start(root)) {
    std::fprintf(stderr, "tavik-gadget-sim: cannot serve %s/dev/usbtavik: %s\n", root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("tavik-gadget-sim: serving %s/dev/usbtavik, PC side %s/sim/gadget.ctl\n",
              root.c_str(), root.c_str());
  std::fflush(stdout);
  stopSignals.wait();
  gadget.stop();
  return 0;
}
