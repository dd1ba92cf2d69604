/*
 * Carries out the administrator's account and settings commands on top of UserAccounts and
 * ConfigStore. Each operation first cuts its texts at their first zero byte through Text and
 * passes an identity check before touching anything: checkAdministrator, or the requester rule of
 * changePassword. A failed check returns its code with nothing read or written. The set operations
 * then validate the record with recordFault. For the two records that carry ports, they also read
 * the other stored record to refuse a port shared by two enabled services, and only then write
 * through the store.
 */
#include "config/AdminOps.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"

namespace tavik {

namespace {

// An argument as the accounts take it: a C string, ended at its first 0.
struct Text {
  // Owns the cut copy, so get() stays valid for the life of the Text. A view holding "ab", a zero
  // and "cd" yields "ab"; one with no zero is kept whole.
  explicit Text(std::string_view t) : text(t.substr(0, t.find('\0'))) {}
  const char* get() const { return text.c_str(); }
  std::string text;
};

// True when the record would put two enabled network services on one port.
bool serviceClashes(const ServiceConfig& s, const OcpConfig& o) {
  // Only enabled services are compared. With net_spool 1 on port 5000 and an enabled OCP record on
  // port 5000 the result is true; the same ports with net_spool 0 and net_sdk 0 give false.
  if (s.net_spool) {
    if (s.net_sdk && s.spool_port == s.sdk_port) return true;
    if (o.enabled && s.spool_port == o.port) return true;
  }
  return s.net_sdk && o.enabled && s.sdk_port == o.port;
}

// The mirror test for a new OCP record. A disabled one never clashes, and only each enabled
// service port is compared with the OCP port, not the two service ports with each other.
bool ocpClashes(const OcpConfig& o, const ServiceConfig& s) {
  if (!o.enabled) return false;
  return (s.net_spool && o.port == s.spool_port) || (s.net_sdk && o.port == s.sdk_port);
}

}  // namespace

ResultCode AdminOps::checkAdministrator(std::string_view name, std::string_view password) {
  Text n(name), p(password);
  return accounts_.isAdministrator(n.get(), p.get()) ? rc::kSuccess : rc::kErrAuthentication;
}

ResultCode AdminOps::listUsers(std::string_view adminName, std::string_view adminPassword, uint16_t* out,
                               size_t outCapacity) {
  if (ResultCode r = checkAdministrator(adminName, adminPassword); r != rc::kSuccess) return r;
  if (out == nullptr || outCapacity < 1) return rc::kErrListUser;
  // Names are at most 20 bytes and there are at most 256: a larger buffer
  // would only hold zeros.
  size_t size = std::min<size_t>(outCapacity, 256 * 21 + 1);
  // Zero-filled, so a list shorter than the buffer reads as a terminated text; strnlen is bounded
  // by size in case listNames fills it.
  std::vector<char> names(size);
  if (accounts_.listNames(names.data(), static_cast<int>(size)) != 0) return rc::kErrListUser;
  size_t length = strnlen(names.data(), size);
  // Widened unit by unit into the wire's order, ending with the 0 unit.
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  // i <= length also writes the terminating 0 unit. The cast through unsigned char keeps bytes
  // from 0x80 up as units 0x0080 to 0x00FF rather than sign-extending them. For "ab\n" and
  // capacity 10, units 0 to 3 are written.
  for (size_t i = 0; i <= length && i < outCapacity; ++i) {
    storeU16(bytes + i * sizeof(uint16_t),
             static_cast<unsigned char>(i < length ? names[i] : '\0'));
  }
  return rc::kSuccess;
}

ResultCode AdminOps::addUser(std::string_view adminName, std::string_view adminPassword, std::string_view name,
                             std::string_view password) {
  if (ResultCode r = checkAdministrator(adminName, adminPassword); r != rc::kSuccess) return r;
  Text n(name), p(password);
  return accounts_.add(n.get(), p.get()) == AccountResult::kOk ? rc::kSuccess : rc::kErrAddUser;
}

ResultCode AdminOps::deleteUser(std::string_view adminName, std::string_view adminPassword, std::string_view name) {
  if (ResultCode r = checkAdministrator(adminName, adminPassword); r != rc::kSuccess) return r;
  Text n(name);
  return accounts_.remove(n.get()) == AccountResult::kOk ? rc::kSuccess : rc::kErrDeleteUser;
}

ResultCode AdminOps::changePassword(std::string_view name, std::string_view password, std::string_view target,
                                    std::string_view newPassword) {
  Text n(name), p(password), t(target), np(newPassword);
  // Anyone may change their own password; only the administrator others'.
  if (n.text != UserAccounts::kAdminName && n.text != t.text) return rc::kErrAuthentication;
  if (accounts_.verify(n.get(), p.get()) != AccountResult::kOk) return rc::kErrAuthentication;
  return accounts_.changePassword(t.get(), np.get()) == AccountResult::kOk ? rc::kSuccess
                                                                           : rc::kErrPasswordUser;
}

ResultCode AdminOps::getSystemConfig(std::string_view name, std::string_view password, SystemConfig* out) {
  if (ResultCode r = checkAdministrator(name, password); r != rc::kSuccess) return r;
  if (out == nullptr || store_.readSystem(out) != 0) return rc::kErrGetSystemConfig;
  return rc::kSuccess;
}

ResultCode AdminOps::setSystemConfig(std::string_view name, std::string_view password, const SystemConfig& in) {
  if (ResultCode r = checkAdministrator(name, password); r != rc::kSuccess) return r;
  // Checked before any write, so a refused record leaves the stored file untouched.
  if (!recordFault(in).empty()) return rc::kFail;
  return store_.writeSystem(in) == 0 ? rc::kSuccess : rc::kErrSetSystemConfig;
}

ResultCode AdminOps::getServiceConfig(std::string_view name, std::string_view password, ServiceConfig* out) {
  if (ResultCode r = checkAdministrator(name, password); r != rc::kSuccess) return r;
  if (out == nullptr || store_.readService(out) != 0) return rc::kErrGetServiceConfig;
  return rc::kSuccess;
}

ResultCode AdminOps::setServiceConfig(std::string_view name, std::string_view password, const ServiceConfig& in) {
  if (ResultCode r = checkAdministrator(name, password); r != rc::kSuccess) return r;
  // A port out of range would be cut to 16 bits, or taken as "any free
  // port", by the socket layer at the next start.
  if (!recordFault(in).empty()) return rc::kFail;
  OcpConfig ocp{};
  // readOcp creates the OCP file with its defaults when it is missing, so the clash test then runs
  // against those defaults; an unreadable OCP file refuses the write.
  if (store_.readOcp(&ocp) != 0 || serviceClashes(in, ocp)) return rc::kFail;
  return store_.writeService(in) == 0 ? rc::kSuccess : rc::kErrSetServiceConfig;
}

ResultCode AdminOps::getOcpConfig(std::string_view name, std::string_view password, OcpConfig* out) {
  if (ResultCode r = checkAdministrator(name, password); r != rc::kSuccess) return r;
  if (out == nullptr || store_.readOcp(out) != 0) return rc::kErrGetOcpConfig;
  return rc::kSuccess;
}

ResultCode AdminOps::setOcpConfig(std::string_view name, std::string_view password, const OcpConfig& in) {
  if (ResultCode r = checkAdministrator(name, password); r != rc::kSuccess) return r;
  if (!recordFault(in).empty()) return rc::kFail;
  ServiceConfig service{};
  // Same order as setServiceConfig: range check, then the stored service record's ports, then the
  // write.
  if (store_.readService(&service) != 0 || ocpClashes(in, service)) return rc::kFail;
  return store_.writeOcp(in) == 0 ? rc::kSuccess : rc::kErrSetOcpConfig;
}

}  // namespace tavik
