// Changes the module's accounts and settings through the administrator's
// operations, round after round, until it is killed. The fault test kills
// it with SIGKILL at random moments and checks what /flash holds.
//
// Ten permanent accounts "keep0".."keep9" switch between two passwords;
// ten passing accounts "pass0".."pass9" come and go; each record switches
// between two versions (flashChurnRecords()). Prints "ready" once the
// permanent accounts exist, then one dot per round.
#include <cstdio>
#include <string>

#include "config/AdminOps.h"
#include "tests/e2e/11_faults/FlashChurn.h"

using namespace tavik;

namespace {

struct Wide {
  std::u16string text;
  explicit Wide(const std::string& s) : text(s.begin(), s.end()) {}
  WideText view() const {
    return WideText{reinterpret_cast<const uint16_t*>(text.c_str()), text.size() + 1};
  }
};

}  // namespace

int main() {
  ConfigStore store;
  store.load();
  AdminOps ops(store);
  const Wide admin("admin"), password(UserAccounts::kDefaultPassword);
  for (int i = 0; i < churn::kKeptAccounts; ++i) {
    const Wide name(churn::keptName(i)), first(churn::kPasswordA);
    ops.addUser(admin.view(), password.view(), name.view(), first.view());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (unsigned round = 0;; ++round) {
    const bool odd = round % 2 != 0;
    for (int i = 0; i < churn::kKeptAccounts; ++i) {
      const Wide name(churn::keptName(i)), next(odd ? churn::kPasswordB : churn::kPasswordA);
      ops.changePassword(admin.view(), password.view(), name.view(), next.view());
      const Wide passing("pass" + std::to_string(i)), pw("x");
      if (odd) {
        ops.deleteUser(admin.view(), password.view(), passing.view());
      } else {
        ops.addUser(admin.view(), password.view(), passing.view(), pw.view());
      }
    }
    const churn::Records r = churn::records(odd);
    ops.setSystemConfig(admin.view(), password.view(), r.system);
    ops.setServiceConfig(admin.view(), password.view(), r.service);
    ops.setOcpConfig(admin.view(), password.view(), r.ocp);
    std::printf(".");
    std::fflush(stdout);
  }
}
