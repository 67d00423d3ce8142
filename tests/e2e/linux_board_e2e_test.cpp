// A board whose files were written on Linux: LF line ends, lower-case extensions, long names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/e2e.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunKovraBinary;
using testing::Shell;
using testing::TempDir;

// Ends each line, the last one included, with a line feed alone, as a Linux editor saves it. That
// missing carriage return is what kWarnings expects to be told.
std::string LfLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A list line as the sort writes it: padded to 76 columns, then CR LF. The size check keeps resize
// from cutting a longer line.
std::string Record(std::string line) {
  if (line.size() < 76) line.resize(76, ' ');
  return line + "\r\n";
}

// Pads to column 34, where descriptions start. Longer text would be cut there, so the long name's
// lines do without it.
std::string Head(std::string text) {
  text.resize(34, ' ');
  return text;
}

// 26 characters, so the console, which shows 15, tells it as "quake-arena-dem".
const std::string kLongName = "quake-arena-demo-v1.32.zip";

class LinuxBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.Write("KOVRA.CFG", LfLines({"#UP", "#UP\\FILES.LST", "GAMES", "GAMES\\FILES.LST",
                                      "GAMES.KEY", "UTILS", "UTILS\\FILES.LST", "UTILS.KEY"}));
    // "A shooter game" hits GAME and SHOOTER, 2 matches. The long name's entry hits only the
    // quoted phrase, as the comma right after "shooter" keeps SHOOTER from counting.
    board.Write("GAMES.KEY", LfLines({"GAME", "SHOOTER", "\"FIRST PERSON\""}));
    board.Write("UTILS.KEY", LfLines({"disk"}));
    board.Write("UP/FILES.LST",
                LfLines({Head("Game.Zip") + "A shooter game",
                         kLongName + " 1 12-21-26 A first person shooter, with ten levels"}));
    std::filesystem::create_directories(board.path() + "/GAMES");
    std::filesystem::create_directories(board.path() + "/UTILS");
    board.Write("work/GAME.EXE", "MZ game");
    // Zipping from inside work stores GAME.EXE without a directory. Without zip no upload is made,
    // hence the skip in the sorting test.
    for (const std::string& name : {std::string("Game.Zip"), kLongName})
      Shell("cd " + board.path() + "/work && zip -q -X '../UP/" + name + "' GAME.EXE");
  }
  Outcome Sort(std::vector<std::string> args) {
    return RunKovraBinary(Launch{board.path(), std::move(args)});
  }
  std::string Diz(const std::string& name) {
    return Shell("unzip -p '" + board.path() + "/GAMES/" + name + "' FILE_ID.DIZ");
  }
  TempDir board;
};

// In the order they are told: the configuration, the key files, then the dead keyword. A plan's
// whole stderr, and the start of a batch run's. The upload list ends its lines the same way but
// draws no warning.
const std::string kWarnings =
    "kovra: KOVRA.CFG has lines that end in a line feed alone (a Linux text file); Kovra reads "
    "them as lines, but the board's DOS programs may not\n"
    "kovra: GAMES.KEY has lines that end in a line feed alone (a Linux text file); Kovra reads "
    "them as lines, but the board's DOS programs may not\n"
    "kovra: UTILS.KEY has lines that end in a line feed alone (a Linux text file); Kovra reads "
    "them as lines, but the board's DOS programs may not\n"
    "kovra: UTILS.KEY line 1: the keyword \"disk\" has a lower-case letter and never matches\n";

TEST_F(LinuxBoardTest, SortedListedAndDescribedAsOnDos) {
  if (::access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip is not installed";
  Outcome run = Sort({"/BATCH"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\nKovra, V1.0 - sorts uploads into the board's file areas\n"
            "Game.Zip        moved to GAMES\\ with 2 matches!\n"
            "quake-arena-dem moved to GAMES\\ with 1 matches!\n");
  EXPECT_EQ(run.err, kWarnings +
                         "kovra: 2 entries: 2 moved, 0 retained, 0 left in the upload areas, 0 not "
                         "found, 0 failed\n");
  // Name, size and date take 37 columns, past column 34, so the description moves to a line of its
  // own. Its 39 characters are spread to 41 with two extra blanks, and FILE_ID.DIZ gets the same
  // text.
  EXPECT_EQ(board.Read("GAMES/FILES.LST"),
            Record(Head("Game.Zip") + "A shooter game") + Record(kLongName + " 1 12-21-26") +
                Record(Head("") + "A  first  person shooter, with ten levels"));
  EXPECT_EQ(Diz("Game.Zip"), "A shooter game\r\n");
  EXPECT_EQ(Diz(kLongName), "A  first  person shooter, with ten levels\r\n");
}

TEST_F(LinuxBoardTest, PlanNamesTheDeadKeywordsAndThePunctuation) {
  Outcome plan = Sort({"/PLAN"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, kWarnings);
  EXPECT_NE(plan.out.find("Keywords that would hit if punctuation next to a word counted:\n"
                          "  01 GAMES\\: SHOOTER next to a comma in 1 entry\n"),
            std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("Mistakes that leave keywords dead:\n  UTILS.KEY line 1: the keyword "
                          "\"disk\" has a lower-case letter and never matches\n"),
            std::string::npos)
      << plan.out;
}

}  // namespace
}  // namespace kovra
