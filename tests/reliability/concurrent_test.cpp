// Two runs of the real binary on one board, released together by one pipe, five times on fresh
// copies (KOVRA_CONCURRENT_STARTS=n for n; scripts/soak.sh starts many more): one sorts, the
// other exits 2 without touching anything, and nothing is doubled.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "support/boardcopy.h"
#include "support/kovrachild.h"
#include "support/rng.h"

namespace kovra {
namespace {

using testing::BoardCopy;
using testing::BoardExpectations;
using testing::BoardFindings;
using testing::BoardTemplate;
using testing::StartGate;

constexpr int kTrials = 5;

// How many runs wrote their header into kovra.log.
int RunsLogged(const BoardCopy& copy) {
  const testing::BoardTree tree = copy.Read();
  auto log = tree.find("c/kovra.log");
  if (log == tree.end()) return 0;
  static const std::regex header("\r\n-{20} \\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d -{20}\r\n");
  return static_cast<int>(
      std::distance(std::sregex_iterator(log->second.begin(), log->second.end(), header), {}));
}

TEST(ConcurrentRunTest, OneSortsTheOtherExitsTwo) {
  BoardTemplate board({11, 240});
  const BoardExpectations expect = board.Reference("/BATCH");
  std::map<std::multiset<int>, int> outcomes;
  int damaged = 0;
  BoardFindings all;
  const int trials = testing::CountFrom("KOVRA_CONCURRENT_STARTS", kTrials);
  for (int trial = 0; trial < trials; ++trial) {
    std::unique_ptr<BoardCopy> copy = board.FreshCopy();
    StartGate gate;
    pid_t first = testing::StartKovra(copy->Launch("/BATCH"), &gate);
    pid_t second = testing::StartKovra(copy->Launch("/BATCH"), &gate);
    gate.Open();
    const std::multiset<int> statuses = {testing::WaitForKovra(first),
                                         testing::WaitForKovra(second)};
    ++outcomes[statuses];
    EXPECT_EQ(statuses, (std::multiset<int>{0, 2})) << "trial " << trial;
    EXPECT_EQ(RunsLogged(*copy), 1) << "trial " << trial;
    BoardFindings findings = board.Check(*copy, expect);
    EXPECT_TRUE(findings.Clean()) << "trial " << trial << ": " << findings.Summary();
    damaged += !findings.Clean();
    all.Add(findings);
  }
  std::cout << trials << " trials, exit statuses:";
  for (const auto& [pair, count] : outcomes)
    std::cout << " " << *pair.begin() << "+" << *pair.rbegin() << " " << count << " times;";
  std::cout << " damage in " << damaged << ": " << all.Summary(0) << "\n";
}

}  // namespace
}  // namespace kovra
