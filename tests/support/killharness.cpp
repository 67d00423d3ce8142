/*
 * Puts a board through runs that are killed and then one that completes, and collects what the
 * checks find. Run holds each trial against expectations that Measure stores per options, so the
 * first trial with new options also pays for measuring them. Every trial works on its own copy of
 * the template, and KillTally sums the results.
 */
#include "support/killharness.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace kovra::testing {

namespace {

// A closing newline takes one of the steps back: of "a\nb\nc\n" with count 2, "c\n" is left.
std::string LastLines(const std::string& text, int count) {
  size_t at = text.size();
  while (count-- > 0 && at > 0) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

}  // namespace

double KillHarness::Measure(const std::string& options) {
  double seconds = 0;
  expectations_[options] = template_.Reference(options, &seconds);
  // The first run of a test meets cold caches; the quickest of three keeps the moments inside.
  for (int again = 0; again < 2; ++again) {
    std::unique_ptr<BoardCopy> copy = template_.FreshCopy();
    // Making the copy stays outside the timed span.
    auto start = std::chrono::steady_clock::now();
    copy->RunToEnd(options);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    seconds = std::min(seconds, took.count());
  }
  return seconds;
}

TrialResult KillHarness::Run(const KillTrial& trial) {
  if (!expectations_.count(trial.options)) Measure(trial.options);
  std::unique_ptr<BoardCopy> copy = template_.FreshCopy();
  TrialResult result;
  pid_t first = StartKovra(copy->Launch(trial.options, trial.killAt));
  // A run that ended before this moment stays unreaped until WaitForKovra, so its pid still
  // belongs to it and the signal does nothing.
  if (trial.killAfter >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(trial.killAfter));
    ::kill(first, SIGKILL);
  }
  result.statuses.push_back(WaitForKovra(first));
  if (!trial.thenKillAt.empty())
    result.statuses.push_back(copy->RunToEnd(trial.options, trial.thenKillAt));
  // This must come before the completing run's status is added. {137} gives true, but {137, 0}
  // gives false, as the second run ended by itself.
  result.killed = true;
  for (int status : result.statuses) result.killed = result.killed && status == kKilledStatus;
  result.statuses.push_back(copy->RunToEnd(trial.options));
  result.findings = template_.Check(*copy, expectations_.at(trial.options));
  if (result.statuses.back() != 0)
    result.findings.problems.push_back("the completing run ended with status " +
                                       std::to_string(result.statuses.back()));
  result.output = LastLines(copy->Output(), 12);
  return result;
}

void KillTally::Add(const TrialResult& r) {
  ++trials;
  // A trial with two kills planned counts here once, and only if both happened.
  if (r.killed) {
    ++kills;
  } else {
    ++finishedFirst;
  }
  findings.Add(r.findings);
}

std::string KillTally::Figures() const {
  const BoardFindings& f = findings;
  std::ostringstream out;
  out << "kills " << kills << " in " << trials << " trials (" << finishedFirst
      << " runs ended before their moment)\n"
      << "uploads lost " << f.lost << ", doubled " << f.doubled << ", unlisted " << f.unlisted
      << ", torn records " << f.tornRecords << ", leftover temporaries " << f.leftovers
      << ", archives without description " << f.withoutDiz << "\n"
      << "stray entries " << f.strayEntries << ", damaged archives " << f.damaged
      << ", misplaced uploads " << f.misplaced << ", altered entries " << f.alteredEntries;
  return out.str();
}

}  // namespace kovra::testing
