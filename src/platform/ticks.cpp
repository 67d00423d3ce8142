#include "platform/ticks.h"

#include <time.h>

#include <cerrno>
#include <cmath>

#include "platform/clock.h"

namespace kovra {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

class MonotonicTicks : public TickSource {
 public:
  int64_t Tick() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    return static_cast<int64_t>(std::floor(seconds * kTicksPerSecond));
  }

  void SleepUntilTick(int64_t tick) override {
    // The first nanosecond of the tick, rounded up so that the wake-up lies inside it.
    const auto nanos = static_cast<int64_t>(std::ceil(
        static_cast<double>(tick) * static_cast<double>(kNanosPerSecond) / kTicksPerSecond));
    timespec until{};
    until.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
    until.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    while (Tick() < tick) {
      int rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
      if (rc != 0 && rc != EINTR) return;
      // Floating-point rounding can leave the wake-up a hair early: try the next microsecond.
      until.tv_nsec += 1000;
      if (until.tv_nsec >= kNanosPerSecond) {
        until.tv_nsec -= kNanosPerSecond;
        ++until.tv_sec;
      }
    }
  }
};

}  // namespace

std::unique_ptr<TickSource> MakeMonotonicTicks() {
  return std::make_unique<MonotonicTicks>();
}

}  // namespace kovra
