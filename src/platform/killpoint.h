#pragma once

#include <string_view>

namespace kovra {

// A named step where a test may kill the process: with KOVRA_KILL_AT=NAME (the first time the
// step is reached) or NAME:N (the Nth time) the process raises SIGKILL on itself there. Unset, it
// costs one test.
void KillPoint(std::string_view name);

}  // namespace kovra
