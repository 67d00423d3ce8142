// The dry run: the same decisions as the real run that follows it, their reasons, and nothing of
// the board touched.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::First;
using testing::kHeader;
using testing::Lines;
using testing::More;
using testing::Records;
using testing::SortBoard;

// Every road of an entry on one board: moved, retained, already there, insufficient (a tie and
// no hit), not found, an unsafe name, and a name listed twice.
struct PlanBoard : SortBoard {
  PlanBoard() {
    // TIE.ZIP hits GAME and DISK once each, for two areas. GONE.ZIP is listed but not uploaded
    // below, and the second GAME.ZIP comes after the first has taken the file away.
    host.AddFile("UP/FILES.LST",
                 Records({First("GAME.ZIP", "An arcade shooter game"), More("with levels"),
                          First("TOOL.ZIP", "Disk backup"), First("SYSOP.ZIP", "For the sysop"),
                          First("TIE.ZIP", "A disk game"), First("NONE.ZIP", "Nothing at all"),
                          First("GONE.ZIP", "Disk backup"), First("..\\X.ZIP", "Disk"),
                          First("DUP.ZIP", "Disk backup"), First("GAME.ZIP", "The game again"),
                          First("USED.ZIP", "Disk backup")}));
    for (const char* name :
         {"GAME.ZIP", "TOOL.ZIP", "SYSOP.ZIP", "TIE.ZIP", "NONE.ZIP", "DUP.ZIP", "USED.ZIP"})
      Upload(name);
    // A file of the same name in the area that USED.ZIP's description leads to.
    host.AddFile("UTILS/USED.ZIP", "another one");
  }
};

// The decision lines of a plan: its console lines in the colours of decisions.
std::vector<std::string> Decisions(const testing::RecordingConsole& console) {
  std::vector<std::string> lines;
  // The first two console lines are skipped whatever their colour. After them a foreground of 0 or
  // more marks a decision; reasons and summary lines have a negative one.
  for (size_t i = 2; i < console.lines.size(); ++i)
    if (console.lines[i].foreground >= 0) lines.push_back(console.lines[i].text);
  return lines;
}

// Takes the header off by its length and cuts the rest at each CR LF. The log must begin with the
// header, and its last line must be terminated too, as the loop steps two bytes past each line:
// "A\r\nBC\r\n" is cut at 1 and 5 and ends at 7.
std::vector<std::string> LogLines(const std::string& log) {
  std::vector<std::string> lines;
  std::string rest = log.substr(kHeader.size());
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find("\r\n", at);
    lines.push_back(rest.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

class PlanMatchesTheRunTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PlanMatchesTheRunTest, DecisionLinesAreTheRunsLogLines) {
  // Both runs use one board, the plan first: the real run moves the files, so a plan after it
  // would find another board.
  PlanBoard b;
  std::vector<std::string> plan = GetParam();
  plan.push_back("/PLAN");
  ASSERT_EQ(b.Sort(plan), kExitNormal);
  // Taken before the second Sort, which works with the same console.
  std::vector<std::string> planned = Decisions(b.console);
  ASSERT_EQ(b.Sort(GetParam()), kExitNormal);
  EXPECT_EQ(planned, LogLines(b.host.Bytes("kovra.log")));
}

INSTANTIATE_TEST_SUITE_P(Options, PlanMatchesTheRunTest,
                         ::testing::Values(std::vector<std::string>{"/BATCH"},
                                           std::vector<std::string>{"/BATCH", "/E-"},
                                           std::vector<std::string>{"/BATCH", "/F1"},
                                           std::vector<std::string>{"/BATCH", "/L2", "/F2"},
                                           std::vector<std::string>{"/BATCH", "/R-", "/Z-"},
                                           std::vector<std::string>{"/BATCH", "/DUP"},
                                           std::vector<std::string>{"/BATCH", "/Z-", "/DUP"}));

// Uploads nobody listed: the plan names what the run would add, and plans them as entries.
TEST(PlanTest, AddedUploadsArePlannedAsTheRunAddsThem) {
  // With /R- the descriptions stay as read; the added entries must agree in that mode too.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"/BATCH", "/ADD"},
        std::vector<std::string>{"/BATCH", "/ADD", "/R-"}}) {
    PlanBoard b;
    // Three uploads without an entry in the list: one with a keyword in its name, one in lower
    // case and one with a blank in its name.
    b.Upload("ARCADE.ZIP");
    b.Upload("notes.txt");
    b.Upload("bad name.zip");
    std::vector<std::string> plan = options;
    plan.push_back("/PLAN");
    ASSERT_EQ(b.Sort(plan), kExitNormal);
    std::vector<std::string> planned = Decisions(b.console);
    ASSERT_EQ(b.Sort(options), kExitNormal);
    const std::vector<std::string> logged = LogLines(b.host.Bytes("kovra.log"));
    EXPECT_EQ(planned, logged);
    // The comparison above would also hold if plan and run both left these lines out, so they are
    // looked for by their text. The name is logged in upper case.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "ARCADE.ZIP      added to UP\\FILES.LST"),
              1);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "NOTES.TXT       added to UP\\FILES.LST"),
              1);
  }
}

