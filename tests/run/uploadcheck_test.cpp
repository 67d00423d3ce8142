// The upload check over the in-memory platform: which uploads it is run for and how, what a
// failure leaves and says, and the run refused when the check cannot be started.
#include "run/uploadcheck.h"

#include <gtest/gtest.h>

#include "support/sortboard.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleLine;
using testing::First;
using testing::Lines;
using testing::Records;
using testing::SortBoard;
using End = CommandOutcome::End;

// The entries CheckedBoard starts with. The same lines feed the list and, through Records, tell
// what it must hold afterwards. Their descriptions decide the area: GAME.ZIP goes to GAMES,
// TOOL.ZIP to UTILS.
const std::vector<std::string> kGame = {First("GAME.ZIP", "An arcade game")};
const std::vector<std::string> kTool = {First("TOOL.ZIP", "Disk backup")};

// A board whose upload check is switched on. The fake runner passes an upload unless a test sets
// commands.answer, so by default both uploads are placed.
struct CheckedBoard : SortBoard {
  CheckedBoard() {
    // The two blanks matter: the command is split into words, so the tests expect the arguments
    // scan and --no-summary, and messages that quote it with a single blank.
    env["KOVRA_CHECK"] = "scan  --no-summary";
    host.AddFile("UP/FILES.LST", Lines({kGame[0], kTool[0]}));
    Upload("GAME.ZIP", "game");
    Upload("TOOL.ZIP", "tool");
  }
  // The check fails on GAME.ZIP with `outcome` and passes everything else.
  void FailGame(CommandOutcome outcome) {
    // The answer is called later, during Sort, when the parameter is gone, so the outcome is
    // captured by value. The upload's path is the last argument, behind the command's own words.
    commands.answer = [outcome](const std::vector<std::string>& argv) {
      return argv.back() == "/board/UP/GAME.ZIP" ? outcome : CommandOutcome{};
    };
  }
};

TEST(UploadCheckTest, EveryUploadToBePlacedIsCheckedFirstWithItsAbsolutePath) {
  CheckedBoard b;
  // This replaces the fixture's list, so TOOL.ZIP still lies in UP but has no entry, and no check
  // is expected for it. GAME.ZIP is moved, NOTES.TXT retained, and ODD.ZIP matches no area.
  b.host.AddFile("UP/FILES.LST", Lines({kGame[0], First("NOTES.TXT", "For the sysop"),
                                        First("ODD.ZIP", "nothing")}));
  b.Upload("NOTES.TXT");
  b.Upload("ODD.ZIP");
  EXPECT_EQ(b.Sort(), kExitNormal);
  // ODD.ZIP is placed nowhere, so nothing checks it.
  ASSERT_EQ(b.commands.calls.size(), 2u);
  EXPECT_EQ(b.commands.calls[0].argv,
            (std::vector<std::string>{"scan", "--no-summary", "/board/UP/GAME.ZIP"}));
  EXPECT_EQ(b.commands.calls[1].argv,
            (std::vector<std::string>{"scan", "--no-summary", "/board/UP/NOTES.TXT"}));
  EXPECT_EQ(b.commands.calls[0].limit, 120s);
  EXPECT_EQ(b.host.Bytes("GAMES/GAME.ZIP"), "game");
  EXPECT_EQ(b.host.Bytes("UP/LOCAL.LST"), Records({First("NOTES.TXT", "For the sysop")}));
}

TEST(UploadCheckTest, UploadsChosenByDefaultAreCheckedToo) {
  CheckedBoard b;
  b.host.AddFile("UP/FILES.LST", Lines({First("ODD.ZIP", "nothing")}));
  b.Upload("ODD.ZIP");
  b.commands.answer = [](const std::vector<std::string>&) {
    return CommandOutcome{End::Exited, 1, "ODD.ZIP: FOUND\n"};
  };
  // With /F2 an upload that no area wins goes to the second area instead of being left, so ODD.ZIP
  // is now to be placed and has to pass the check.
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/Z-", "/F2"}), kExitFailures);
  EXPECT_EQ(b.Messages(),
            (std::vector<ConsoleLine>{
                {"ODD.ZIP         failed the upload check, left in UP\\: ODD.ZIP: FOUND", kRed,
                 kBlack}}));
  EXPECT_TRUE(b.host.Has("UP/ODD.ZIP"));
  EXPECT_FALSE(b.host.Has("UTILS/ODD.ZIP"));
}

