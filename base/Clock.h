// How the module reads the time and waits: the printer port and its
// clients, the firmware upgrade's settle time and the supervisor's tick.
// The product uses the monotonic clock and real sleeps; tests hand in their
// own clock (tests/support/TestClock.h) so that a 10-second wait does not
// take 10 seconds. Public face of base/.
#pragma once

#include <cstdint>

namespace tavik {

class Clock {
 public:
  virtual ~Clock() = default;
  // Current time as seconds and microseconds of a clock that never jumps back.
  virtual void now(int64_t* seconds, int64_t* micros) = 0;
  virtual void sleepMs(int milliseconds) = 0;

  // now() in microseconds.
  int64_t nowMicros() {
    int64_t s = 0;
    int64_t us = 0;
    now(&s, &us);
    return s * 1000000 + us;
  }

  // The product's clock: CLOCK_MONOTONIC and nanosleep. Shared, stateless.
  static Clock& system();
};

}  // namespace tavik
