// The PC tools' small private files (the known modules, the modules'
// names): read whole, and replaced whole so that a crash or a power cut
// leaves the old file or the new one, never a mix or nothing. Each is the
// user's alone (0600, its folder 0700) whatever the umask. Internal to
// tools/client.
#pragma once

#include <string>

#include "base/UniqueFd.h"

namespace tavik::client {

// The folder a path is in ("." for a bare name).
std::string directoryOf(const std::string& path);

// mkdir -p; every folder it makes is the user's alone. False on failure
// (errno says why).
bool makePrivateDirectories(const std::string& dir);

// The whole file into *text. A missing file reads as "" with *missing set
// (when given). False with *error on a read error.
bool readPrivateFile(const std::string& path, std::string* text, bool* missing, std::string* error);

// Replaces the file with `text`: a new file beside it (0600), written and
// synced, renamed over the old one, and the folder synced so the rename
// itself survives a power cut. Makes the folder (0700) when needed. False
// with *error; the old file is then untouched.
bool replacePrivateFile(const std::string& path, const std::string& text, std::string* error);

// Holds an exclusive lock on a folder for as long as it lives, so that two
// tools changing a file in it one after the other both keep their change.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir);
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // the lock goes with the descriptor
};

// Makes the folder (the user's alone) when it is missing and locks it: the
// start of every change to a private file. An unheld lock with *error
// ("cannot make DIR: why", "cannot lock DIR: why") when either fails.
DirectoryLock lockPrivateDirectory(const std::string& dir, std::string* error);

}  // namespace tavik::client
