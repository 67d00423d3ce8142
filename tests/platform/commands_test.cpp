// The real command runner against small shell scripts: how a run ends, what of its output is
// kept, its input, and that nothing it started outlives a time limit.
#include "platform/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/runerror.h"
#include "support/failure.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using End = CommandOutcome::End;

CommandOutcome RunScript(const std::string& script, std::chrono::milliseconds limit = 20s,
                         size_t maxOutput = 4096, const std::function<bool()>& abandon = {}) {
  return MakeRealCommandRunner()->Run({"/bin/sh", "-c", script}, limit, maxOutput, abandon, "");
}

struct EndCase {
  const char* name;
  std::string script;
  size_t maxOutput;
  End end;
  int code;
  std::string output;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(CommandEndTest, TellsHowItEndedAndWhatItSaid) {
  const EndCase& c = GetParam();
  CommandOutcome outcome = RunScript(c.script, 20s, c.maxOutput);
  EXPECT_EQ(outcome.end, c.end);
  EXPECT_EQ(outcome.code, c.code);
  EXPECT_EQ(outcome.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CommandEndTest,
    ::testing::Values(
        EndCase{"Passes", "echo fine", 4096, End::Exited, 0, "fine\n"},
        EndCase{"ExitStatusAndErrors", "echo found; echo 'and more' >&2; exit 3", 4096, End::Exited,
                3, "found\nand more\n"},
        EndCase{"Signal", "echo going; kill -TERM $$", 4096, End::Signalled, 15, "going\n"},
        EndCase{"InputIsDevNull", "readlink /proc/self/fd/0", 4096, End::Exited, 0, "/dev/null\n"},
        // Far more than a pipe holds: unless the rest is read and dropped, the writer blocks
        // and the run ends at its time limit instead.
        EndCase{"OutputKeptToItsLimitTheRestDrained",
                "head -c 1000000 /dev/zero | tr '\\000' x; exit 4", 8, End::Exited, 4, "xxxxxxxx"},
        // A process it leaves behind holds the pipe open; the run ends with the command itself.
        EndCase{"BackgroundProcessLeftBehind", "sleep 30 & echo started", 4096, End::Exited, 0,
                "started\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// Whether process `pid` is gone: no longer there, or only a zombie waiting for its parent.
bool Gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  size_t paren = text.rfind(')');
  return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
}

TEST(CommandRunnerTest, TimeLimitKillsTheWholeProcessGroup) {
  TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  CommandOutcome outcome =
      RunScript("sleep 300 & echo $! > " + pidFile + "; echo waiting; wait", 1s);
  EXPECT_EQ(outcome.end, End::TimedOut);
  EXPECT_EQ(outcome.output, "waiting\n");
  std::string pid = dir.Read("pid");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  // The kill is sent before Run returns; its delivery to a process is not instant.
  for (int i = 0; i < 500 && !Gone(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Gone(pid)) << "the background sleep " << pid << " outlived the time limit";
}

TEST(CommandRunnerTest, AbandonedWhenAsked) {
  int asked = 0;
  CommandOutcome outcome = RunScript("sleep 300", 60s, 4096, [&] { return ++asked == 3; });
  EXPECT_EQ(outcome.end, End::Abandoned);
  EXPECT_EQ(asked, 3);
}

TEST(CommandRunnerTest, ProgramThatCannotStartThrows) {
  EXPECT_THROW_MESSAGE(MakeRealCommandRunner()->Run({"/nonexistent/scan", "x"}, 1s, 4096, {}, ""),
                       RunError, "cannot run /nonexistent/scan: No such file or directory");
}

// An archiver is run among the files it is given, in a directory that only Kovra can write and
// that goes with everything in it.
TEST(CommandRunnerTest, RunsInAPrivateDirectoryThatGoesAfterwards) {
  TempDir tmp;
  ASSERT_EQ(setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  std::string where;
  {
    PrivateDirectory dir;
    where = dir.Path();
    EXPECT_EQ(where.rfind(tmp.path() + "/kovra-", 0), 0U) << where;
    struct stat st {};
    ASSERT_EQ(stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    dir.WriteFile("FILE_ID.DIZ", "text\n");
    EXPECT_THROW_MESSAGE(dir.WriteFile("FILE_ID.DIZ", "again"), RunError,
                         "cannot create " + where + "/FILE_ID.DIZ: File exists");
    CommandOutcome outcome = MakeRealCommandRunner()->Run(
        {"/bin/sh", "-c", "pwd; cat FILE_ID.DIZ; mkdir sub"}, 20s, 4096, {}, where);
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_EQ(outcome.output, where + "\ntext\n");
  }
  unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(CommandRunnerTest, WhyNotStartable) {
  TempDir dir;
  dir.Write("scan", "#!/bin/sh\nexit 0\n");
  chmod((dir.path() + "/scan").c_str(), 0755);
  dir.Write("plain", "not a program\n");
  chmod((dir.path() + "/plain").c_str(), 0644);
  const std::pair<std::string, std::string> cases[] = {
      {dir.path() + "/scan", ""},
      {"sh", ""},
      {dir.path() + "/missing", "No such file or directory"},
      {dir.path() + "/plain", "Permission denied"},
      {dir.path(), "it is not a file"},
      {"kovra-no-such-scanner", "it is not found in PATH"},
  };
  auto runner = MakeRealCommandRunner();
  for (const auto& [program, why] : cases)
    EXPECT_EQ(runner->WhyNotStartable(program), why) << program;
}

}  // namespace
}  // namespace kovra
