// Module administration: reboot and network reset, firmware upgrade, the
// three settings records, the user accounts, and the versions, USB ports and
// Ethernet address of the module. Served on every port; every command
// carries the caller's name and password in arguments 1 and 2 (argument 0
// is counted but not looked at) and takes no handle.
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/WireText.h"
#include "config/AdminOps.h"
#include "config/ModuleAdmin.h"
#include "net/CommandTable.h"
#include "printer/PrinterApi.h"

namespace tavik {
namespace {

using handler::Data;

// Text replies go out in buffers of this many 16-bit units.
constexpr size_t kUserListUnits = 2048;

// Text argument i as the configuration library takes it: 8-bit, ended at
// its first 0 byte. False when a failure reply has been built.
bool nameArg(CommandEngine& e, const char* name, uint32_t i, std::string* out) {
  std::u16string units;
  if (!handler::textArg(e, name, i, &units)) return false;
  *out = narrowCString(units);
  return true;
}

// Arguments 1 and 2. False when a failure reply has been built.
struct Caller {
  std::string name, password;
};

bool begin(CommandEngine& e, const char* name, uint32_t argCount, Caller* caller) {
  return handler::begin(e, name, argCount, false) && nameArg(e, name, 1, &caller->name) &&
         nameArg(e, name, 2, &caller->password);
}

// Argument i holding exactly one record. False when a failure reply has
// been built (flags 0x0200 for any other length).
template <typename Record>
bool recordArg(CommandEngine& e, const char* name, uint32_t i, Record* out) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (!handler::bytesArg(e, name, i, &data, &length)) return false;
  if (length != sizeof(Record)) {
    handler::fail(e, name, tvnp::kFlagArgument);
    return false;
  }
  std::memcpy(out, data, sizeof(Record));
  return true;
}

// The shapes of the record commands: get answers the record, set takes it.
template <typename Record, ResultCode (AdminOps::*Get)(std::string_view, std::string_view, Record*)>
void getRecord(CommandEngine& e, const char* name) {
  Caller c;
  if (!begin(e, name, 3, &c)) return;
  AdminOps ops(e.config());
  Record record{};
  ResultCode code = (ops.*Get)(c.name, c.password, &record);
  handler::finish(e, name, code, Data{&record, sizeof record});
}

template <typename Record, ResultCode (AdminOps::*Set)(std::string_view, std::string_view, const Record&)>
void setRecord(CommandEngine& e, const char* name) {
  Caller c;
  Record record{};
  if (!begin(e, name, 4, &c) || !recordArg(e, name, 3, &record)) return;
  AdminOps ops(e.config());
  handler::finish(e, name, (ops.*Set)(c.name, c.password, record));
}

// Reboot and reset restart the printer with the module.
template <ResultCode (ModuleAdmin::*Op)(std::string_view, std::string_view)>
void restart(CommandEngine& e, const char* name) {
  Caller c;
  if (!begin(e, name, 3, &c)) return;
  ModuleAdmin admin(e.config());
  ResultCode code = (admin.*Op)(c.name, c.password);
  if (code == rc::kSuccess) e.api().reboot();  // its result is not looked at
  handler::finish(e, name, code);
}

}  // namespace

void handleNetReboot(CommandEngine& e, const char* name) { restart<&ModuleAdmin::reboot>(e, name); }

void handleNetReset(CommandEngine& e, const char* name) { restart<&ModuleAdmin::reset>(e, name); }

void handleNetReload(CommandEngine& e, const char* name) {
  Caller c;
  if (!begin(e, name, 3, &c)) return;
  // Settings apply at the next start; this only tells a PC tool whether
  // its administrator credentials are right.
  AdminOps ops(e.config());
  handler::finish(e, name, ops.checkAdministrator(c.name, c.password));
}

void handleNetUpgrade(CommandEngine& e, const char* name) {
  Caller c;
  const uint8_t* image = nullptr;
  uint32_t length = 0;
  if (!begin(e, name, 4, &c) || !handler::bytesArg(e, name, 3, &image, &length)) return;
  ModuleAdmin admin(e.config());
  handler::finish(e, name, admin.upgrade(c.name, c.password, image, length));
}

