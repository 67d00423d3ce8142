/*
 * Checks what ErrorTrap::Run does with a failing step: try it again, pass over it, or end the run
 * with AbortRun. The steps of a table case share one trap and one fake clock, so the last retry
 * time and the skipped count carry over from step to step. The clock is set by hand, so no test
 * waits.
 */
#include "run/errortrap.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace kovra {
namespace {

using testing::FakeClock;

// One failing step: at `at` seconds it fails `failures` times in a row (then succeeds).
struct Failure {
  // Seconds since midnight, so a later step can have a smaller value than the one before.
  double at;
  int failures;
};

enum class Outcome { Completed, PassedOver, Aborted };

struct TrapCase {
  const char* name;
  std::vector<Failure> steps;
  std::vector<Outcome> expected;
  int skippedAfter;
};

// GoogleTest finds this by overload and prints the name, not the raw bytes of the struct.
void PrintTo(const TrapCase& c, std::ostream* os) {
  *os << c.name;
}

class ErrorTrapTimingTest : public ::testing::TestWithParam<TrapCase> {};

TEST_P(ErrorTrapTimingTest, DecidesByClockAndCount) {
  const TrapCase& c = GetParam();
  FakeClock clock;
  ErrorTrap trap(clock);
  std::vector<Outcome> outcomes;
  for (const Failure& f : c.steps) {
    clock.seconds = f.at;
    // Counts down over both calls within one Run: with 1 the first call throws and a second would
    // succeed, so PassedOver proves there was no retry.
    int left = f.failures;
    try {
      bool done = trap.Run([&] {
        if (left-- > 0) throw RunError("step failed");
      });
      outcomes.push_back(done ? Outcome::Completed : Outcome::PassedOver);
    } catch (const AbortRun& abort) {
      EXPECT_EQ(abort.cause, "step failed");
      outcomes.push_back(Outcome::Aborted);
      // An abort ends the run, so Aborted can only be the last expected outcome.
      break;
    }
  }
  EXPECT_EQ(outcomes, c.expected);
  EXPECT_EQ(trap.skippedErrorCount(), c.skippedAfter);
}

constexpr double kNoon = 12 * 3600.0;
// More failures than one Run makes calls, so the retry fails too.
constexpr int kAlways = 1000;

// A retry needs more than five seconds since the last one: a gap of 5.0 is passed over, 5.06 is
// retried. Four errors can be skipped; the fifth aborts and leaves the count at 4, and a
// successful retry does not reset it. From 86398 to 1 only three seconds really pass, yet the step
// is retried, as the gap is not measured across midnight.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTrapTimingTest,
    ::testing::Values(
        TrapCase{"FailsOnceRetriedAndSucceeds", {{kNoon, 1}}, {Outcome::Completed}, 0},
        TrapCase{
            "AlwaysFailingRunsTwiceThenPassedOver", {{kNoon, kAlways}}, {Outcome::PassedOver}, 1},
        TrapCase{"FiveFailingStepsInARowEndTheRun",
                 {{kNoon, kAlways},
                  {kNoon, kAlways},
                  {kNoon, kAlways},
                  {kNoon, kAlways},
                  {kNoon, kAlways}},
                 {Outcome::PassedOver, Outcome::PassedOver, Outcome::PassedOver,
                  Outcome::PassedOver, Outcome::Aborted},
                 4},
        TrapCase{"TenSecondsApartEachIsRetried",
                 {{kNoon, 1}, {kNoon + 10, 1}},
                 {Outcome::Completed, Outcome::Completed},
                 0},
        TrapCase{"ExactlyFiveSecondsAfterRetryIsPassedOver",
                 {{kNoon, 1}, {kNoon + 5.0, 1}},
                 {Outcome::Completed, Outcome::PassedOver},
                 1},
        TrapCase{"JustOverFiveSecondsIsRetried",
                 {{kNoon, 1}, {kNoon + 5.06, 1}},
                 {Outcome::Completed, Outcome::Completed},
                 0},
        TrapCase{"AfterFourSkipsAnHourLaterRetryFailsAgainAndEnds",
                 {{kNoon, kAlways},
                  {kNoon + 1, kAlways},
                  {kNoon + 2, kAlways},
                  {kNoon + 3, kAlways},
                  {kNoon + 3600, kAlways}},
                 {Outcome::PassedOver, Outcome::PassedOver, Outcome::PassedOver,
                  Outcome::PassedOver, Outcome::Aborted},
                 4},
        TrapCase{"AfterFourSkipsAnHourLaterSingleFailureIsRetried",
                 {{kNoon, kAlways},
                  {kNoon + 1, kAlways},
                  {kNoon + 2, kAlways},
                  {kNoon + 3, kAlways},
                  {kNoon + 3600, 1}},
                 {Outcome::PassedOver, Outcome::PassedOver, Outcome::PassedOver,
                  Outcome::PassedOver, Outcome::Completed},
                 4},
        TrapCase{"WrapAtMidnightCountsAlmostADay",
                 {{23 * 3600 + 59 * 60 + 58, 1}, {1, 1}},
                 {Outcome::Completed, Outcome::Completed},
                 0},
        TrapCase{"FirstFailureWithinFiveSecondsOfMidnightIsPassedOver",
                 {{3, 1}},
                 {Outcome::PassedOver},
                 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ErrorTrapTest, RetryRecordsTheTimeOfTheRetry) {
  FakeClock clock;
  // Well past 0, since a first failure within five seconds of midnight gets no second call.
  clock.seconds = 1000;
  ErrorTrap trap(clock);
  int calls = 0;
  EXPECT_TRUE(trap.Run([&] {
    if (++calls == 1) throw RunError("once");
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(trap.lastRetryTime(), 1000);
}

}  // namespace
}  // namespace kovra
