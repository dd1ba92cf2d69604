// What /flash may hold after a power cut or a bad upload: the user file
// read, verified, listed and changed; the three setting records read.
//
// Input: [selector byte] then the file's bytes. Selector bit 0..1 picks the
// file: 0 user file, 1 system, 2 service, 3 OCP settings.
#include <cstring>
#include <string>

#include "config/ConfigStore.h"
#include "config/UserAccounts.h"
#include "platform/Paths.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

tavik::fuzz::FuzzSysroot& root() {
  static tavik::fuzz::FuzzSysroot r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik;
  if (size == 0) return 0;
  root();
  const uint8_t which = data[0] & 3;
  static const char* const files[] = {ConfigStore::kUserFile, ConfigStore::kSystemFile,
                                      ConfigStore::kServiceFile, ConfigStore::kOcpFile};
  if (!fuzz::writeWholeFile(platform::hostPath(files[which]), data + 1, size - 1)) std::abort();
  ConfigStore store;
  if (which != 0) {
    SystemConfig s;
    ServiceConfig v;
    OcpConfig o;
    store.readSystem(&s);
    store.readService(&v);
    store.readOcp(&o);
    store.load();
    return 0;
  }
  UserAccounts accounts(store);
  static UserList list;
  if (accounts.readList(&list) == 0) {
    if (list.count < 0 || list.count > UserList::kMaxEntries) __builtin_trap();
    for (int i = 0; i < list.count; ++i) {
      if (std::memchr(list.entries[i].name, 0, sizeof list.entries[i].name) == nullptr) __builtin_trap();
      if (std::memchr(list.entries[i].digest, 0, sizeof list.entries[i].digest) == nullptr) __builtin_trap();
    }
  }
  char names[300];
  accounts.listNames(names, sizeof names);
  accounts.verify("admin", "pelun");
  accounts.isAdministrator("admin", "pelun");
  if (data[0] & 4) accounts.add("fuzz", "secret");
  if (data[0] & 8) accounts.remove("admin");
  if (data[0] & 16) accounts.changePassword("admin", "other");
  return 0;
}
