// A clock for the bridge's retries: sleeps are only counted.
#pragma once

#include <atomic>

#include "printer/PrinterPort.h"

namespace tavik::test {

class CountingClock : public PortClock {
 public:
  void now(int64_t* seconds, int64_t* micros) override {
    *seconds = sleptMs_ / 1000;
    *micros = (sleptMs_ % 1000) * 1000;
  }
  void sleepMs(int ms) override { sleptMs_ += ms; }
  int64_t sleptMs() const { return sleptMs_; }
  void reset() { sleptMs_ = 0; }

 private:
  std::atomic<int64_t> sleptMs_{0};
};

}  // namespace tavik::test
