/*
 * Answers environment lookups from the process itself, copying the value out.
 */
#include "platform/env.h"

#include <cstdlib>

namespace kovra {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Unset gives nullopt, but set-and-empty gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace kovra
