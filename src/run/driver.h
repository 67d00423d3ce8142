#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/runstate.h"

namespace kovra {

constexpr std::string_view kTitleLine = "Kovra, V1.0 - sorts uploads into the board's file areas";
constexpr std::string_view kAbortMessage = "Excessive errors! Aborting!";

constexpr int kExitNormal = 0;
constexpr int kExitAborted = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailures =
    3;  // the run finished, but failures kept some entries from their place
constexpr int kExitStopped = 130;

// Reads the numbers of the option table and decides whether the run is interactive; the flags
// are set already (SetFlagOptions).
void EvaluateCommandLine(Run& run);

// The 61-character line between the two empty lines of the log header.
std::string LogHeaderLine(const LocalDateTime& now);

// The whole run; returns the exit status.
int RunKovra(Platform& platform, const std::vector<std::string>& args);

}  // namespace kovra
