// The settings records in flash and their loaded copies. Public face of
// config/. One lock serialises every access to the record files and to the
// user file; the loaded copies are written once by load() before any
// service runs and read without the lock afterwards.
//
// File operations return 0 or -1 and hold the lock for their whole file
// access. A missing file is created with its defaults (the record holds
// them even when that write fails); a file
// shorter than its record reads as -1; a longer one is read up to the
// record's size; a file that exists but cannot be read reads as -1 and is
// left as it is. Every write replaces the file whole (new file, flush,
// rename), so a power cut leaves the old or the new record, never a part.
#pragma once

#include <mutex>
#include <string>

#include "config/ConfigRecords.h"
#include "config/ModuleKey.h"

namespace tavik {

class ConfigStore {
 public:
  static constexpr const char* kSystemFile = "/flash/tavik_system";
  static constexpr const char* kServiceFile = "/flash/tavik_service";
  static constexpr const char* kOcpFile = "/flash/tavik_ocp";
  static constexpr const char* kUserFile = "/flash/tavik_user";
  // The module's TLS key and certificate (PEM), readable by root only. A
  // reset removes it with the other tavik_* files; the next start makes a
  // new key.
  static constexpr const char* kKeyFile = "/flash/tavik_key";
  // A key file is a few hundred bytes; anything beyond this is damaged.
  static constexpr size_t kMaxKeyFile = 16 * 1024;

  // What loadModuleKey() found.
  enum class KeyLoad {
    kLoaded,    // the stored key
    kMade,      // no file: a new key, written
    kReplaced,  // a damaged file: a new key written over it
    kFailed,    // no key this run (unreadable file, or a new one not made or not written)
  };

  ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  int readSystem(SystemConfig* out);
  int readService(ServiceConfig* out);
  int readOcp(OcpConfig* out);
  int writeSystem(const SystemConfig& in);
  int writeService(const ServiceConfig& in);
  int writeOcp(const OcpConfig& in);
  int writeDefaultSystem(SystemConfig* out);
  int writeDefaultService(ServiceConfig* out);

  // Reads the service record, then the OCP record, into the loaded copies.
  // Returns the OCP read's result.
  int load();
  const ServiceConfig& service() const { return service_; }
  const OcpConfig& ocp() const { return ocp_; }

  // Reads the module's TLS key, or makes a new one for the module `name`
  // (its Ethernet address) when the file is missing or damaged, and keeps
  // it as a loaded copy. Under the lock. *detail: the key's fingerprint and
  // certificate subject, after the reason when a damaged file was replaced;
  // the reason alone for kFailed, and the module then has no key. A key
  // that cannot be written is not used: a module whose key changed at every
  // start would teach its users to accept any key. Called once at start,
  // before any service runs.
  KeyLoad loadModuleKey(const std::string& name, std::string* detail);
  // Key and certificate as PEM text; "" when the module has no key.
  const std::string& moduleKey() const { return moduleKey_; }
  const ModuleKeyInfo& moduleKeyInfo() const { return moduleKeyInfo_; }

  // Runs `access` (a read, change and write of the user file, say) under
  // the lock every file access of the store takes, and returns its result.
  // `access` must not call back into the store.
  template <typename Access>
  auto withFileLock(Access&& access) {
    std::lock_guard<std::mutex> guard(mutex_);
    return access();
  }

 private:
  std::mutex mutex_;       // held for one whole file access, by the store and through withFileLock
  ServiceConfig service_;  // written once by load() before any service runs; read unlocked
  OcpConfig ocp_;          // written once by load() before any service runs; read unlocked
  std::string moduleKey_;  // written once by loadModuleKey() before any service runs; read unlocked
  ModuleKeyInfo moduleKeyInfo_;
};

}  // namespace tavik
