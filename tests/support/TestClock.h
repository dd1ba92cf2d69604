// The one clock the unit tests hand to the printer port, the card link, the
// USB bridge, the firmware upgrade and the supervisor instead of
// Clock::system(). Its time is a count of its own (or the real monotonic
// time), moved on by every sleep it skips; a sleep is counted and, when
// asked for, really waits a fraction of itself so that other threads run.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/Clock.h"

namespace tavik::test {

class TestClock : public Clock {
 public:
  struct Options {
    // now() follows the real monotonic time (plus the skipped sleeps)
    // instead of starting from a fixed count.
    bool realTime = false;
    // Sleeps move now() on by their length.
    bool skip = true;
    // Each sleep also really waits ms/divisor, at least realMinUs; 0: never.
    int realDivisor = 0;
    int realMinUs = 0;
    // Sleeps shorter than this are really slept whole and do not move the
    // clock on; 0: every sleep is skipped.
    int realBelowMs = 0;
    // A skipped sleep yields the processor.
    bool yield = false;
  };

  TestClock() : TestClock(Options{}) {}
  explicit TestClock(Options options) : options_(options) {}

  void now(int64_t* seconds, int64_t* micros) override {
    int64_t t = us_.load();
    if (options_.realTime) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      t += int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    *seconds = t / 1000000;
    *micros = t % 1000000;
  }

  void sleepMs(int ms) override {
    if (ms < options_.realBelowMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    sleeps_.fetch_add(1);
    sleptMs_.fetch_add(ms);
    if (options_.skip) us_.fetch_add(int64_t(ms) * 1000);
    if (options_.realDivisor > 0) {
      const int64_t us = int64_t(ms) * 1000 / options_.realDivisor;
      std::this_thread::sleep_for(std::chrono::microseconds(us > options_.realMinUs ? us : options_.realMinUs));
    } else if (options_.yield) {
      std::this_thread::yield();
    }
  }

  void advanceMs(int ms) { us_.fetch_add(int64_t(ms) * 1000); }
  void advanceUs(int64_t us) { us_.fetch_add(us); }
  int64_t nowMs() { return nowMicros() / 1000; }
  // The sleeps skipped (or shortened) so far and their total length.
  int sleeps() const { return sleeps_.load(); }
  int64_t sleptMs() const { return sleptMs_.load(); }
  void reset() {
    sleeps_ = 0;
    sleptMs_ = 0;
  }

 private:
  Options options_;
  // Without real time it starts at an odd point inside a second, so that
  // microsecond borrows occur.
  std::atomic<int64_t> us_{options_.realTime ? 0 : 5000000000LL + 999500};
  std::atomic<int64_t> sleptMs_{0};
  std::atomic<int> sleeps_{0};
};

}  // namespace tavik::test
