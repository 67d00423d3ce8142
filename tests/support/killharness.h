#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/boardcheck.h"
#include "support/boardcopy.h"

namespace kovra::testing {

// One trial on a fresh copy of the board: a first run that dies by SIGKILL (at a moment, or at
// a named kill point), optionally a second one killed at a point of what the first left, then a
// run to completion with the same options; then the board is checked.
struct KillTrial {
  std::string options = "/BATCH";  // of every run of the trial
  double killAfter = -1;           // seconds after the first run's start; < 0 for none
  std::string killAt;              // KOVRA_KILL_AT of the first run
  std::string thenKillAt;          // KOVRA_KILL_AT of a second run
};

struct TrialResult {
  std::vector<int> statuses;  // of every run, the completion last
  bool killed = false;        // every run before the completion died by SIGKILL
  BoardFindings findings;     // also tells of a completion that did not end normally
  std::string output;         // the last lines the runs printed
};

// The figures of many trials, as the soak prints them.
struct KillTally {
  int trials = 0;
  int kills = 0;
  int finishedFirst = 0;  // first runs that ended before their moment came
  BoardFindings findings;
  void Add(const TrialResult& r);
  std::string Figures() const;
};

// Runs kill trials on copies of one generated board.
class KillHarness {
 public:
  explicit KillHarness(const ZipBoardOptions& options) : template_(options) {}

  const BoardTemplate& boardTemplate() const { return template_; }

  // Sorts a fresh copy with `options` and returns the run's wall time in seconds; a second run
  // after it gives the entries that the trials' entries are held to.
  double Measure(const std::string& options);

  TrialResult Run(const KillTrial& trial);

 private:
  BoardTemplate template_;
  std::map<std::string, BoardExpectations> expectations_;  // by options
};

}  // namespace kovra::testing