// One way a check can end, and the two texts it must give. The short one is all that the message
// line shows; the long one, which names how the command ended and quotes more of its output, goes
// to the warning and the log.
struct FailureCase {
  const char* name;
  CommandOutcome outcome;
  std::string shown;  // after "left in UP\: "
  std::string cause;  // after "... failed on /board/UP/GAME.ZIP: "
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class UploadCheckFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UploadCheckFailureTest, KeepsBackExactlyThatUpload) {
  const FailureCase& c = GetParam();
  CheckedBoard b;
  b.FailGame(c.outcome);
  EXPECT_EQ(b.Sort(), kExitFailures);
  const std::string line = "GAME.ZIP        failed the upload check, left in UP\\: " + c.shown;
  const std::string moved = "TOOL.ZIP        moved to UTILS\\ with 2 matches!";
  EXPECT_EQ(b.Messages(),
            (std::vector<ConsoleLine>{{line, kRed, kBlack}, {moved, kGreen, kBlack}}));
  const std::string cause =
      "the KOVRA_CHECK command 'scan --no-summary' failed on /board/UP/GAME.ZIP: " + c.cause;
  EXPECT_EQ(b.console.Warnings(),
            std::vector<std::string>{"kovra: GAME.ZIP failed the upload check, left in UP\\: " +
                                     c.shown + ": " + cause});
  EXPECT_EQ(
      b.console.Summary(),
      "kovra: 2 entries: 1 moved, 0 retained, 0 left in the upload areas, 0 not found, 1 failed");
  EXPECT_EQ(b.LogAfterHeader(), line + "\r\n  " + cause + "\r\n" + moved + "\r\n");
  EXPECT_EQ(b.host.Bytes("UP/GAME.ZIP"), "game");
  EXPECT_FALSE(b.host.Has("GAMES/GAME.ZIP"));
  // Only TOOL.ZIP's entry has left the upload list. In GAMES there must be no list at all, since
  // nothing was placed there.
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(kGame));
  EXPECT_EQ(b.ListOr("GAMES/FILES.LST"), "(none)");
  EXPECT_EQ(b.host.Bytes("UTILS/TOOL.ZIP"), "tool");
}

// Each outcome holds the end, its number and the output. The number is the exit status or the
// signal; the 9 of the time limit is not shown. Blank lines are skipped, and output with nothing
// else counts as none, so the short text falls back to status or signal. Further lines are joined
// with a bar. In the last case each two-byte letter and the escape byte become one question mark,
// the tab a blank.
INSTANTIATE_TEST_SUITE_P(
    Ends, UploadCheckFailureTest,
    ::testing::Values(
        FailureCase{"ExitStatusWithOutput",
                    {End::Exited, 1, "\n/board/UP/GAME.ZIP: Eicar-Signature FOUND\nmore\n"},
                    "/board/UP/GAME.ZIP: Eicar-Signature FOUND",
                    "it ended with exit status 1; it said: /board/UP/GAME.ZIP: "
                    "Eicar-Signature FOUND | more"},
        FailureCase{"ExitStatusWithoutOutput",
                    {End::Exited, 2, ""},
                    "exit status 2",
                    "it ended with exit status 2"},
        FailureCase{"Signal",
                    {End::Signalled, 9, " \n"},
                    "killed by signal 9",
                    "it was killed by signal 9"},
        FailureCase{"TimeLimit",
                    {End::TimedOut, 9, "scanning\n"},
                    "scanning",
                    "it did not finish within the time limit of 120 s and was killed; it said: "
                    "scanning"},
        FailureCase{"OutputThatIsNoPlainText",
                    {End::Exited, 1, "virus \xc3\xa9t\xc3\xa9\t\x1b[31mred\r\n"},
                    "virus ?t? ?[31mred",
                    "it ended with exit status 1; it said: virus ?t? ?[31mred"}),
    [](const auto& test) { return std::string(test.param.name); });

// Failed checks are answers about uploads, not failures of the run: however many come at once,
// they never add up to "Excessive errors! Aborting!".
TEST(UploadCheckTest, ManyFailedChecksDoNotAbortTheRun) {
  CheckedBoard b;
  std::vector<std::string> entries;
  for (int n = 1; n <= 8; ++n) {
    const std::string name = "GAME" + std::to_string(n) + ".ZIP";
    entries.push_back(First(name, "An arcade game"));
    b.Upload(name);
  }
  b.host.AddFile("UP/FILES.LST", Lines(entries));
  b.commands.answer = [](const std::vector<std::string>&) {
    return CommandOutcome{End::Exited, 1, "FOUND\n"};
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_EQ(b.commands.calls.size(), 8u);
  EXPECT_EQ(b.console.Summary(),
            "kovra: 8 entries: 0 moved, 0 retained, 0 left in the upload areas, 0 not found, 8 "
            "failed");
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entries));
}

