/*
 * Builds failure messages and the exception that carries them. The constructors compose the text
 * through FailureText and also keep the parts, so WithDosPath can compose it anew once the DOS
 * path is known.
 */
#include "platform/runerror.h"

#include <cstring>

namespace kovra {

std::string FailureText(std::string_view action, std::string_view dosPath,
                        std::string_view hostPath, std::string_view reason) {
  std::string text(action);
  std::string_view first = dosPath.empty() ? hostPath : dosPath;
  if (!first.empty()) {
    text += ' ';
    text += first;
  }
  if (!dosPath.empty() && !hostPath.empty() && dosPath != hostPath) {
    text += " (";
    text += hostPath;
    text += ')';
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

RunError::RunError(std::string action, std::string path, std::string reason)
    : std::runtime_error(FailureText(action, "", path, reason)),
      action_(std::move(action)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

RunError::RunError(std::string action, std::string dosPath, std::string path, std::string reason)
    : std::runtime_error(FailureText(action, dosPath, path, reason)),
      action_(std::move(action)),
      path_(std::move(path)),
      reason_(std::move(reason)),
      dosPath_(std::move(dosPath)) {}

RunError RunError::WithDosPath(std::string_view dosPath) const {
  // A DOS path already set is kept, so the first one given wins while an error passes through
  // several callers.
  if (path_.empty() || !dosPath_.empty()) return *this;
  return RunError(action_, std::string(dosPath), path_, reason_);
}

void ThrowSystemError(const std::string& action, const std::string& path, int errnum) {
  throw RunError(action, path, std::strerror(errnum));
}

void ThrowSystemError(const std::string& what, int errnum) {
  // The whole text becomes the action and the path stays empty, so WithDosPath returns such an
  // error unchanged.
  throw RunError(what + ": " + std::strerror(errnum));
}

}  // namespace kovra
