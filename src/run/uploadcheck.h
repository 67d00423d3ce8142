#pragma once

// The upload check: a command of the sysop's (a virus scanner) that every upload must pass
// before it is placed, named by KOVRA_CHECK and run as `command... HOSTPATH`.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/runstate.h"

namespace kovra {

// Reads KOVRA_CHECK and KOVRA_CHECK_TIMEOUT into run.check, warning about a time limit that is
// not a number of seconds. Returns why the run must be refused (the command cannot be
// started), or "" when it may go on.
std::string PrepareUploadCheck(Run& run);

// Whether the entry's upload at host path `upload` passes the check (true when there is none).
// A failure is reported on the entry's line, with the command's first line of output, and
// counted; the caller leaves the upload where it is, in `sourceDirectory`.
bool PassesUploadCheck(Run& run, const std::string& upload, int k);

// The time limit in KOVRA_CHECK_TIMEOUT: 120 s when it is not set or empty; when it is not a number
// of seconds from 1 to 604800, `warning` says so and the 120 s stay.
std::chrono::seconds CheckTimeLimit(const std::optional<std::string>& value, std::string& warning);

// The first few lines of what the command wrote, as Kovra shows and logs them: printable ASCII
// only (anything else, a UTF-8 sequence as a whole, becomes '?'), blank lines left out.
std::vector<std::string> CheckOutputLines(std::string_view output);

}  // namespace kovra