TEST(UploadCheckTest, CheckThatCannotStartAnyMoreFailsThatUploadOnly) {
  CheckedBoard b;
  // Gone after it checked the first upload.
  b.commands.whileRunning = [&] { b.commands.unstartable["scan"] = "No such file or directory"; };
  EXPECT_EQ(b.Sort(), kExitFailures);
  // The command could be started when the run began and for GAME.ZIP, so only TOOL.ZIP meets the
  // error. With no outcome to describe, the start error is the short text and also ends the cause,
  // so the warning holds it twice.
  const std::string why = "cannot run scan: No such file or directory";
  EXPECT_EQ(b.Messages(),
            (std::vector<ConsoleLine>{
                {"GAME.ZIP        moved to GAMES\\ with 2 matches!", kGreen, kBlack},
                {"TOOL.ZIP        failed the upload check, left in UP\\: " + why, kRed, kBlack}}));
  EXPECT_EQ(
      b.console.Warnings(),
      std::vector<std::string>{"kovra: TOOL.ZIP failed the upload check, left in UP\\: " + why +
                               ": the KOVRA_CHECK command 'scan --no-summary' could not be "
                               "started for /board/UP/TOOL.ZIP: " +
                               why});
  EXPECT_TRUE(b.host.Has("UP/TOOL.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(kTool));
}

// The operator's stop ends a check at once; the upload waits for the next run, no failure of its.
TEST(UploadCheckTest, CheckEndedByTheStopLeavesTheUpload) {
  CheckedBoard b;
  // The stop exists only in this outcome, not in the run, so TOOL.ZIP is still moved. The signal
  // number and the partial output are dropped, GAME.ZIP counts as left and not as failed, and the
  // exit code stays normal.
  b.FailGame({End::Abandoned, 9, "scanning\n"});
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.Messages()[0],
            (ConsoleLine{"GAME.ZIP        was not checked, left in UP\\: the run was stopped", kRed,
                         kBlack}));
  EXPECT_EQ(b.console.Summary(),
            "kovra: 2 entries: 1 moved, 0 retained, 1 left in the upload areas, 0 not found, 0 "
            "failed");
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(kGame));
}

TEST(UploadCheckTest, RetainedUploadThatFailsIsNotListedInItsArea) {
  CheckedBoard b;
  const std::vector<std::string> notes = {First("NOTES.TXT", "For the sysop")};
  b.host.AddFile("UP/FILES.LST", Lines(notes));
  b.Upload("NOTES.TXT");
  b.commands.answer = [](const std::vector<std::string>&) {
    return CommandOutcome{End::Exited, 1, "bad\n"};
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_EQ(b.Messages()[0].text, "NOTES.TXT       failed the upload check, left in UP\\: bad");
  // The file stays in UP whether it is retained or fails, so only the lists tell the two apart:
  // the entry must still be in FILES.LST, and LOCAL.LST must not have been made.
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(notes));
  EXPECT_EQ(b.ListOr("UP/LOCAL.LST"), "(none)");
}

// What passed the check must be what is placed.
TEST(UploadCheckTest, UploadChangedDuringItsCheckStaysForTheNextRun) {
  CheckedBoard b;
  b.host.AddFile("UP/FILES.LST", Lines(kGame));
  // The check itself passes, but the file grows while it runs, so its bytes are no longer those
  // the check was started on. It is treated as an upload still arriving, which is no failure.
  b.commands.whileRunning = [&] { b.host.AppendAsAnother("UP/GAME.ZIP", " and more"); };
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.Messages(),
            (std::vector<ConsoleLine>{
                {"GAME.ZIP       is still being uploaded, left in UP\\", kRed, kBlack}}));
  EXPECT_FALSE(b.host.Has("GAMES/GAME.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(kGame));
}

TEST(UploadCheckTest, CheckThatCannotStartRefusesTheRunBeforeAnythingIsTouched) {
  // The plan runs no check, yet it is refused as well when the command cannot be started.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/BATCH", "/R-", "/Z-"}, std::vector<std::string>{"/PLAN"}}) {
    CheckedBoard b;
    b.commands.unstartable["scan"] = "it is not found in PATH";
    const auto before = b.host.Snapshot();
    EXPECT_EQ(b.Sort(args), kExitUsage);
    EXPECT_EQ(b.console.errors,
              std::vector<std::string>{
                  "kovra: the upload check cannot be started: the KOVRA_CHECK command 'scan "
                  "--no-summary' names scan: it is not found in PATH. Nothing was touched."})
        << args[0];
    EXPECT_EQ(b.host.Snapshot(), before);
    EXPECT_TRUE(b.commands.calls.empty());
  }
}

