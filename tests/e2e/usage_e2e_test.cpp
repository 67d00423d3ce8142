// The usage and the version from the real binary, in a directory that must stay as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/e2e.h"
#include "run/usage.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunKovraBinary;
using testing::TempDir;

class UsageE2eTest : public ::testing::TestWithParam<std::string> {};

// The directory holds no KOVRA.CFG, so the usage must come without a configuration and with status
// 0.
TEST_P(UsageE2eTest, PrintsTheUsageAndTouchesNothing) {
  TempDir dir;
  // Both runs share one directory, with and without a terminal; it is checked after each, so the
  // message tells which one left something.
  for (bool terminal : {false, true}) {
    Launch launch(dir.path(), {GetParam()});
    launch.terminal = terminal;
    Outcome outcome = RunKovraBinary(launch);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("Usage: kovra"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("man kovra"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "terminal " << terminal;
  }
}

// Each word becomes a test of its own, and a failure names the one concerned.
INSTANTIATE_TEST_SUITE_P(Words, UsageE2eTest, ::testing::Values("--help", "-h", "/?"));

TEST(VersionE2eTest, PrintsTheVersionLine) {
  TempDir dir;
  Outcome outcome = RunKovraBinary(Launch(dir.path(), {"--version"}));
  EXPECT_EQ(outcome.status, 0);
  // The expected line takes its number from KovraVersion(), so a new version needs no change here.
  EXPECT_EQ(outcome.out, "kovra " + std::string(KovraVersion()) + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kovra
