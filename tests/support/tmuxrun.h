#pragma once

#include <string>
#include <vector>

namespace kovra::testing {

// Runs a program (tmux, for the screen tests) with its arguments and returns what it printed. The
// output goes through a file: the tmux server that a client starts keeps the client's output open.
std::string RunCapturingOutput(const std::vector<std::string>& argv);

// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace kovra::testing
