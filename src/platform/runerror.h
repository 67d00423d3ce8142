#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra {

// The one failure type of a run. Anything that goes wrong inside a step throws it; only the
// error trap's step runner catches it, so a failure anywhere in a step fails the whole step.
//
// A failure of the system keeps its three parts apart (what could not be done, the path, why),
// so that the message naming the DOS path as well as the host path is made in one place.
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& what) : std::runtime_error(what), action_(what) {}
  RunError(std::string action, std::string path, std::string reason);

  const std::string& action() const { return action_; }  // "cannot open"
  const std::string& path() const { return path_; }      // the host path, or empty
  const std::string& reason() const { return reason_; }  // the system's words, or empty

  // The same failure, naming the DOS path beside the host path where they differ.
  RunError WithDosPath(std::string_view dosPath) const;

 private:
  RunError(std::string action, std::string dosPath, std::string path, std::string reason);

  std::string action_;
  std::string path_;
  std::string reason_;
  std::string dosPath_;
};

// "<action> <path>: <reason>", with the DOS path first and the host path in brackets when both
// are known and differ. Every failure message of Kovra has this shape.
std::string FailureText(std::string_view action, std::string_view dosPath,
                        std::string_view hostPath, std::string_view reason);

// Throws RunError: `action` on `path` failed with `errnum`.
[[noreturn]] void ThrowSystemError(const std::string& action, const std::string& path, int errnum);
// Throws RunError with `what` followed by ": " and the text of `errnum`.
[[noreturn]] void ThrowSystemError(const std::string& what, int errnum);

}  // namespace kovra
