#include "run/usage.h"

#include <iterator>
#include <utility>

#include "platform/dosfs.h"

#ifndef KOVRA_VERSION
#error "KOVRA_VERSION must be defined by the build"
#endif

namespace kovra {

namespace {

struct OptionWord {
  std::string_view text;
  bool takesNumber;  // read from the text after it: /F3, /F 3, /L-1
};

constexpr OptionWord kOptions[] = {
    {"/BATCH", false}, {"/E-", false},   {"/F", true},    {"/L", true},     {"/R-", false},
    {"/Z-", false},    {"/TEST", false}, {"/SLO", false}, {"/SLOO", false}, {"/PLAN", false},
};

// Upper-cased, as the words are compared.
constexpr std::string_view kUsageWords[] = {"--HELP", "-H", "/?"};
constexpr std::string_view kVersionWord = "--VERSION";

constexpr std::string_view kUsage[] = {
    "Usage: kovra [OPTION]...",
    "Sorts the uploads of a bulletin-board system into its file areas by keyword",
    "counts. Run it from the board's directory: it reads KOVRA.CFG there and appends",
    "what it decides to kovra.log there.",
    "",
    "Options go anywhere on the line, in either case (/F3 is /f 3):",
    "  /BATCH     unattended run: no screen, no questions, one line per file",
    "  /PLAN      dry run: the decision for every entry and why; changes nothing",
    "  /E-        keywords match inside words too, not only as whole words",
    "  /Fn        default area n (its place in KOVRA.CFG) for files no area wins",
    "  /Ln        lowest keyword count that places a file (default 1)",
    "  /R-        keep entries as they were: no cleaning, wrapping or justifying",
    "  /Z-        do not write the description into archives as FILE_ID.DIZ",
    "  /TEST      make up missing uploads, to try out a board",
    "  /SLO       pause a second after each entry in controlling mode",
    "  /SLOO      wait for Enter before each decision",
    "  --help, -h, /?   this text           --version   the version",
    "Without /BATCH the run is interactive and needs a terminal of at least 80x25.",
    "",
    "Environment:",
    "  KOVRA_DRIVE_C=DIR   the host directory of DOS drive C: (any letter A to Z)",
    "  KOVRA_ARJ, KOVRA_LHA, KOVRA_PAK   an external archiver for that kind",
    "  KOVRA_ARCHIVER_TIMEOUT   seconds an external archiver may take (default 60)",
    "  NO_COLOR   no colours on the console",
    "",
    "Exit status: 0 done; 1 \"Excessive errors! Aborting!\" (the cause is on standard",
    "error); 2 no terminal of 80x25 without /BATCH, or another run holds the board;",
    "130 stopped by Ctrl-C, SIGINT, SIGTERM or SIGHUP.",
    "",
    "Everything else: man kovra",
};

std::vector<std::string> SplitBlanks(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    size_t i = 0;
    while (i < arg.size()) {
      size_t end = arg.find(' ', i);
      if (end == std::string::npos) end = arg.size();
      if (end > i) words.push_back(arg.substr(i, end - i));
      i = end + 1;
    }
  }
  return words;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when a number can be read at the start of `text` the way the run reads /F and /L.
bool StartsWithNumber(std::string_view text) {
  size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i < text.size() && text[i] == '.') ++i;
  return i < text.size() && IsDigit(text[i]);
}

// Whether `word` (upper-cased) holds a known option; `next` is the word after it, which gives
// the number of an /F or /L that ends the word. `numberNext` tells that it did.
bool HoldsKnownOption(const std::string& word, const std::string& next, bool& numberNext) {
  bool known = false;
  for (const OptionWord& option : kOptions) {
    for (size_t at = word.find(option.text); at != std::string::npos;
         at = word.find(option.text, at + 1)) {
      std::string_view rest = std::string_view(word).substr(at + option.text.size());
      if (!option.takesNumber || StartsWithNumber(rest)) {
        known = true;
      } else if (rest.empty() && StartsWithNumber(next)) {
        known = numberNext = true;
      }
    }
  }
  return known;
}

bool IsInfoWord(std::string_view upper) {
  for (std::string_view word : InfoWords()) {
    if (word == upper) return true;
  }
  return false;
}

}  // namespace

std::string_view KovraVersion() {
  return KOVRA_VERSION;
}

std::vector<std::string_view> KnownOptions() {
  std::vector<std::string_view> texts;
  for (const OptionWord& option : kOptions) texts.push_back(option.text);
  return texts;
}

std::vector<std::string_view> InfoWords() {
  std::vector<std::string_view> words(std::begin(kUsageWords), std::end(kUsageWords));
  words.push_back(kVersionWord);
  return words;
}

InfoRequest FindInfoRequest(const std::vector<std::string>& args) {
  for (const std::string& word : SplitBlanks(args)) {
    std::string upper = UpperAscii(word);
    if (upper == kVersionWord) return InfoRequest::Version;
    if (IsInfoWord(upper)) return InfoRequest::Usage;
  }
  return InfoRequest::None;
}

std::vector<std::string_view> UsageLines() {
  return {std::begin(kUsage), std::end(kUsage)};
}

std::string VersionLine() {
  return "kovra " + std::string(KovraVersion());
}

bool AnswerInfoRequest(const std::vector<std::string>& args, RunView& view) {
  switch (FindInfoRequest(args)) {
    case InfoRequest::None:
      return false;
    case InfoRequest::Usage:
      for (std::string_view line : UsageLines()) view.Text(line);
      return true;
    case InfoRequest::Version:
      view.Text(VersionLine());
      return true;
  }
  return false;
}

std::vector<std::string> UnknownOptionWords(const std::vector<std::string>& args) {
  std::vector<std::string> words = SplitBlanks(args);
  std::vector<std::string> unknown;
  bool isNumber = false;  // this word is the number of the /F or /L before it
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    bool wasNumber = std::exchange(isNumber, false);
    std::string upper = UpperAscii(word);
    std::string next = i + 1 < words.size() ? words[i + 1] : "";
    bool known = HoldsKnownOption(upper, next, isNumber);
    if (wasNumber || (word[0] != '/' && word[0] != '-') || IsInfoWord(upper)) continue;
    if (!known) unknown.push_back(word);
  }
  return unknown;
}

std::string UnknownOptionWarning(std::string_view word) {
  return "unknown option " + std::string(word) + " (see kovra --help)";
}

}  // namespace kovra
