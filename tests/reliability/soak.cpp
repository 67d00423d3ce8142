// The long kill soak behind scripts/soak.sh: the kill harness of the tests, run until the given
// number of runs has died by SIGKILL at random moments, alternating /BATCH and /BATCH /Z-, then
// the figures over all trials. Exit status 1 when any trial left damage.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "support/killharness.h"
#include "support/rng.h"

namespace {

using kovra::testing::KillHarness;
using kovra::testing::KillTally;
using kovra::testing::KillTrial;
using kovra::testing::Rng;
using kovra::testing::TrialResult;

struct SoakOptions {
  uint64_t seed = 0;
  uint64_t kills = 200;
  uint64_t entries = 240;
  uint64_t boardSeed = 7;
};

bool ReadNumber(std::string_view text, uint64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool ReadOptions(int argc, char** argv, SoakOptions& o) {
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    uint64_t* target = flag == "--seed"         ? &o.seed
                       : flag == "--kills"      ? &o.kills
                       : flag == "--entries"    ? &o.entries
                       : flag == "--board-seed" ? &o.boardSeed
                                                : nullptr;
    if (target == nullptr || !ReadNumber(argv[i + 1], *target)) return false;
  }
  return argc % 2 == 1 && o.kills > 0 && o.entries > 0 && o.entries < 100000;
}

void Report(uint64_t trial, const KillTrial& t, const TrialResult& r) {
  if (r.findings.Clean()) return;
  std::cout << "trial " << trial << ": " << t.options << " killed at " << t.killAfter
            << " s: " << r.findings.Summary(4) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  SoakOptions o;
  if (!ReadOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kovra_soak [--seed N] [--kills N] [--entries N] [--board-seed N]\n"
                 "  defaults: a seed from the clock, 200 kills, 240 entries, board seed 7\n");
    return 2;
  }
  KillHarness harness({o.boardSeed, static_cast<int>(o.entries)});
  const char* const configurations[] = {"/BATCH", "/BATCH /Z-"};
  double durations[2] = {harness.Measure(configurations[0]), harness.Measure(configurations[1])};
  std::cout << "seed " << o.seed << ", board seed " << o.boardSeed << ", " << o.entries
            << " entries; one run takes " << durations[0] << " s (" << configurations[0] << "), "
            << durations[1] << " s (" << configurations[1] << ")"
            << (harness.boardTemplate().acrossFileSystems() ? "" : "; no second file system")
            << "\n";
  Rng rng(o.seed);
  KillTally tally;
  // Runs that end before their moment do not count as kills; give up after three times as many.
  for (uint64_t trial = 0; static_cast<uint64_t>(tally.kills) < o.kills && trial < 3 * o.kills;
       ++trial) {
    KillTrial t;
    t.options = configurations[trial % 2];
    t.killAfter = rng.Fraction() * durations[trial % 2];
    TrialResult r = harness.Run(t);
    tally.Add(r);
    Report(trial, t, r);
  }
  std::cout << tally.Figures() << "\n";
  return tally.findings.Clean() ? 0 : 1;
}
