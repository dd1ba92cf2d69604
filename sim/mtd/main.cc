// tavik-mtd-sim: serves the flash partitions $TAVIK_ROOT/dev/mtd3 and
// $TAVIK_ROOT/dev/mtd4 (or ROOT/dev/...) from ROOT/sim/mtd3.img and
// mtd4.img until SIGINT or SIGTERM, with the control socket ROOT/sim/mtd.ctl.
//   tavik-mtd-sim [--erase-size N] [--mtd3-size N] [--mtd4-size N] [ROOT]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/SimulatorMain.h"
#include "sim/mtd/MtdSimulator.h"
#include "sim/sysroot/Sysroot.h"

namespace {

bool parseSize(const char* text, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || v == 0 || v > 0x40000000ul) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using tavik::sim::SimulatedFlash;
  tavik::sim::MtdGeometry kernel{SimulatedFlash::kKernelSize, SimulatedFlash::kEraseSize};
  tavik::sim::MtdGeometry rootfs{SimulatedFlash::kRootfsSize, SimulatedFlash::kEraseSize};
  std::string root = std::getenv("TAVIK_ROOT") != nullptr ? std::getenv("TAVIK_ROOT") : "";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    uint32_t v = 0;
    bool sized = i + 1 < argc && parseSize(argv[i + 1], &v);
    if (a == "--erase-size" && sized) kernel.eraseSize = rootfs.eraseSize = v, ++i;
    else if (a == "--mtd3-size" && sized) kernel.size = v, ++i;
    else if (a == "--mtd4-size" && sized) rootfs.size = v, ++i;
    else if (!a.empty() && a[0] != '-') root = a;
    else root.clear(), i = argc;
  }
  if (root.empty()) {
    std::fprintf(stderr,
                 "usage: tavik-mtd-sim [--erase-size N] [--mtd3-size N] [--mtd4-size N] [ROOT]"
                 "   (or set TAVIK_ROOT)\n");
    return 2;
  }

  tavik::sim::StopSignals stopSignals;  // before any thread starts

  tavik::sim::MtdSimulator mtd;
  if (!mtd.start(root, kernel, rootfs)) {
    std::fprintf(stderr, "tavik-mtd-sim: cannot serve %s/dev/mtd3 and mtd4: %s\n", root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("tavik-mtd-sim: serving %s/dev/mtd3 (%u bytes) and %s/dev/mtd4 (%u bytes), erase "
              "blocks of %u bytes, control %s/sim/mtd.ctl\n",
              root.c_str(), kernel.size, root.c_str(), rootfs.size, kernel.eraseSize,
              root.c_str());
  std::fflush(stdout);
  stopSignals.wait();
  mtd.stop();
  return 0;
}
