// The upload check with the real binary and real check scripts: a failing upload kept back, a
// hanging check ended at its time limit, a missing one refusing the run, a kill in the middle.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "e2e/e2e.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunKovraBinary;
using testing::TempDir;

// Ends each line in CR LF, the last one too; an empty vector gives an empty string.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Builds one 78-byte list record: the description starts at column 34, blanks fill the line to 76,
// and CR LF closes it. For GAME.ZIP that is 8 characters and 26 blanks, then 14 characters and 28
// blanks. The resize calls also cut, so a longer name or description would lose its end.
std::string Record(const std::string& name, const std::string& description) {
  std::string line = name;
  line.resize(34, ' ');
  line += description;
  line.resize(76, ' ');
  return line + "\r\n";
}

// Each description holds both keywords of one area, GAME and ARCADE here, DISK and BACKUP below,
// which gives the "2 matches" the tests look for. The lists are compared with these bytes, so a
// record has to move unchanged.
const std::string kGame = Record("GAME.ZIP", "An arcade game");
const std::string kTool = Record("TOOL.ZIP", "Disk backup");

// Every file below `dir` with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // The key keeps its leading slash, as in "/UP/GAME.ZIP", and is free of the temporary
    // directory's own name.
    std::string name = entry.path().string().substr(dir.size());
    // Directories are entered too, so that a new empty one also makes two snapshots differ.
    if (!entry.is_regular_file()) {
      files[name] = "(directory)";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Every test gets a fresh board and a separate directory for its scripts, so what a script writes
// there never shows in a snapshot of the board.
class UploadCheckE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A source area takes two lines, the directory with a leading # and its list; a destination
    // takes three, the directory, its list and its keyword file.
    board.Write("KOVRA.CFG", Crlf({"#UP", "#UP\\FILES.LST", "GAMES", "GAMES\\FILES.LST",
                                   "GAMES.KEY", "UTILS", "UTILS\\FILES.LST", "UTILS.KEY"}));
    board.Write("GAMES.KEY", Crlf({"GAME", "ARCADE"}));
    board.Write("UTILS.KEY", Crlf({"DISK", "BACKUP"}));
    board.Write("UP/FILES.LST", kGame + kTool);
    board.Write("UP/GAME.ZIP", "game bytes");
    board.Write("UP/TOOL.ZIP", "tool bytes");
    std::filesystem::create_directories(board.path() + "/GAMES");
    std::filesystem::create_directories(board.path() + "/UTILS");
    char real[PATH_MAX];
    // The messages hold the resolved path, which differs from board.path() when the temporary
    // directory is reached through a symbolic link. A failure here ends the test before its body
    // runs.
    ASSERT_NE(realpath(board.path().c_str(), real), nullptr);
    where = real;
  }
  // A check script in a directory of its own; its path.
  std::string Script(const std::string& name, const std::string& body) {
    tools.Write(name, "#!/bin/sh\n" + body);
    std::string path = tools.path() + "/" + name;
    // Without the execute bit the run would refuse the script with "Permission denied", as the
    // plain file below shows.
    chmod(path.c_str(), 0755);
    return path;
  }
  // Runs the binary on the board with `check` as its KOVRA_CHECK command. An empty `timeout`
  // leaves KOVRA_CHECK_TIMEOUT out of the launch.
  Outcome Sort(const std::string& check, std::vector<std::string> args = {"/BATCH", "/R-", "/Z-"},
               const std::string& timeout = "") {
    Launch launch(board.path(), std::move(args));
    launch.env["KOVRA_CHECK"] = check;
    if (!timeout.empty()) launch.env["KOVRA_CHECK_TIMEOUT"] = timeout;
    return RunKovraBinary(launch);
  }
  // The report line for a failed upload, with the name padded to 15 columns; `shown` is the
  // check's own output.
  std::string Failed(const std::string& name, const std::string& shown) {
    std::string padded = name;
    padded.resize(15, ' ');
    return padded + " failed the upload check, left in UP\\: " + shown + "\n";
  }
  TempDir board;
  TempDir tools;
  std::string where;  // the board's directory as the run sees it
};

