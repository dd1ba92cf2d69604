// Helpers shared by the tests: a private sysroot per test, file access
// under it, and waiting for a condition without fixed sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavik::test {

// A fresh temporary directory set as TAVIK_ROOT for the life of the object
// (the previous value is restored and the directory removed afterwards).
class ScopedSysroot {
 public:
  ScopedSysroot();
  ~ScopedSysroot();
  ScopedSysroot(const ScopedSysroot&) = delete;
  ScopedSysroot& operator=(const ScopedSysroot&) = delete;

  const std::string& root() const { return root_; }
  // Host path of a module path inside this sysroot.
  std::string path(const std::string& modulePath) const { return root_ + modulePath; }

 private:
  std::string root_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Whole-file helpers; readFile returns "" when the file is missing.
std::string readFile(const std::string& hostPath);
bool writeFile(const std::string& hostPath, const std::string& content);
bool fileExists(const std::string& hostPath);
std::vector<std::string> readLines(const std::string& hostPath);

// Polls `condition` every 5 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// User plus system CPU time of a process so far, in milliseconds (-1 when
// it cannot be read); with `systemOnly`, the system part alone.
double processCpuMs(int pid, bool systemOnly = false);

// The build tree and the source tree: TAVIK_BUILD_DIR and TAVIK_SOURCE_DIR
// when set, else the trees this program was built from.
std::string buildDir();
std::string sourceDir();

// How tests start the programs of a build. A cross build's programs (the
// module's 32-bit ARM) run on this machine only through an emulator
// (qemu-arm-static); a plain exec of them fails.
//
// The words that start a program of the build tree, given by its path in the
// tree ("sim/gpio/tavik-gpio-sim"): the build's own emulator first when it
// was cross-built, then the program.
std::vector<std::string> programCommand(const std::string& relative);
// The same for the firmware's own programs ("server/TavikServer",
// "ifsetup/ifsetup"). TAVIK_FIRMWARE_DIR names another build tree to take
// them from and TAVIK_FIRMWARE_EMULATOR the command that runs them (words
// split at blanks, e.g. "qemu-arm-static -L build-armhf/sysroot"), so that
// this build's tests, simulators and clients drive the module's armhf build.
std::vector<std::string> firmwareCommand(const std::string& relative);
// The build tree the firmware's programs come from (TAVIK_FIRMWARE_DIR, else
// this one).
std::string firmwareDir();
// True when the firmware runs under an emulator: its memory use and speed
// are then the emulator's, not the module's.
bool firmwareEmulated();
// Makes `path` start the firmware program `relative` as the module's init
// would: a symbolic link to it, or under an emulator a small sh script that
// execs the emulator (the process id stays the program's). False on failure.
bool installFirmwareProgram(const std::string& relative, const std::string& path);
// Words joined into one shell command line, each quoted.
std::string shellLine(const std::vector<std::string>& words);

// Starts `script` with sh in a mount namespace of its own (private
// propagation: what it mounts stays its own, and the machine's daemons'
// folders can be covered for it alone), its output appended to `outFile`,
// in a process group of its own when `ownGroup`. The child's pid, or -1.
pid_t startWithOwnMounts(const std::string& script, const std::string& outFile, bool ownGroup);

}  // namespace tavik::test