// Thrown from the host's hook to break off a run at a chosen file operation. It derives from
// nothing, so a handler for std::exception lets it through.
struct Killed {};

TEST(PlanTest, TouchesNothing) {
  PlanBoard b;
  // AddFile gets the old bytes and one more record, which puts LOST.ZIP at the end of the same
  // list.
  b.host.AddFile("UP/FILES.LST",
                 b.host.Bytes("UP/FILES.LST") + Records({First("LOST.ZIP", "Disk backup")}));
  b.Upload("LOST.ZIP");
  // A run killed as it began to read the renamed list leaves temp.kvr and its journal.
  b.host.hook = [](const std::string& op, const std::string& path) {
    if (op == "open" && path == "UP/temp.kvr") throw Killed{};
  };
  EXPECT_THROW(b.Sort({"/BATCH"}), Killed);
  // The hook must go before the plan, which may open the same file. Journal and console are
  // emptied so that what they hold afterwards comes from the plan.
  b.host.hook = nullptr;
  b.host.journal.clear();
  b.console.lines.clear();
  // Taken after the killed run, whose own changes are part of the board that the plan must leave
  // as it is.
  const auto before = b.host.Snapshot();
  ASSERT_EQ(b.Sort({"/PLAN"}), kExitNormal);
  EXPECT_EQ(b.host.Snapshot(), before);
  // `front()` is evaluated only when the check fails, and then the journal has an entry.
  EXPECT_TRUE(b.host.journal.empty()) << b.host.journal.front();
  // The left-over list is recovered as the run would recover it, and named as the run names it.
  std::vector<std::string> decisions = Decisions(b.console);
  // "Disk backup" hits two keywords of UTILS, so the entry can be planned only if the left-over
  // list was read.
  EXPECT_NE(std::find(decisions.begin(), decisions.end(),
                      "LOST.ZIP        moved to UTILS\\ with 2 matches!"),
            decisions.end());
  bool named = false;
  for (const auto& line : b.console.lines)
    named = named || line.text == "Recovered UP\\temp.kvr as UP\\FILES.LST";
  EXPECT_TRUE(named);
}

// The two options exclude each other: a usage error with one warning, and the board as it was.
TEST(PlanTest, RefusesTest) {
  PlanBoard b;
  const auto before = b.host.Snapshot();
  EXPECT_EQ(b.Sort({"/PLAN", "/TEST"}), kExitUsage);
  EXPECT_EQ(b.host.Snapshot(), before);
  ASSERT_EQ(b.console.Warnings().size(), 1u);
}

TEST(PlanTest, AConfigurationThatCannotBeReadEndsWithStatusOne) {
  testing::FakeBoard b;
  EXPECT_EQ(RunKovra(b.platform, {"/PLAN"}), kExitAborted);
  // Even a plan that fails on its configuration writes no log.
  EXPECT_FALSE(b.host.Has("kovra.log"));
  ASSERT_EQ(b.console.Warnings().size(), 1u);
}

// The lines under a decision, as the operator reads them.
std::vector<std::string> ReasonsOf(const testing::RecordingConsole& console,
                                   const std::string& decision) {
  std::vector<std::string> reasons;
  // Finds the first line equal to the decision and collects the lines under it up to the next one
  // with a colour. A decision that was not printed gives an empty list, which fails a comparison
  // with the expected reasons.
  for (size_t i = 0; i < console.lines.size(); ++i) {
    if (console.lines[i].text != decision) continue;
    for (size_t j = i + 1; j < console.lines.size() && console.lines[j].foreground < 0; ++j)
      reasons.push_back(console.lines[j].text);
    break;
  }
  return reasons;
}

// Area 3 is UP itself, the directory the files are in, so the default area shows as "retained".
// The keywords of a reason follow the order of the keyword file, not of the description: "arcade
// shooter game" is given as GAME, ARCADE, SHOOTER.
TEST(PlanTest, ReasonsOfATieAndOfTheDefaultArea) {
  PlanBoard b;
  ASSERT_EQ(b.Sort({"/PLAN", "/F3"}), kExitNormal);
  EXPECT_EQ(ReasonsOf(b.console, "TIE.ZIP         retained in UP\\ by default!"),
            (std::vector<std::string>{
                "    decided by the default area 3, as a tie: no single area has the most hits (1)",
                "      01 GAMES\\: 1 hit: GAME", "      02 UTILS\\: 1 hit: DISK"}));
  EXPECT_EQ(ReasonsOf(b.console, "NONE.ZIP        retained in UP\\ by default!"),
            (std::vector<std::string>{"    decided by the default area 3, as no keyword hit"}));
  EXPECT_EQ(ReasonsOf(b.console, "GAME.ZIP        moved to GAMES\\ with 3 matches!"),
            (std::vector<std::string>{"    decided by one area has the most hits (3)",
                                      "      01 GAMES\\: 3 hits: GAME, ARCADE, SHOOTER"}));
}

