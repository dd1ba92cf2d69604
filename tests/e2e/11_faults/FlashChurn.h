// What tavik-flash-churn writes, shared with the test that checks it.
#pragma once

#include <string>

#include "config/ConfigRecords.h"

namespace tavik::churn {

inline constexpr int kKeptAccounts = 10;
inline constexpr const char* kPasswordA = "first-password";
inline constexpr const char* kPasswordB = "second-password";

inline std::string keptName(int i) { return "keep" + std::to_string(i); }

struct Records {
  SystemConfig system;
  ServiceConfig service;
  OcpConfig ocp;
};

// The two versions of each record the churn switches between: the defaults
// with one field changed, so either version is a valid record.
inline Records records(bool second) {
  Records r{defaultSystemConfig(), defaultServiceConfig(), defaultOcpConfig()};
  if (second) {
    r.system.ip[3] ^= 1;
    r.service.sdk_ssl ^= 1;
    r.ocp.enabled ^= 1;
  }
  return r;
}

}  // namespace tavik::churn
