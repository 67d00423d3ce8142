/*
 * Reads the system's real-time clock as local time and sleeps for fractions of a second.
 * Conversions go through localtime_r, which fills the caller's struct rather than a shared one.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>

namespace kovra {

namespace {

class RealClock : public Clock {
 public:
  double SecondsSinceMidnight() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                     static_cast<double>(ts.tv_nsec) / 1e9;
    // Rounds down to a whole tick: 1.0 s is 18.2 ticks, so 18 are kept and about 0.9887 comes
    // back.
    return std::floor(seconds * kTicksPerSecond) / kTicksPerSecond;
  }

  LocalDateTime Now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Rounded before the conversion so that the carry reaches every field: 23:59:59.6 becomes
    // 00:00:00 of the next day.
    time_t rounded = ts.tv_sec + (ts.tv_nsec >= 500000000 ? 1 : 0);
    tm local{};
    ::localtime_r(&rounded, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour,        local.tm_min,     local.tm_sec};
  }

  void Sleep(double seconds) override {
    if (seconds <= 0) return;
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the time remaining in left, so the next round sleeps only
    // that.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

LocalDateTime LocalTimeOf(int64_t epochSeconds) {
  auto seconds = static_cast<time_t>(epochSeconds);
  tm local{};
  ::localtime_r(&seconds, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

std::unique_ptr<Clock> MakeRealClock() {
  return std::make_unique<RealClock>();
}

}  // namespace kovra