TEST_F(UploadCheckE2eTest, FailingCheckKeepsBackExactlyThatUpload) {
  const std::string calls = tools.path() + "/calls";
  // The script notes its arguments and what its standard input is, then fails GAME.ZIP alone. The
  // path is $2 because --no-summary comes before it.
  std::string scan = Script("scan", "printf '%s\\n' \"$@\" >> " + calls +
                                        "\nreadlink /proc/self/fd/0 >> " + calls +
                                        "\ncase \"$2\" in */GAME.ZIP)\n"
                                        "  echo \"$2: Eicar-Test-Signature FOUND\"; exit 1;;\n"
                                        "esac\necho \"$2: OK\"\n");
  Outcome run = Sort(scan + " --no-summary");
  EXPECT_EQ(run.status, 3) << run.err;
  const std::string failed = Failed("GAME.ZIP", where + "/UP/GAME.ZIP: Eicar-Test-Signature FOUND");
  // The two lines are searched for as one text: the failure must not stop the run, and TOOL.ZIP is
  // reported directly after it.
  EXPECT_NE(run.out.find(failed + "TOOL.ZIP        moved to UTILS\\ with 2 matches!\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("it ended with exit status 1; it said: " + where +
                         "/UP/GAME.ZIP: Eicar-Test-Signature FOUND\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("1 moved, 0 retained, 0 left in the upload areas, 0 not found, 1 failed"),
            std::string::npos)
      << run.err;
  // Comparing the whole file proves one call for each upload, in list order, with the option
  // first, the full path last and /dev/null as input.
  EXPECT_EQ(tools.Read("calls"), "--no-summary\n" + where + "/UP/GAME.ZIP\n/dev/null\n" +
                                     "--no-summary\n" + where + "/UP/TOOL.ZIP\n/dev/null\n");
  EXPECT_EQ(board.Read("UP/GAME.ZIP"), "game bytes");
  EXPECT_FALSE(board.Exists("GAMES/GAME.ZIP"));
  EXPECT_EQ(board.Read("UP/FILES.LST"), kGame);
  EXPECT_EQ(board.Read("UTILS/FILES.LST"), kTool);
  EXPECT_EQ(board.Read("UTILS/TOOL.ZIP"), "tool bytes");
  // The log carries the same line ended by CR LF, so the plain newline is cut off first.
  EXPECT_NE(board.Read("kovra.log").find(failed.substr(0, failed.size() - 1) + "\r\n"),
            std::string::npos);
}

// Whether process `pid` is gone: no longer there, or only a zombie waiting to be reaped.
bool Gone(const std::string& pid) {
  // A process that no longer exists has no stat file, so the stream reads as empty text.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold one, so the last is taken. The
  // state letter follows after a blank: in "12 (sleep) Z" it lies two places on.
  size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z");
}

TEST_F(UploadCheckE2eTest, HangingCheckIsEndedAtItsTimeLimitWithWhatItStarted) {
  // With one upload listed, the time limit is waited out only once.
  board.Write("UP/FILES.LST", kGame);
  // The script leaves a background sleep and notes its process number, so the test can tell
  // whether the kill reached more than the script itself.
  std::string scan = Script(
      "scan", "sleep 300 &\necho $! > " + tools.path() + "/pid\necho \"scanning $1\"\nwait\n");
  Outcome run = Sort(scan, {"/BATCH", "/R-", "/Z-"}, "1");
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.out.find(Failed("GAME.ZIP", "scanning " + where + "/UP/GAME.ZIP")),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("it did not finish within the time limit of 1 s and was killed"),
            std::string::npos)
      << run.err;
  std::string pid = tools.Read("pid");
  ASSERT_FALSE(pid.empty());
  // Drops the newline that echo wrote, which would spoil the /proc path. The assertion before it
  // matters, since pop_back on an empty string is undefined.
  pid.pop_back();
  // Waits up to 5 seconds (500 times 10 ms), as a killed process may take a moment to disappear.
  for (int i = 0; i < 500 && !Gone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Gone(pid)) << "the check's background process " << pid << " outlived it";
  EXPECT_EQ(board.Read("UP/GAME.ZIP"), "game bytes");
  EXPECT_EQ(board.Read("UP/FILES.LST"), kGame);
}

TEST_F(UploadCheckE2eTest, CheckThatCannotStartRefusesTheRunBeforeAnythingIsTouched) {
  tools.Write("plain", "#!/bin/sh\nexit 0\n");
  chmod((tools.path() + "/plain").c_str(), 0644);
  // Three ways to fail at the start: a path that does not exist, a bare name not found in PATH,
  // and a file without execute permission.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/clamdscan --no-summary",
       "'/nonexistent/clamdscan --no-summary' names /nonexistent/clamdscan: No such file or "
       "directory"},
      {"kovra-no-such-scanner",
       "'kovra-no-such-scanner' names kovra-no-such-scanner: it is not found in PATH"},
      {tools.path() + "/plain",
       "'" + tools.path() + "/plain' names " + tools.path() + "/plain: Permission denied"},
  };
  const auto before = Tree(board.path());
  for (const auto& [check, why] : cases) {
    // /PLAN has to refuse as well, although it would not run the check.
    for (const char* mode : {"/BATCH", "/PLAN"}) {
      Outcome run = Sort(check, {mode});
      EXPECT_EQ(run.status, 2) << check << " " << mode;
      EXPECT_EQ(run.err, "kovra: the upload check cannot be started: the KOVRA_CHECK command " +
                             why + ". Nothing was touched.\n")
          << mode;
      EXPECT_EQ(Tree(board.path()), before) << check << " " << mode;
    }
  }
}

