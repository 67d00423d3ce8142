#include "run/uploadcheck.h"

#include "platform/commands.h"
#include "platform/stopsignal.h"
#include "run/jsonreport.h"
#include "run/listformat.h"
#include "run/report.h"

namespace kovra {

namespace {

constexpr std::chrono::seconds kDefaultLimit{120};
constexpr long kMaxLimitSeconds = 7L * 24 * 3600;
constexpr size_t kKeptOutput = 4096;  // enough for the few lines shown, bounded whatever it says
constexpr size_t kShownLines = 3;
constexpr size_t kShownWidth = 160;

// "KOVRA_CHECK command 'clamdscan --no-summary'", for messages.
std::string Describe(const UploadCheck& check) {
  std::string joined;
  for (const std::string& word : check.command) joined += (joined.empty() ? "" : " ") + word;
  return "KOVRA_CHECK command '" + joined + "'";
}

// The command gets an absolute path: it is its own program, free to change directory, and a
// path that starts with a slash can never be taken for one of its options.
std::string Absolute(Run& run, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return run.platform.fs.host().CurrentDirectory() + "/" + path;
}

// How the command ended when that was not a pass: short, for the entry's line, and in full.
struct Verdict {
  std::string brief;
  std::string full;
};

Verdict VerdictOf(const CommandOutcome& outcome, std::chrono::seconds limit) {
  const std::string code = std::to_string(outcome.code);
  switch (outcome.end) {
    case CommandOutcome::End::Exited:
      return {"exit status " + code, "it ended with exit status " + code};
    case CommandOutcome::End::Signalled:
      return {"killed by signal " + code, "it was killed by signal " + code};
    case CommandOutcome::End::TimedOut:
    case CommandOutcome::End::Abandoned:
      break;
  }
  const std::string seconds = std::to_string(limit.count());
  return {"no answer within " + seconds + " s",
          "it did not finish within the time limit of " + seconds + " s and was killed"};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : " | ") + line;
  return text;
}

}  // namespace

std::chrono::seconds CheckTimeLimit(const std::optional<std::string>& value, std::string& warning) {
  if (!value || value->empty()) return kDefaultLimit;
  long seconds = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || seconds > kMaxLimitSeconds) {
      seconds = -1;
      break;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds >= 1 && seconds <= kMaxLimitSeconds) return std::chrono::seconds(seconds);
  warning = "KOVRA_CHECK_TIMEOUT is not a number of seconds from 1 to " +
            std::to_string(kMaxLimitSeconds) + ": '" + *value + "'; the upload check keeps its " +
            std::to_string(kDefaultLimit.count()) + " s";
  return kDefaultLimit;
}

std::vector<std::string> CheckOutputLines(std::string_view output) {
  std::vector<std::string> lines;
  std::string line;
  auto finish = [&] {
    size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos && lines.size() < kShownLines) {
      line = line.substr(first, line.find_last_not_of(' ') + 1 - first);
      lines.push_back(line.substr(0, kShownWidth));
    }
    line.clear();
  };
  for (char ch : output) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      finish();
    } else if (c == '\t') {
      line += ' ';
    } else if (c >= 0x20 && c < 0x7f) {
      line += ch;
    } else if (c != '\r' && (c < 0x80 || c >= 0xc0)) {
      line += '?';  // a control byte, or the lead byte of a sequence whose rest is dropped
    }
  }
  finish();
  return lines;
}

std::string PrepareUploadCheck(Run& run) {
  const std::optional<std::string> command = run.platform.env("KOVRA_CHECK");
  run.check.command = command ? CommandWords(*command) : std::vector<std::string>{};
  if (run.check.command.empty()) return "";
  std::string warning;
  run.check.limit = CheckTimeLimit(run.platform.env("KOVRA_CHECK_TIMEOUT"), warning);
  if (!warning.empty()) run.View().Warning(warning);
  const std::string& program = run.check.command.front();
  if (std::string why = run.platform.commands.WhyNotStartable(program); !why.empty())
    return "the upload check cannot be started: the " + Describe(run.check) + " names " + program +
           ": " + why;
  // A dry run decides as the run would, so it says that each upload would meet the check first.
  if (run.View().Explains())
    run.View().Warning(
        "/PLAN does not run the upload check: every upload to be placed would pass "
        "the " +
        Describe(run.check) + " first");
  return "";
}

bool PassesUploadCheck(Run& run, const std::string& upload, int k) {
  const std::string& sourceDirectory = run.Source(k).directory;
  const UploadCheck& check = run.check;
  if (check.command.empty()) return true;
  std::vector<std::string> argv = check.command;
  argv.push_back(Absolute(run, upload));
  const std::string name = PaddedName(run.entry.fileName);
  CommandOutcome outcome;
  try {
    // The stop signal stays raised for the run's next poll, which stops the run after the entry.
    // What the run has said so far is out before a program that may hang is waited for.
    WriteHeldLines(run);
    outcome = run.platform.commands.Run(
        argv, check.limit, kKeptOutput, [] { return StopSignalled(); }, "");
  } catch (const RunError& failure) {
    // Its start was tried when the run began; a check that cannot start now fails this upload.
    ReportFailure(
        run, name + " failed the upload check, left in " + sourceDirectory + ": " + failure.what(),
        "the " + Describe(check) + " could not be started for " + argv.back() + ": " +
            failure.what(),
        MatchedDecision(run, Outcome::FailedUploadCheck, k, run.match.bestArea));
    return false;
  }
  if (outcome.end == CommandOutcome::End::Exited && outcome.code == 0) return true;
  if (outcome.end == CommandOutcome::End::Abandoned) {
    Report(run, name + " was not checked, left in " + sourceDirectory + ": the run was stopped",
           kRed, MatchedDecision(run, Outcome::NotChecked, k, run.match.bestArea));
    return false;
  }
  Verdict verdict = VerdictOf(outcome, check.limit);
  std::vector<std::string> lines = CheckOutputLines(outcome.output);
  std::string cause = "the " + Describe(check) + " failed on " + argv.back() + ": " + verdict.full;
  if (!lines.empty()) cause += "; it said: " + Joined(lines);
  ReportFailure(run,
                name + " failed the upload check, left in " + sourceDirectory + ": " +
                    (lines.empty() ? verdict.brief : lines.front()),
                cause, MatchedDecision(run, Outcome::FailedUploadCheck, k, run.match.bestArea));
  return false;
}

}  // namespace kovra
