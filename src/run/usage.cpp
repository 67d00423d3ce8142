/*
 * Turns the program's arguments into a CommandLine and answers a request for the usage text or the
 * version. ReadCommandLine joins the arguments into one line and derives two things from it: the
 * upper-cased tail, in which options are found anywhere, and the separate words, which give the
 * info request and the unknown options. A single option table drives flag setting, recognition and
 * the help lines, so a changed row reaches all three. SetFlagOptions searches options.commandLine,
 * which must be filled in and upper-cased before the call.
 */
#include "run/usage.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/dosfs.h"

#ifndef KOVRA_VERSION
#error "KOVRA_VERSION must be defined by the build"
#endif

namespace kovra {

namespace {

// Each row gives either a flag or a number and leaves the other pointer null. Words are searched
// for as substrings, so one that contains another triggers both rows: /SLOO sets
// waitBeforeDecision and, through /SLO, pauseAfterEntry too.
constexpr OptionRow kOptionTable[] = {
    {"/BATCH", &RunOptions::batch, true, nullptr, "",
     "unattended run: no screen, no questions, one line per file"},
    {"/PLAN", &RunOptions::plan, true, nullptr, "",
     "dry run: the decision for every entry and why; changes nothing"},
    {"/JSON", &RunOptions::json, true, nullptr, "",
     "each decision as a JSON line: the plan's output, or in kovra.jsonl"},
    {"/E-", &RunOptions::exactMatch, false, nullptr, "",
     "keywords match inside words too, not only as whole words"},
    {"/F", nullptr, true, &RunOptions::defaultArea, "the default area stays 0",
     "default area n (its place in KOVRA.CFG) for files no area wins"},
    {"/L", nullptr, true, &RunOptions::lowestLimit, "the lowest limit stays 1",
     "lowest keyword count that places a file (default 1)"},
    {"/R-", &RunOptions::reformat, false, nullptr, "",
     "keep entries as they were: no cleaning, wrapping or justifying"},
    {"/Z-", &RunOptions::rewriteDiz, false, nullptr, "",
     "do not write the description into archives as FILE_ID.DIZ"},
    {"/DIZ", &RunOptions::dizDescriptions, true, nullptr, "",
     "an entry with no description takes the FILE_ID.DIZ of its archive"},
    {"/ADD", &RunOptions::addUnlisted, true, nullptr, "",
     "first give every upload that no entry names an entry in its list"},
    {"/TEST", &RunOptions::makeUpMissing, true, nullptr, "",
     "make up missing uploads, to try out a board"},
    {"/SLO", &RunOptions::pauseAfterEntry, true, nullptr, "",
     "pause a second after each entry in controlling mode"},
    {"/SLOO", &RunOptions::waitBeforeDecision, true, nullptr, "",
     "wait for Enter before each decision"},
    {"/DUP", &RunOptions::findDuplicates, true, nullptr, "",
     "keep back uploads whose bytes a file area already holds"},
};

// Upper-cased, as the words are compared.
constexpr std::string_view kUsageWords[] = {"--HELP", "-H", "/?"};
constexpr std::string_view kVersionWord = "--VERSION";

constexpr std::string_view kUsageHead[] = {
    "Usage: kovra [OPTION]...",
    "Sorts the uploads of a bulletin-board system into its file areas by keyword",
    "counts. Run it from the board's directory: it reads KOVRA.CFG there and appends",
    "what it decides to kovra.log there.",
    "",
    "Options go anywhere on the line, in either case (/F3 is /f 3):",
};

// The defaults quoted here are plain text tied to no constant: the 120 seconds of the upload check
// must be kept equal to kDefaultLimit in uploadcheck.cpp by hand.
constexpr std::string_view kUsageTail[] = {
    "  --help, -h, /?   this text           --version   the version",
    "Without /BATCH the run is interactive and needs a terminal of at least 80x25.",
    "",
    "Environment:",
    "  KOVRA_DRIVE_C=DIR   the host directory of DOS drive C: (any letter A to Z)",
    "  KOVRA_ARJ, KOVRA_LHA, KOVRA_PAK   an external archiver for that kind",
    "  KOVRA_ARCHIVER_TIMEOUT   seconds an external archiver may take (default 60)",
    "  KOVRA_CHECK   a command (a virus scanner) every upload must pass to be placed",
    "  KOVRA_CHECK_TIMEOUT   seconds the upload check may take (default 120)",
    "  NO_COLOR   no colours on the console",
    "",
    "Exit status: 0 done; 1 \"Excessive errors! Aborting!\" (the cause is on standard",
    "error); 2 no terminal of 80x25 without /BATCH, another run holds the board, or",
    "the board cannot be sorted (nothing is touched); 3 the run finished, but a",
    "failure kept some entries or areas from being handled (the causes are on",
    "standard error); 130 stopped by Ctrl-C, SIGINT, SIGTERM or SIGHUP.",
    "",
    "Everything else: man kovra",
};

// The width of an option's column in the usage, its indent included.
constexpr size_t kOptionColumn = 13;

// Yields no empty word, which lets UnknownOptionWords read word[0] unchecked. For "/F  3" the
// second blank gives end == i and is skipped, leaving "/F" and "3". Only the blank separates; a
// tab stays inside its word.
std::vector<std::string> SplitBlanks(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    if (end > i) words.emplace_back(line.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when a number can be read at the start of `text` the way the run reads /F and /L.
bool StartsWithNumber(std::string_view text) {
  // Accepts blanks, one sign and one point before the first digit, so "-.5" passes while "+" and
  // "" do not. What follows that digit is not looked at.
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
  for (const OptionRow& option : kOptionTable) {
    // Every occurrence is tried, since an early one may lack its number: in "/F/F3" the first /F
    // is followed by "/F3", the second by "3". The search also goes on after a hit, because in
    // "/BATCH/F" followed by "3" the later /F must still set numberNext.
    for (size_t at = word.find(option.word); at != std::string::npos;
         at = word.find(option.word, at + 1)) {
      std::string_view rest = std::string_view(word).substr(at + option.word.size());
      if (option.number == nullptr || StartsWithNumber(rest)) {
        // The next word counts only when the option ends this one, so "/FX" followed by "3" is not
        // a known /F.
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

// The first matching word wins: "-h --version" asks for the usage. The version word is tested
// first because IsInfoWord accepts it as well and would turn it into a usage request.
InfoRequest FindInfoRequest(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    std::string upper = UpperAscii(word);
    if (upper == kVersionWord) return InfoRequest::Version;
    if (IsInfoWord(upper)) return InfoRequest::Usage;
  }
  return InfoRequest::None;
}

std::vector<std::string> UnknownOptionWords(const std::vector<std::string>& words) {
  std::vector<std::string> unknown;
  bool isNumber = false;  // this word is the number of the /F or /L before it
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Reads and clears the mark in one step, so it covers just the one word after the /F or /L.
    bool wasNumber = std::exchange(isNumber, false);
    std::string upper = UpperAscii(word);
    std::string next = i + 1 < words.size() ? words[i + 1] : "";
    // Must run before the skip below, even for a word that is itself a number: in "/F 3/L -5" the
    // word "3/L" ends in an /L that claims "-5", which would otherwise be reported as unknown.
    bool known = HoldsKnownOption(upper, next, isNumber);
    if (wasNumber || (word[0] != '/' && word[0] != '-') || IsInfoWord(upper)) continue;
    if (!known) unknown.push_back(word);
  }
  return unknown;
}

std::string HelpLine(const OptionRow& option) {
  std::string line = "  " + std::string(option.word);
  if (option.number != nullptr) line += 'n';
  // Pads to the help column, but leaves at least one blank after a word too long for it. "  /Fn"
  // has 5 characters and gets 8 blanks.
  line.resize(std::max(kOptionColumn, line.size() + 1), ' ');
  return line + std::string(option.help);
}

}  // namespace

std::string_view KovraVersion() {
  return KOVRA_VERSION;
}

std::span<const OptionRow> OptionTable() {
  return kOptionTable;
}

std::vector<std::string_view> KnownOptions() {
  std::vector<std::string_view> words;
  for (const OptionRow& option : kOptionTable) words.push_back(option.word);
  return words;
}

// IsInfoWord relies on the version word being in this list: it keeps --version from being reported
// as an unknown option.
std::vector<std::string_view> InfoWords() {
  std::vector<std::string_view> words(std::begin(kUsageWords), std::end(kUsageWords));
  words.push_back(kVersionWord);
  return words;
}

CommandLine ReadCommandLine(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    // Joining before splitting removes the borders between arguments, so a quoted "/F 3" reads the
    // same as /F and 3 given apart.
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  const std::vector<std::string> words = SplitBlanks(joined);
  size_t first = joined.find_first_not_of(' ');
  CommandLine line;
  // Only the tail is upper-cased; the words keep their case so that a warning can show them as
  // typed. With no arguments, or only blanks, the tail is empty.
  line.tail = UpperAscii(first == std::string::npos ? "" : joined.substr(first));
  line.info = FindInfoRequest(words);
  line.unknownWords = UnknownOptionWords(words);
  return line;
}

void SetFlagOptions(RunOptions& options) {
  for (const OptionRow& option : kOptionTable) {
    // An absent word leaves its field alone, so the defaults in RunOptions stand. Number rows have
    // no flag and are passed over.
    if (option.flag != nullptr && options.commandLine.find(option.word) != std::string::npos)
      options.*option.flag = option.whenPresent;
  }
}

std::vector<std::string> UsageLines() {
  std::vector<std::string> lines(std::begin(kUsageHead), std::end(kUsageHead));
  for (const OptionRow& option : kOptionTable) lines.push_back(HelpLine(option));
  lines.insert(lines.end(), std::begin(kUsageTail), std::end(kUsageTail));
  return lines;
}

std::string VersionLine() {
  return "kovra " + std::string(KovraVersion());
}

bool AnswerInfoRequest(const CommandLine& line, RunView& view) {
  switch (line.info) {
    case InfoRequest::None:
      return false;
    case InfoRequest::Usage:
      for (const std::string& text : UsageLines()) view.Text(text);
      return true;
    case InfoRequest::Version:
      view.Text(VersionLine());
      return true;
  }
  return false;
}

std::string UnknownOptionWarning(std::string_view word) {
  return "unknown option " + std::string(word) + " (see kovra --help)";
}

}  // namespace kovra
