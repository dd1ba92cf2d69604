/*
 * Supplies the product clock as a hidden stateless subclass whose one shared instance system()
 * returns: now() reads CLOCK_MONOTONIC and sleepMs() waits with nanosleep.
 */
#include "base/Clock.h"

#include <time.h>

#include <cerrno>

namespace tavik {
namespace {

class SystemClock : public Clock {
 public:
  void now(int64_t* seconds, int64_t* micros) override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    *seconds = ts.tv_sec;
    *micros = ts.tv_nsec / 1000;
  }
  void sleepMs(int milliseconds) override {
    if (milliseconds <= 0) return;
    timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into ts, so a retry after EINTR sleeps only what is
    // left.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace tavik
