/*
 * Judges one failure by the time since the last granted retry, then grants another, passes it over
 * or throws.
 */
#include "run/errortrap.h"

#include <cmath>

namespace kovra {

bool ErrorTrap::RetryAfter(const RunError& failure) {
  lastCause_ = failure.what();
  ++failures_;
  double now = clock_.SecondsSinceMidnight();
  if (std::fabs(lastRetryTime_ - now) > 5.0) {
    lastRetryTime_ = now;
    return true;
  }
  if (skippedErrorCount_ > 3) throw AbortRun{lastCause_};
  ++skippedErrorCount_;
  return false;
}

}  // namespace kovra
