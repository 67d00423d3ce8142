// The real binary killed by SIGKILL on a generated board of ZIP uploads, at random moments of a
// measured run and at each named step of a move, then run to completion: nothing may be lost,
// doubled, left unlisted or half written. The seed is fixed; KOVRA_KILL_SEED=n tries another or
// replays one that a failure printed, KOVRA_RANDOM_KILLS=n kills n times in each configuration
// (scripts/soak.sh kills far more).
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "support/killharness.h"
#include "support/rng.h"

namespace kovra {
namespace {

using testing::KillHarness;
using testing::KillTally;
using testing::KillTrial;
using testing::Rng;
using testing::TrialResult;

constexpr uint64_t kBoardSeed = 7;
constexpr int kBoardEntries = 240;

uint64_t KillSeed() {
  return testing::SeedFrom("KOVRA_KILL_SEED", 20261225);
}

KillTrial Trial(const std::string& options, double killAfter = -1) {
  KillTrial trial;
  trial.options = options;
  trial.killAfter = killAfter;
  return trial;
}

class KillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness = new KillHarness({kBoardSeed, kBoardEntries}); }
  static void TearDownTestSuite() {
    delete harness;
    harness = nullptr;
  }
  static KillHarness* harness;

  void Expect(const TrialResult& r, const std::string& what) {
    EXPECT_TRUE(r.findings.Clean()) << what << " (KOVRA_KILL_SEED=" << KillSeed()
                                    << " replays it): " << r.findings.Summary() << "\n"
                                    << r.output;
  }
};

KillHarness* KillTest::harness = nullptr;

// The harness itself: the board takes every road, and a run that nobody kills passes the check.
TEST_F(KillTest, RunsNobodyKillsKeepEveryInvariant) {
  const testing::ZipBoard& board = harness->boardTemplate().board();
  EXPECT_GT(board.moves, kBoardEntries / 2);
  EXPECT_GT(board.writeBacks, 0);
  EXPECT_GT(board.dropped, 0);
  if (!harness->boardTemplate().acrossFileSystems())
    std::cout << "no second file system: the D areas lie beside the others\n";
  for (const char* options : {"/BATCH", "/BATCH /Z-"}) {
    TrialResult r = harness->Run(Trial(options));
    EXPECT_EQ(r.statuses, (std::vector<int>{0, 0})) << options;
    Expect(r, options);
  }
}

struct RandomKills {
  const char* label;
  const char* options;
  int kills;
};

void PrintTo(const RandomKills& p, std::ostream* os) {
  *os << p.kills << " kills of " << p.options;
}

class RandomKillTest : public KillTest, public ::testing::WithParamInterface<RandomKills> {};

TEST_P(RandomKillTest, NothingLostOrDoubled) {
  const RandomKills& p = GetParam();
  const uint64_t seed = KillSeed();
  const int kills = testing::CountFrom("KOVRA_RANDOM_KILLS", p.kills);
  double duration = harness->Measure(p.options);
  Rng rng(seed);
  KillTally tally;
  for (int i = 0; i < kills; ++i) {
    double delay = rng.Fraction() * duration;
    TrialResult r = harness->Run(Trial(p.options, delay));
    tally.Add(r);
    Expect(r, "kill " + std::to_string(i) + " at " + std::to_string(delay) + " s of " +
                  std::to_string(duration) + " s, seed " + std::to_string(seed));
  }
  std::cout << p.options << ": " << tally.Figures() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Options, RandomKillTest,
                         ::testing::Values(RandomKills{"Batch", "/BATCH", 3},
                                           RandomKills{"BatchNoDiz", "/BATCH /Z-", 2}),
                         [](const auto& p) { return std::string(p.param.label); });

// The steps of a move where the run may die. `after` names the point of a first run that leaves
// the state this point needs (a temp.kvr to recover).
struct NamedPoint {
  const char* name;
  const char* options;
  const char* after;
};

void PrintTo(const NamedPoint& p, std::ostream* os) {
  *os << p.name << " " << p.options;
}

const NamedPoint kPoints[] = {
    {"move:linked", "/BATCH", nullptr},       {"move:listed", "/BATCH", nullptr},
    {"move:unlinked", "/BATCH", nullptr},     {"move:unlinked", "/BATCH /Z-", nullptr},
    {"diz:journaled", "/BATCH", nullptr},     {"diz:written", "/BATCH", nullptr},
    {"list:appended", "/BATCH /Z-", nullptr}, {"recover:merged", "/BATCH", "move:listed"},
};

class NamedKillPointTest : public KillTest, public ::testing::WithParamInterface<NamedPoint> {};

TEST_P(NamedKillPointTest, KilledThereAndCompleted) {
  const NamedPoint& p = GetParam();
  const uint64_t seed = KillSeed();
  Rng rng(seed);
  // Every move reaches each of these points at least once: the first time and one further in.
  const int moves = harness->boardTemplate().board().moves;
  for (int occurrence : {1, 2 + static_cast<int>(rng.Below(static_cast<size_t>(moves - 1)))}) {
    KillTrial trial = Trial(p.options);
    const std::string count = ":" + std::to_string(occurrence);
    trial.killAt = std::string(p.after != nullptr ? p.after : p.name) + count;
    if (p.after != nullptr) trial.thenKillAt = p.name;
    TrialResult r = harness->Run(trial);
    EXPECT_TRUE(r.killed) << "never reached: " << trial.killAt << " " << trial.thenKillAt
                          << " (statuses " << ::testing::PrintToString(r.statuses) << ")";
    Expect(r, trial.killAt + " " + trial.thenKillAt + ", seed " + std::to_string(seed));
  }
}

INSTANTIATE_TEST_SUITE_P(Points, NamedKillPointTest, ::testing::ValuesIn(kPoints),
                         [](const auto& p) {
                           std::string name;
                           for (const char* c = p.param.name; *c != '\0'; ++c)
                             name += *c == ':' ? '_' : *c;
                           if (std::string(p.param.options).find("/Z-") != std::string::npos)
                             name += "_NoDiz";
                           return name;
                         });

}  // namespace
}  // namespace kovra
