// tavik-gpio-sim: serves $TAVIK_ROOT/dev/gpio (or ROOT/dev/gpio) until
// SIGINT or SIGTERM, with the control socket $TAVIK_ROOT/sim/gpio.ctl.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/SimulatorMain.h"
#include "sim/gpio/GpioSimulator.h"

int main(int argc, char** argv) {
  std::string root = tavik::sim::rootFromArguments(argc, argv);
  if (root.empty()) {
    std::fprintf(stderr, "usage: tavik-gpio-sim [ROOT]   (or set TAVIK_ROOT)\n");
    return 2;
  }

  tavik::sim::StopSignals stopSignals;  // before any thread starts

  tavik::sim::GpioSimulator gpio;
  if (!gpio.start(root)) {
    std::fprintf(stderr, "tavik-gpio-sim: cannot serve %s/dev/gpio: %s\n", root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("tavik-gpio-sim: serving %s/dev/gpio, control %s/sim/gpio.ctl\n", root.c_str(),
              root.c_str());
  std::fflush(stdout);
  stopSignals.wait();
  gpio.stop();
  return 0;
}
