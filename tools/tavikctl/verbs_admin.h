// tavikctl's admin verbs (verbs_admin.cc): the module's own administration
// on the admin port. Internal to tools/tavikctl.
#pragma once

#include <string>
#include <vector>

namespace tavik::tavikctl {

struct AdminOptions {
  std::string host;
  int timeoutMs = 30000;
  bool json = false;
  std::string user;      // "admin" when empty
  std::string password;
  bool passwordGiven = false;  // otherwise asked for on the terminal
};

// Runs "admin ARGS..." (the words after "admin"). Returns the exit status:
// 0 done, 1 refused or failed, 2 wrong usage.
int adminMain(const AdminOptions& options, const std::vector<std::string>& args);

}  // namespace tavik::tavikctl
