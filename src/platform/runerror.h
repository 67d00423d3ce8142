#pragma once

#include <stdexcept>
#include <string>

namespace kovra {

// The one failure type of a run. Anything that goes wrong inside a step throws it; only the
// error trap's step runner catches it, so a failure anywhere in a step fails the whole step.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws RunError with `what` followed by ": " and the text of `errnum`.
[[noreturn]] void ThrowSystemError(const std::string& what, int errnum);

}  // namespace kovra
