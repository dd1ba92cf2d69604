// The log's way to its files on this machine: module paths mapped through
// the sysroot and commands run through the shell seam. Public face of
// platform/ for whoever builds the program's Logger.
#pragma once

#include "base/Logger.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace tavik::platform {

inline LogFiles logFiles() { return LogFiles{&hostPath, &runCommand}; }

}  // namespace tavik::platform
