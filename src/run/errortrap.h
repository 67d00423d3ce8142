#pragma once

#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/runerror.h"

namespace kovra {

// Thrown by the trap when failures come too fast; it ends the run. Not a RunError, so no step
// runner stops it on its way out.
struct AbortRun {
  std::string cause;  // what the last failure was
};

// The run's one error policy: a failed step is tried again when the last retry lies more than
// five seconds back, passed over otherwise, and after four passed-over failures the next one
// inside the window ends the run.
class ErrorTrap {
 public:
  explicit ErrorTrap(Clock& clock) : clock_(clock) {}

  // Runs `step` until it completes or the trap passes over its failure. Returns true when the step
  // completed. Throws AbortRun when the run must end.
  template <class Step>
  bool Run(Step&& step) {
    for (;;) {
      try {
        std::forward<Step>(step)();
        return true;
      } catch (const RunError& failure) {
        if (!RetryAfter(failure)) return false;
      }
    }
  }

  // As Run; when the step is passed over, `why` holds its last failure.
  template <class Step>
  bool Run(std::string& why, Step&& step) {
    return Run([&] {
      try {
        step();
      } catch (const RunError& failure) {
        why = failure.what();
        throw;
      }
    });
  }

  // The trap's verdict on one failure: true to retry, false to pass over; throws AbortRun.
  bool RetryAfter(const RunError& failure);

  double lastRetryTime() const { return lastRetryTime_; }
  int skippedErrorCount() const { return skippedErrorCount_; }
  const std::string& lastCause() const { return lastCause_; }
  // How many failures the trap has been told of: a caller that notes it before a step can tell
  // whether lastCause is that step's.
  int failures() const { return failures_; }

 private:
  Clock& clock_;
  double lastRetryTime_ = 0;
  int skippedErrorCount_ = 0;
  std::string lastCause_;
  int failures_ = 0;
};

}  // namespace kovra