TEST(PlanTest, SummaryCountsAndUnusedKeywords) {
  PlanBoard b;
  // GAME, ARCADE and SHOOTER stay, so GAME.ZIP is planned as before. The others hit nothing; of
  // these, the ones with a blank or a comma are shown in quotes.
  b.host.AddFile("KEYS/GAMES.KEY",
                 Lines({"GAME", "PINBALL", "ARCADE", "ROLE PLAYING", "SHOOTER", "\"TWO,PLAYER\""}));
  ASSERT_EQ(b.Sort({"/PLAN"}), kExitNormal);
  std::vector<std::string> tail;
  for (const auto& line : b.console.lines) tail.push_back(line.text);
  // The summary is the last 8 lines. GONE.ZIP and the second GAME.ZIP are the 2 missing; the
  // unsafe name is in neither number. TOOL.ZIP and DUP.ZIP make the 2 for UTILS.
  tail.erase(tail.begin(), tail.end() - 8);
  // The second GAME.ZIP finds its file moved by the first; USED.ZIP is in UTILS already.
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "",
                "Plan: 7 entries with their files, 2 missing; ties 1, under the lowest "
                "limit 0, no keyword hit 1, by default 0",
                "Files each area would receive:", "  01 GAMES\\: 1", "  02 UTILS\\: 2",
                "  03 UP\\: 1", "Keywords that hit no entry of this plan:",
                "  01 GAMES\\ (KEYS\\GAMES.KEY): PINBALL, \"ROLE PLAYING\", \"TWO,PLAYER\""}));
}

// The lines of a plan's summary under `heading`, up to the next heading or the end.
std::vector<std::string> Section(const testing::RecordingConsole& console,
                                 const std::string& heading) {
  std::vector<std::string> lines;
  bool in = false;
  for (const auto& line : console.lines) {
    // This test comes before the heading is looked for, so the heading itself neither ends the
    // section nor is collected. A line that does not begin with two blanks ends it.
    if (in && line.text.rfind("  ", 0) != 0) break;
    if (in) lines.push_back(line.text);
    in = in || line.text == heading;
  }
  return lines;
}

TEST(PlanTest, KeywordsThatPunctuationKeptFromHitting) {
  SortBoard b;
  // ONE.ZIP and TWO.ZIP have GAME before a comma, hence 2 entries. FIVE.ZIP counts once, for the
  // exclamation mark and not for the full stop. The dot in the file name GAME.ZIP gives no hint.
  b.host.AddFile(
      "UP/FILES.LST",
      Records({First("ONE.ZIP", "Fast game, with disk"), First("TWO.ZIP", "A game, really"),
               First("THREE.ZIP", "Backup tool (disk)."), First("FOUR.ZIP", "Arcade game"),
               First("GAME.ZIP", "Nothing here"), First("FIVE.ZIP", "Game! Game.")}));
  for (const char* name : {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP", "FOUR.ZIP", "GAME.ZIP", "FIVE.ZIP"})
    b.Upload(name);
  ASSERT_EQ(b.Sort({"/PLAN"}), kExitNormal);
  EXPECT_EQ(Section(b.console, "Keywords that would hit if punctuation next to a word counted:"),
            (std::vector<std::string>{"  01 GAMES\\: GAME next to a comma in 2 entries, GAME next "
                                      "to an exclamation mark in 1 entry",
                                      "  02 UTILS\\: DISK next to a bracket in 1 entry"}));
  // The hint changes no count: the comma still keeps GAME from hitting.
  std::vector<std::string> decisions = Decisions(b.console);
  // DISK is the one match; GAME, had it counted, would have made this a tie.
  EXPECT_EQ(decisions[0], "ONE.ZIP         moved to UTILS\\ with 1 matches!");
  EXPECT_EQ(decisions[1], "Insufficient matches to move UP\\TWO.ZIP");
}

TEST(PlanTest, MistakesThatLeaveKeywordsDeadHaveTheirOwnHeading) {
  PlanBoard b;
  b.host.AddFile("KEYS/GAMES.KEY", Lines({"GAME", "pinball", "ARCADE"}));
  b.host.Remove("KEYS/UTILS.KEY");
  ASSERT_EQ(b.Sort({"/PLAN"}), kExitNormal);
  const std::vector<std::string> mistakes{
      "KEYS\\GAMES.KEY line 2: the keyword \"pinball\" has a lower-case letter and never matches",
      "keyword file KEYS\\UTILS.KEY does not exist; area 2 has no keywords"};
  // The same mistakes are told twice: indented by two blanks in the summary, and as warnings after
  // "kovra: ".
  std::vector<std::string> indented;
  for (const std::string& m : mistakes) indented.push_back("  " + m);
  EXPECT_EQ(Section(b.console, "Mistakes that leave keywords dead:"), indented);
  EXPECT_EQ(b.console.Warnings(),
            (std::vector<std::string>{"kovra: " + mistakes[0], "kovra: " + mistakes[1]}));
}

}  // namespace
}  // namespace kovra
