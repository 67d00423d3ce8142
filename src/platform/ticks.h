#pragma once

#include <cstdint>
#include <memory>

namespace kovra {

// The PC clock tick, 18.2065 a second, counted on the monotonic clock so that setting the time
// of day never stretches a pause.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual int64_t Tick() = 0;
  // Sleeps until tick number `tick` has begun (at once if it has).
  virtual void SleepUntilTick(int64_t tick) = 0;
};

std::unique_ptr<TickSource> MakeMonotonicTicks();

}  // namespace kovra
