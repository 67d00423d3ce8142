#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// A named step where a test can have the run die as a power cut or the OOM killer would: with
// KOVRA_KILL_AT set to "NAME" the process kills itself with SIGKILL the first time
// KillPoint("NAME") is reached, with "NAME:N" the Nth time. The variable is read once; unset, a
// call costs a branch.
void KillPoint(std::string_view name);

// What a value of KOVRA_KILL_AT names: a point and how many times it is reached before the kill.
struct KillTarget {
  std::string name;
  uint64_t count = 1;
  bool operator==(const KillTarget&) const = default;
};

// Nothing when the value names no point (empty, an empty name, or a count of 0).
std::optional<KillTarget> ParseKillTarget(std::string_view value);

}  // namespace kovra
