#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kovra {

// Looks up an environment variable; tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

}  // namespace kovra
