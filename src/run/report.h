#pragma once

// The run's services that every step uses: the log, the messages about files and areas, the
// operator's stop, and the small readings of the run's text.

#include <memory>
#include <string>
#include <string_view>

#include "run/runstate.h"

namespace kovra {

// Thrown by PollStop; the driver answers it with the operator's stop for `area`.
struct OperatorStop {
  int area;
};

// The number at the start of `text` (blanks skipped, optional sign, digits, optional fraction),
// rounded; 0 when there is none. Throws RunError outside -32768 to 32767.
int ReadNumber(std::string_view text);

// kovra.log's lines are held and written together (a write per batch of moves, not per line):
// whenever the moves are made durable, before the operator is asked anything or a command runs,
// and before the run ends. A kill may lose the held lines; the journal, not the log, is what the
// next run's recovery goes by.
std::unique_ptr<OutputFile> HoldingLines(std::unique_ptr<OutputFile> log);
void WriteLog(Run& run, std::string_view text);
// Writes the held lines of kovra.log and of the console; a failure goes to the trap.
void WriteHeldLines(Run& run);
// As WriteHeldLines, at an end of the run where the trap can do nothing more: a log that cannot
// take its lines now loses them.
void WriteHeldLinesAtEnd(Run& run);
// A message about one file: the status line or the console, then the log.
void Report(Run& run, std::string_view text, int colour);
// A decision about one file: as Report, and with /JSON its record to the view and kovra.jsonl.
void Report(Run& run, std::string_view text, int colour, Decision decision);
// A failure about one file: the message in red, then its cause (what was done, on which paths,
// and the system's reason) on standard error and after it in the log. Counted for the exit
// status.
void ReportFailure(Run& run, std::string_view text, std::string_view cause);
void ReportFailure(Run& run, std::string_view text, std::string_view cause, Decision decision);
// The cause of the failure that kept a step from being done since the trap had `mark` failures,
// or `otherwise` when the trap was told of none (the step was refused by a rule of the run).
std::string CauseSince(const Run& run, int mark, std::string_view otherwise);
// A message about an area: the notice line (nothing on a batch console), then the log.
void Notice(Run& run, std::string_view text);
// Throws OperatorStop when the operator has stopped the run.
void PollStop(Run& run, int area);

// Asks the operator through `ask` (the view's area prompt, its wait for Enter). A question
// lets time pass in which the board can change: the entry's next lookup reads the directory
// index's changes again instead of going by the lookups made before it.
template <class Ask>
auto AskTheOperator(Run& run, Ask&& ask) {
  WriteHeldLines(run);
  auto answer = ask();
  run.lookupsFresh = false;
  return answer;
}

// Path of a file in a list directory (which is empty or ends with a backslash).
std::string InDirectory(const std::string& directory, std::string_view name);

}  // namespace kovra
