#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/runstate.h"
#include "run/runview.h"

namespace kovra {

// The version that CMake's project() gives, such as "1.0.0".
std::string_view KovraVersion();

// One option of the run: the word looked for anywhere in the command tail, the field it sets and
// its line in --help. A flag sets `flag` to `whenPresent`; a number is read from the text after
// the word's first occurrence into `number` (/F3, /F 3, /L-1).
struct OptionRow {
  std::string_view word;
  bool RunOptions::*flag = nullptr;
  bool whenPresent = true;
  int RunOptions::*number = nullptr;
  std::string_view keptWhenUnreadable;  // ends the warning for a number out of range
  std::string_view help;
};

// The options in the order that --help shows them.
std::span<const OptionRow> OptionTable();

// The option words the run looks for anywhere in the command tail.
std::vector<std::string_view> KnownOptions();

// The words that ask for this text or the version instead of a run.
std::vector<std::string_view> InfoWords();

enum class InfoRequest { None, Usage, Version };

// The command line, read once.
struct CommandLine {
  // The command tail as the run searches it: arguments joined by single blanks, leading blanks
  // removed, a to z upper-cased.
  std::string tail;
  // What the first of --help, -h, /? and --version asks for.
  InfoRequest info = InfoRequest::None;
  // The words, as typed, that start with / or - and hold no option that the run knows: a
  // mistyped option that would otherwise be ignored without a word.
  std::vector<std::string> unknownWords;
};

CommandLine ReadCommandLine(const std::vector<std::string>& args);

// Sets the flags of the table from `options.commandLine`; the numbers need the error trap and
// are read by the driver.
void SetFlagOptions(RunOptions& options);

std::vector<std::string> UsageLines();
std::string VersionLine();

// Prints the usage or the version when the command line asks for one, and says so; nothing else
// is touched, so it can answer before the run opens any file.
bool AnswerInfoRequest(const CommandLine& line, RunView& view);

// The line put on standard error, after the run's "kovra: ", for each unknown word.
std::string UnknownOptionWarning(std::string_view word);

}  // namespace kovra