void handleNetGetSysConfig(CommandEngine& e, const char* name) {
  getRecord<SystemConfig, &AdminOps::getSystemConfig>(e, name);
}
void handleNetSetSysConfig(CommandEngine& e, const char* name) {
  setRecord<SystemConfig, &AdminOps::setSystemConfig>(e, name);
}
void handleNetGetSvcConfig(CommandEngine& e, const char* name) {
  getRecord<ServiceConfig, &AdminOps::getServiceConfig>(e, name);
}
void handleNetSetSvcConfig(CommandEngine& e, const char* name) {
  setRecord<ServiceConfig, &AdminOps::setServiceConfig>(e, name);
}
void handleNetGetOcpConfig(CommandEngine& e, const char* name) {
  getRecord<OcpConfig, &AdminOps::getOcpConfig>(e, name);
}
void handleNetSetOcpConfig(CommandEngine& e, const char* name) {
  setRecord<OcpConfig, &AdminOps::setOcpConfig>(e, name);
}

void handleNetListUser(CommandEngine& e, const char* name) {
  Caller c;
  if (!begin(e, name, 3, &c)) return;
  AdminOps ops(e.config());
  std::vector<uint16_t> units(kUserListUnits, 0);
  ResultCode code = ops.listUsers(c.name, c.password, units.data(), units.size());
  size_t n = 0;
  while (n < units.size() - 1 && units[n] != 0) ++n;
  std::vector<uint8_t> text(2 * (n + 1), 0);
  for (size_t i = 0; i < n; ++i) storeU16(&text[2 * i], units[i]);
  handler::finish(e, name, code, Data{text.data(), text.size()});
}

void handleNetAddUser(CommandEngine& e, const char* name) {
  Caller c;
  std::string user, password;
  if (!begin(e, name, 5, &c) || !nameArg(e, name, 3, &user) || !nameArg(e, name, 4, &password))
    return;
  AdminOps ops(e.config());
  handler::finish(e, name, ops.addUser(c.name, c.password, user, password));
}

void handleNetDelUser(CommandEngine& e, const char* name) {
  Caller c;
  std::string user;
  if (!begin(e, name, 4, &c) || !nameArg(e, name, 3, &user)) return;
  AdminOps ops(e.config());
  handler::finish(e, name, ops.deleteUser(c.name, c.password, user));
}

void handleNetPasswdUser(CommandEngine& e, const char* name) {
  Caller c;
  std::string user, password;
  if (!begin(e, name, 5, &c) || !nameArg(e, name, 3, &user) || !nameArg(e, name, 4, &password))
    return;
  AdminOps ops(e.config());
  handler::finish(e, name,
                  ops.changePassword(c.name, c.password, user, password));
}

void handleNetGetUsbState(CommandEngine& e, const char* name) {
  Caller c;
  if (!begin(e, name, 3, &c)) return;
  ModuleAdmin admin(e.config());
  std::string listing;
  ResultCode code = admin.getUsbState(c.name, c.password,
                                      ModuleAdmin::kUsbStateCapacity, &listing);
  std::vector<uint8_t> text = encodeWireText(listing);
  handler::finish(e, name, code, Data{text.data(), text.size()});
}

void handleNetGetVersion(CommandEngine& e, const char* name) {
  Caller c;
  if (!begin(e, name, 3, &c)) return;
  ModuleAdmin admin(e.config());
  std::string kernel, rootfs;
  ResultCode code = admin.getVersions(c.name, c.password, &kernel, &rootfs);
  std::vector<uint8_t> k = encodeWireText(kernel), f = encodeWireText(rootfs);
  handler::finish(e, name, code, Data{k.data(), k.size()}, Data{f.data(), f.size()});
}

void handleNetGetEthernet(CommandEngine& e, const char* name) {
  Caller c;
  if (!begin(e, name, 3, &c)) return;
  ModuleAdmin admin(e.config());
  std::string mac;
  ResultCode code = admin.getEthernet(c.name, c.password, &mac);
  std::vector<uint8_t> text = encodeWireText(mac);
  handler::finish(e, name, code, Data{text.data(), text.size()});
}

}  // namespace tavik
