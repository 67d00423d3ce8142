// The test-only kill hook: which values of KOVRA_KILL_AT arm which point, and that the armed point
// kills the process at the count it names and at no other point or count.
#include "platform/killpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>

namespace kovra {
namespace {

struct ParseCase {
  const char* value;
  std::optional<KillTarget> target;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << c.value << '"';
}

class ParseKillTargetTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseKillTargetTest, NamesThePointAndCount) {
  EXPECT_EQ(ParseKillTarget(GetParam().value), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseKillTargetTest,
    ::testing::Values(ParseCase{"move:linked", KillTarget{"move:linked", 1}},
                      ParseCase{"move:linked:3", KillTarget{"move:linked", 3}},
                      ParseCase{"list:appended:012", KillTarget{"list:appended", 12}},
                      ParseCase{"plain", KillTarget{"plain", 1}},
                      ParseCase{"plain:7", KillTarget{"plain", 7}},
                      ParseCase{"move:linked:x2", KillTarget{"move:linked:x2", 1}},
                      ParseCase{"", std::nullopt}, ParseCase{":4", std::nullopt},
                      ParseCase{"move:linked:0", std::nullopt},
                      ParseCase{"p:1234567890123456789", KillTarget{"p:1234567890123456789", 1}}));

// The variable is read when the process starts, so each case runs in a fresh child: the
// threadsafe death-test style re-executes the test binary with the environment set here.
class KillPointTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { ::unsetenv("KOVRA_KILL_AT"); }
};

void ReachThreeTimesAmongOthers() {
  KillPoint("probe:other");
  KillPoint("probe");
  KillPoint("probe:other");
  KillPoint("probe");
  KillPoint("probe");
}

TEST_F(KillPointTest, KillsAtTheNamedCount) {
  ::setenv("KOVRA_KILL_AT", "probe:2", 1);
  EXPECT_EXIT(
      {
        ReachThreeTimesAmongOthers();
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
}

TEST_F(KillPointTest, PassesWhenTheCountIsNeverReached) {
  ::setenv("KOVRA_KILL_AT", "probe:4", 1);
  EXPECT_EXIT(
      {
        ReachThreeTimesAmongOthers();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(KillPointTest, UnsetOrUnreadableKillsNowhere) {
  for (const char* value : {static_cast<const char*>(nullptr), "probe:0", ""}) {
    if (value == nullptr) {
      ::unsetenv("KOVRA_KILL_AT");
    } else {
      ::setenv("KOVRA_KILL_AT", value, 1);
    }
    EXPECT_EXIT(
        {
          ReachThreeTimesAmongOthers();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << (value == nullptr ? "unset" : value);
  }
}

}  // namespace
}  // namespace kovra