// The check runs before anything of the move is recorded: a run killed during it leaves
// nothing that a later run could finish for an upload that never passed.
TEST_F(UploadCheckE2eTest, KillDuringTheCheckChangesNothing) {
  board.Write("UP/FILES.LST", kGame);
  // The script kills its parent, the run itself. SIGKILL cannot be caught, so the run gets no
  // chance to clean up.
  Outcome killed = Sort(Script("killer", "kill -9 $PPID\nsleep 5\n"));
  EXPECT_EQ(killed.status, 128 + 9);
  EXPECT_FALSE(board.Exists("GAMES/GAME.ZIP"));
  // The list may be missing or empty; only a record in it would mean that the move had begun.
  EXPECT_FALSE(board.Exists("GAMES/FILES.LST") && !board.Read("GAMES/FILES.LST").empty());

  // The same board goes through a second run, where anything the killed one left to be finished
  // would show as a moved GAME.ZIP.
  Outcome refused = Sort(Script("refuse", "echo \"$1: FOUND\"\nexit 1\n"));
  EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
  EXPECT_NE(refused.out.find(Failed("GAME.ZIP", where + "/UP/GAME.ZIP: FOUND")), std::string::npos)
      << refused.out;
  EXPECT_EQ(board.Read("UP/GAME.ZIP"), "game bytes");
  EXPECT_FALSE(board.Exists("GAMES/GAME.ZIP"));
  EXPECT_EQ(board.Read("UP/FILES.LST"), kGame);
  EXPECT_FALSE(board.Exists("GAMES/FILES.LST") && !board.Read("GAMES/FILES.LST").empty());

  // With a passing check the upload moves as usual, so neither earlier run has blocked it.
  Outcome passed = Sort(Script("pass", "exit 0\n"));
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(board.Read("GAMES/GAME.ZIP"), "game bytes");
  EXPECT_FALSE(board.Exists("UP/GAME.ZIP"));
  EXPECT_EQ(board.Read("GAMES/FILES.LST"), kGame);
  EXPECT_EQ(board.Read("UP/FILES.LST"), "");
}

// Where the check script says it has started; read by StopOnceChecking, which gets no closure.
std::string checkStarted;

void StopOnceChecking(int pid) {
  // Waits at most 10 seconds for the file; after that the signal is sent even if the check never
  // started.
  for (int i = 0; i < 1000 && !std::filesystem::exists(checkStarted); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGTERM);
}

// The operator's stop does not wait for a check that would take its whole time limit.
TEST_F(UploadCheckE2eTest, StopEndsTheCheckInHand) {
  // Must be set before the launch, because the callback reads it while the run is going.
  checkStarted = tools.path() + "/started";
  Launch launch(board.path(), {"/BATCH", "/R-", "/Z-"});
  launch.env["KOVRA_CHECK"] = Script("slow", "touch " + checkStarted + "\nsleep 300\n");
  // The script sleeps longer than this limit, so a stop that waited for the check would take two
  // minutes.
  launch.env["KOVRA_CHECK_TIMEOUT"] = "120";
  launch.whileRunning = StopOnceChecking;
  Outcome run = RunKovraBinary(launch);
  // A SIGTERM left unhandled would count as 128 + 15 = 143, so 130 shows that the run ended by its
  // own stop handling.
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_NE(run.out.find("GAME.ZIP        was not checked, left in UP\\: the run was stopped\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("You stopped the routine while working in UP\\"), std::string::npos)
      << run.out;
  EXPECT_EQ(board.Read("UP/GAME.ZIP"), "game bytes");
  EXPECT_FALSE(board.Exists("GAMES/GAME.ZIP"));
  EXPECT_EQ(board.Read("UP/TOOL.ZIP"), "tool bytes");

  // The next run takes the stopped area up again, and each upload is placed once.
  Outcome next = Sort(Script("pass", "exit 0\n"));
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  // Equality with a single record also rules out a second copy written by the resumed run.
  EXPECT_EQ(board.Read("GAMES/FILES.LST"), kGame);
  EXPECT_EQ(board.Read("UTILS/FILES.LST"), kTool);
  EXPECT_TRUE(board.Exists("GAMES/GAME.ZIP"));
  EXPECT_TRUE(board.Exists("UTILS/TOOL.ZIP"));
}

TEST_F(UploadCheckE2eTest, PlanNamesTheCheckAndDoesNotRunIt) {
  // The script would leave a file named "ran", the trace whose absence is tested below.
  std::string scan = Script("scan", "touch " + tools.path() + "/ran\n");
  const auto before = Tree(board.path());
  Outcome run = Sort(scan + " --no-summary", {"/PLAN"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("GAME.ZIP        moved to GAMES\\ with 2 matches!"), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("kovra: /PLAN does not run the upload check: every upload to be placed "
                         "would pass the KOVRA_CHECK command '" +
                         scan + " --no-summary' first\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(tools.Exists("ran"));
  EXPECT_EQ(Tree(board.path()), before);
}

}  // namespace
}  // namespace kovra