TEST(UploadCheckTest, PlanNamesTheCheckAndDoesNotRunIt) {
  CheckedBoard b;
  EXPECT_EQ(b.Sort({"/PLAN"}), kExitNormal);
  EXPECT_TRUE(b.commands.calls.empty());
  EXPECT_EQ(b.console.Warnings(),
            std::vector<std::string>{"kovra: /PLAN does not run the upload check: every upload "
                                     "to be placed would pass the KOVRA_CHECK command 'scan "
                                     "--no-summary' first"});
  EXPECT_TRUE(b.host.Has("UP/GAME.ZIP"));
}

TEST(UploadCheckTest, NoCommandNoCheck) {
  for (const char* command : {"", "  \t "}) {
    // Each value needs its own board, since a run moves GAME.ZIP out of UP.
    CheckedBoard b;
    b.env["KOVRA_CHECK"] = command;
    EXPECT_EQ(b.Sort(), kExitNormal);
    EXPECT_TRUE(b.commands.calls.empty());
    EXPECT_TRUE(b.host.Has("GAMES/GAME.ZIP"));
  }
}

TEST(UploadCheckTest, TimeLimitFromTheEnvironment) {
  CheckedBoard b;
  b.env["KOVRA_CHECK_TIMEOUT"] = "7";
  EXPECT_EQ(b.Sort(), kExitNormal);
  ASSERT_FALSE(b.commands.calls.empty());
  EXPECT_EQ(b.commands.calls[0].limit, 7s);

  CheckedBoard bad;
  bad.env["KOVRA_CHECK_TIMEOUT"] = "soon";
  EXPECT_EQ(bad.Sort(), kExitNormal);
  ASSERT_FALSE(bad.commands.calls.empty());
  EXPECT_EQ(bad.commands.calls[0].limit, 120s);
  EXPECT_EQ(bad.console.Warnings(),
            std::vector<std::string>{"kovra: KOVRA_CHECK_TIMEOUT is not a number of seconds from "
                                     "1 to 604800: 'soon'; the upload check keeps its 120 s"});
}

TEST(UploadCheckTimeLimitTest, Values) {
  // A second number of -1 marks a value that is refused: the limit stays 120 and a warning is
  // given. Unset and empty mean the default, without a warning. The range is 1 to 604800, both
  // ends included, so 604801 fails by one; a minus sign, a fraction, a leading blank and a number
  // too long for 64 bits are refused too.
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 120}, {"1", 1},
      {"604800", 604800},  {"0", -1},
      {"", 120},           {"-5", -1},
      {"2.5", -1},         {"604801", -1},
      {" 30", -1},         {"99999999999999999999", -1},
  };
  for (const auto& [value, seconds] : cases) {
    std::string warning;
    std::chrono::seconds limit = CheckTimeLimit(value, warning);
    EXPECT_EQ(limit.count(), seconds < 0 ? 120 : seconds) << value.value_or("(unset)");
    EXPECT_EQ(warning.empty(), seconds >= 0) << value.value_or("(unset)");
  }
}

// Blank lines are dropped, the others trimmed, and at most three are kept, each cut to 160
// characters. The three bytes of one UTF-8 character give a single question mark, so the six odd
// bytes before the exclamation mark give four. The backslash in that expected text keeps the
// characters from being read as a trigraph by compilers that still know them.
TEST(UploadCheckOutputTest, FirstFewLinesAsPlainText) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n \n\r\n", {}},
      {"one\r\ntwo\n", {"one", "two"}},
      {"  padded  \n", {"padded"}},
      {"a\nb\nc\nd\ne\n", {"a", "b", "c"}},
      {"no newline at the end", {"no newline at the end"}},
      {"\x01\x7f\xe2\x94\x80\xff!", {"???\?!"}},
      {std::string(500, 'x'), {std::string(160, 'x')}},
  };
  for (const auto& [output, lines] : cases) EXPECT_EQ(CheckOutputLines(output), lines) << output;
}

}  // namespace
}  // namespace kovra
