#pragma once

#include <cstdint>
#include <memory>

namespace kovra {

struct LocalDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since local midnight, in steps of the PC clock tick (1/18.2065 s).
  virtual double SecondsSinceMidnight() = 0;
  // The local date and time, seconds rounded to the nearest second.
  virtual LocalDateTime Now() = 0;
  virtual void Sleep(double seconds) = 0;
};

constexpr double kTicksPerSecond = 18.2065;

std::unique_ptr<Clock> MakeRealClock();

// The local date and time of a moment given in seconds since the epoch (a file's time stamp).
LocalDateTime LocalTimeOf(int64_t epochSeconds);

}  // namespace kovra
