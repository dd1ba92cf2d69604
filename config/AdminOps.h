// The administrator's operations on the module's accounts and settings,
// as the PC tools reach them over the network command protocol and the USB
// bridge. Public face of config/ for the command handlers.
//
// Names and passwords are 8-bit text, as the callers decode them from the
// wire once (base/WireText.h); a text ends at its first 0 byte. Every operation
// first checks its caller, then does its work, and returns 0 or the result
// code of its command. Changes to the records take effect at the next
// start of the program (network settings: at the next boot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ResultCodes.h"
#include "config/ConfigRecords.h"
#include "config/ConfigStore.h"
#include "config/UserAccounts.h"

namespace tavik {

class AdminOps {
 public:
  // Borrows the store; does not own it.
  explicit AdminOps(ConfigStore& store) : store_(store), accounts_(store) {}
  AdminOps(const AdminOps&) = delete;
  AdminOps& operator=(const AdminOps&) = delete;

  // The administrator check: `name` is exactly "admin" and the password
  // verifies. 0, or kErrAuthentication (also for missing texts).
  ResultCode checkAdministrator(std::string_view name, std::string_view password);

  // User names, each followed by a line feed, widened into `out` (at most
  // `outCapacity` units, the terminating 0 included). kErrListUser when
  // `out` is null, the capacity is 0 or the list cannot be read.
  ResultCode listUsers(std::string_view adminName, std::string_view adminPassword, uint16_t* out,
                       size_t outCapacity);
  // kErrAddUser for any refusal of the add (see UserAccounts::add).
  ResultCode addUser(std::string_view adminName, std::string_view adminPassword, std::string_view name,
                     std::string_view password);
  // kErrDeleteUser when the delete fails.
  ResultCode deleteUser(std::string_view adminName, std::string_view adminPassword, std::string_view name);
  // The requester is "admin" or the target itself and its own password
  // verifies (else kErrAuthentication); kErrPasswordUser when the change
  // fails.
  ResultCode changePassword(std::string_view name, std::string_view password, std::string_view target,
                            std::string_view newPassword);

  // The record operations: after the administrator check, kErrGet... /
  // kErrSet... when the file cannot be read or written (also for a null
  // record). The sets answer kFail, without writing, for a record with a
  // field out of its range (recordFault: an on/off field not 0 or 1, an
  // enabled service's port outside 1 to 65535); the two service-port sets
  // also when the new record would put two enabled services on one TCP port
  // or when the other record cannot be read.
  ResultCode getSystemConfig(std::string_view name, std::string_view password, SystemConfig* out);
  ResultCode setSystemConfig(std::string_view name, std::string_view password, const SystemConfig& in);
  ResultCode getServiceConfig(std::string_view name, std::string_view password, ServiceConfig* out);
  ResultCode setServiceConfig(std::string_view name, std::string_view password, const ServiceConfig& in);
  ResultCode getOcpConfig(std::string_view name, std::string_view password, OcpConfig* out);
  ResultCode setOcpConfig(std::string_view name, std::string_view password, const OcpConfig& in);

 private:
  ConfigStore& store_;
  UserAccounts accounts_;
};

}  // namespace tavik
