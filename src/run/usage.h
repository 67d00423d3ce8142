#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/runview.h"

namespace kovra {

// The version that CMake's project() gives, such as "1.0.0".
std::string_view KovraVersion();

// The option strings the run looks for anywhere in the command tail.
std::vector<std::string_view> KnownOptions();

// The words that ask for this text or the version instead of a run.
std::vector<std::string_view> InfoWords();

enum class InfoRequest { None, Usage, Version };

// What the first of --help, -h, /? and --version on the command line asks for.
InfoRequest FindInfoRequest(const std::vector<std::string>& args);

std::vector<std::string_view> UsageLines();
std::string VersionLine();

// Prints the usage or the version when the command line asks for one, and says so; nothing else
// is touched, so it can answer before the run opens any file.
bool AnswerInfoRequest(const std::vector<std::string>& args, RunView& view);

// The words of the command line, as typed, that start with / or - and hold no option that the
// run knows: a mistyped option that would otherwise be ignored without a word.
std::vector<std::string> UnknownOptionWords(const std::vector<std::string>& args);

// The line put on standard error, after the run's "kovra: ", for each of those words.
std::string UnknownOptionWarning(std::string_view word);

}  // namespace kovra
