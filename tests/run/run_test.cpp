// Whole runs of the sort over the in-memory platform: every road of an entry, with the exact
// console lines and colours, the log, the lists and where the files end up.
#include <gtest/gtest.h>

#include "run/driver.h"
#include "run/listformat.h"
#include "run/listwriter.h"
#include "run/report.h"
#include "support/fakes.h"
#include "support/lines.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::ConsoleLine;
using testing::FakeBoard;
using testing::First;
using testing::kHeader;
using testing::Lines;
using testing::More;
using testing::Records;
using testing::SortBoard;

// The plain successful road, which the other tests vary: the file, its bytes and all three lines
// of its entry arrive in GAMES, and UP keeps only an empty list and the backup.
TEST(SortRunTest, GameZipMovesToItsArea) {
  SortBoard b;
  const std::vector<std::string> entry = {
      First("GAME.ZIP   12345  12-01-26", "An arcade shooter game, with"), More("fast action."),
      More("Uploaded By: Jane")};
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("GAME.ZIP", "zipbytes");
  EXPECT_EQ(b.Sort(), kExitNormal);
  const std::string line = "GAME.ZIP        moved to GAMES\\ with 2 matches!";
  EXPECT_EQ(b.Messages(), (std::vector<ConsoleLine>{{line, kGreen, kBlack}}));
  // The log gets the same text as the console, without the colours and closed by CR LF.
  EXPECT_EQ(b.LogAfterHeader(), line + "\r\n");
  EXPECT_EQ(b.host.Bytes("GAMES/FILES.LST"), Records(entry));
  EXPECT_EQ(b.host.Bytes("GAMES/GAME.ZIP"), "zipbytes");
  EXPECT_FALSE(b.host.Has("UP/GAME.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), "");
  // The backup is the caller's list with its original bytes, whereas the entry in GAMES was
  // written anew as records. The old list is kept by renaming it, not by writing it again.
  EXPECT_EQ(b.host.Bytes("UP/kovra.bak"), Lines(entry));
  EXPECT_FALSE(b.host.Has("UP/temp.kvr"));
}

// One row of the table below. The description makes up the single entry for TOOL.ZIP, args go to
// the run, and the remaining fields say what must be seen afterwards: one message, the one list
// that holds the entry and the place of the file.
struct OutcomeCase {
  const char* name;
  std::string description;
  std::vector<std::string> args;
  std::vector<std::string> alsoPresent;  // files that exist before the run
  ConsoleLine message;
  std::string listWithEntry;  // "" when no list gets it
  // When this is not UP/TOOL.ZIP, the test also demands that the name in UP is gone.
  std::string fileAt;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as OutcomeCase. Without it a failing case would be printed as raw bytes instead
// of by its name.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds no state: the test body builds a new SortBoard for each case, so the cases can run in any
// order.
class PlacementOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

// Checks that console, log, lists and files tell the same story. Exactly one message may appear,
// and the log must hold the same text and nothing more.
TEST_P(PlacementOutcomeTest, ReportsAndPlaces) {
  const OutcomeCase& c = GetParam();
  SortBoard b;
  const std::vector<std::string> entry = {First("TOOL.ZIP", c.description)};
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("TOOL.ZIP");
  for (const std::string& path : c.alsoPresent) b.host.AddFile(path, "old");
  EXPECT_EQ(b.Sort(c.args), kExitNormal);
  EXPECT_EQ(b.Messages(), std::vector<ConsoleLine>{c.message});
  EXPECT_EQ(b.LogAfterHeader(), c.message.text + "\r\n");
  for (const std::string list :
       {"UP/FILES.LST", "GAMES/FILES.LST", "UTILS/FILES.LST", "UP/LOCAL.LST"}) {
    // The entry has to be in the named list and absent from the other three, so a lost entry and a
    // doubled one both fail. With an empty listWithEntry it would have to be absent from all four.
    bool gets = list == c.listWithEntry;
    std::string bytes = b.ListOr(list);
    // The search is for the record as Kovra writes it, and the name of the list is printed with a
    // failure, since the loop would otherwise hide which list was wrong.
    EXPECT_EQ(bytes.find(MakeRecord(entry[0])) != std::string::npos, gets) << list;
  }
  EXPECT_TRUE(b.host.Has(c.fileAt)) << c.fileAt;
  if (c.fileAt != "UP/TOOL.ZIP") {
    EXPECT_FALSE(b.host.Has("UP/TOOL.ZIP"));
  }
}

// Five of the cases below use these switches as they are; the other six repeat them and add the
// one option they try out.
const std::vector<std::string> kBatch = {"/BATCH", "/R-", "/Z-"};

// A tie moves nothing: "A disk game" matches two areas equally. A default area takes unmatched
// files only if its number exists, so /F9 and /F-2 act as if no default were given. An existing
// tool.zip blocks TOOL.ZIP, because names are compared without regard to case. With /E- a key is
// also found inside a word: "Endgame tools" goes to GAMES with 1 match, while "Games for disks"
// has no winner. The names become part of the GoogleTest names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PlacementOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Moved",
                    "Disk backup program",
                    kBatch,
                    {},
                    {"TOOL.ZIP        moved to UTILS\\ with 2 matches!", kGreen, kBlack},
                    "UTILS/FILES.LST",
                    "UTILS/TOOL.ZIP"},
        OutcomeCase{"Retained",
                    "For the sysop only",
                    kBatch,
                    {},
                    {"TOOL.ZIP        retained in UP\\ with 1 matches!", kGreen, kBlack},
                    "UP/LOCAL.LST",
                    "UP/TOOL.ZIP"},
        OutcomeCase{"AlreadyThereGoesBackToTheSourceList",
                    "Disk backup",
                    kBatch,
                    {"UTILS/tool.zip"},
                    {"TOOL.ZIP       already exist in UTILS\\", kRed, kBlack},
                    "UP/FILES.LST",
                    "UP/TOOL.ZIP"},
        OutcomeCase{"Insufficient",
                    "Nothing to match",
                    kBatch,
                    {},
                    {"Insufficient matches to move UP\\TOOL.ZIP", kRed, kBlack},
                    "UP/FILES.LST",
                    "UP/TOOL.ZIP"},
        OutcomeCase{"TieIsInsufficient",
                    "A disk game",
                    kBatch,
                    {},
                    {"Insufficient matches to move UP\\TOOL.ZIP", kRed, kBlack},
                    "UP/FILES.LST",
                    "UP/TOOL.ZIP"},
        OutcomeCase{"BelowLowestLimit",
                    "A disk",
                    {"/BATCH", "/R-", "/Z-", "/L2"},
                    {},
                    {"Insufficient matches to move UP\\TOOL.ZIP", kRed, kBlack},
                    "UP/FILES.LST",
                    "UP/TOOL.ZIP"},
        OutcomeCase{"DefaultArea",
                    "Nothing to match",
                    {"/BATCH", "/R-", "/Z-", "/F1"},
                    {},
                    {"TOOL.ZIP        moved to GAMES\\ by default!", kGreen, kBlack},
                    "GAMES/FILES.LST",
                    "GAMES/TOOL.ZIP"},
        OutcomeCase{"DefaultAreaOutOfRangeIsNone",
                    "Nothing to match",
                    {"/BATCH", "/R-", "/Z-", "/F9"},
                    {},
                    {"Insufficient matches to move UP\\TOOL.ZIP", kRed, kBlack},
                    "UP/FILES.LST",
                    "UP/TOOL.ZIP"},
        OutcomeCase{"NegativeDefaultAreaIsNone",
                    "Nothing",
                    {"/BATCH", "/R-", "/Z-", "/F-2"},
                    {},
                    {"Insufficient matches to move UP\\TOOL.ZIP", kRed, kBlack},
                    "UP/FILES.LST",
                    "UP/TOOL.ZIP"},
        OutcomeCase{"SubstringMatching",
                    "Games for disks",
                    {"/BATCH", "/R-", "/Z-", "/E-"},
                    {},
                    {"Insufficient matches to move UP\\TOOL.ZIP", kRed, kBlack},
                    "UP/FILES.LST",
                    "UP/TOOL.ZIP"},
        OutcomeCase{"SubstringMatchingWins",
                    "Endgame tools",
                    {"/BATCH", "/R-", "/Z-", "/E-"},
                    {},
                    {"TOOL.ZIP        moved to GAMES\\ with 1 matches!", kGreen, kBlack},
                    "GAMES/FILES.LST",
                    "GAMES/TOOL.ZIP"}),
    [](const auto& p) { return std::string(p.param.name); });

// The file could not be placed, so nothing may have changed except the form of the list: the
// upload stays and its entry is written back to UP as records.
TEST(SortRunTest, MoveThatFailsKeepsTheFileAndTheEntry) {
  SortBoard b;
  const std::vector<std::string> entry = {First("TOOL.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("TOOL.ZIP");
  b.host.hook = [](const std::string& op, const std::string& path) {
    // Links and newly opened files are both refused in UTILS, so neither a hard link nor a copy
    // can bring the file there. The list is left out of the condition, which keeps the failure on
    // the file itself.
    if ((op == "link" || op == "open") && path.find("UTILS/") == 0 && path != "UTILS/FILES.LST")
      throw RunError("no space left on device");
    if (op == "link") throw RunError("no space left on device");
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_EQ(
      b.Messages(),
      (std::vector<ConsoleLine>{{"TOOL.ZIP       could not be moved to UTILS\\", kRed, kBlack}}));
  EXPECT_TRUE(b.host.Has("UP/TOOL.ZIP"));
  EXPECT_FALSE(b.host.Has("UTILS/TOOL.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
}

// The opposite half of a failed move: the file reaches UTILS, but its entry can't be added to the
// list there. A file without an entry must not remain, so the new name is removed again and the
// entry goes back to the source list.
TEST(SortRunTest, ListThatCannotBeWrittenTakesTheCopyBack) {
  SortBoard b;
  const std::vector<std::string> entry = {First("TOOL.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("TOOL.ZIP");
  b.host.hook = [](const std::string& op, const std::string& path) {
    // Only the destination list is refused. Placing the file works, and it has to, or there would
    // be nothing to take back.
    if (op == "open" && path == "UTILS/FILES.LST") throw RunError("read-only file system");
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_TRUE(b.host.Has("UP/TOOL.ZIP"));
  EXPECT_FALSE(b.host.Has("UTILS/TOOL.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  // Reported once, after it happened: no "moved to" for a move that was taken back.
  ASSERT_EQ(b.Messages().size(), 1u);
  EXPECT_EQ(b.Messages()[0].text, "TOOL.ZIP       could not be moved to UTILS\\");
}

// An entry whose file is missing goes away together with its further lines, while an entry with an
// unsafe name is kept whole. Neither counts as a failure.
TEST(SortRunTest, MissingFilesAreDroppedAndUnsafeNamesKept) {
  SortBoard b;
  // Seen from UP this path leads to the board's own KOVRA.CFG. The description would match UTILS,
  // so only the check of the name keeps the configuration from being moved.
  const std::vector<std::string> unsafe = {First("..\\KOVRA.CFG", "Disk"), More("more")};
  b.host.AddFile("UP/FILES.LST",
                 Lines({First("GONE.ZIP", "Disk backup"), More("two"), unsafe[0], unsafe[1]}));
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.Messages(),
            (std::vector<ConsoleLine>{
                {"GONE.ZIP       Not found in directory UP\\!", kMagenta, kBlack},
                {"..\\KOVRA.CFG   Unsafe file name, left in UP\\FILES.LST", kRed, kBlack}}));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(unsafe));
}

// With /TEST a listed file that doesn't exist is made up in place of being dropped. A plain file
// gets the text "xxx", while a ZIP is created through the archive layer with tmp.dat as its
// content.
TEST(SortRunTest, TestOptionMakesUpMissingFiles) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST",
                 Lines({First("PLAIN.TXT", "Disk"), First("GAME.ZIP", "Arcade game")}));
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/Z-", "/TEST"}), kExitFailures);
  // The made-up file was sorted like an upload: it is found in UTILS, where its description sends
  // it, with the text it was given.
  EXPECT_EQ(b.host.Bytes("UTILS/PLAIN.TXT"), "xxx\r\n");
  EXPECT_EQ(b.host.Bytes("tmp.dat"), "xxx\r\n");
  ASSERT_EQ(b.archives.creates.size(), 1u);
  EXPECT_EQ(b.archives.creates[0],
            (testing::DizWrite{ArchiveKind::Zip, "UP/GAME.ZIP", "tmp.dat:xxx\r\n"}));
}

TEST(SortRunTest, EmptyAndBrokenListsAreLeftAsTheyWere) {
  SortBoard b;
  const std::string shortList = Lines({"A.ZIP     Disk backup"});
  // Guards the sample: 21 characters and the line end make 23 bytes. A sample of 78 or more would
  // no longer stand for a list that is too short to be read.
  ASSERT_LT(shortList.size(), 78u);
  b.host.AddFile("UP/FILES.LST", shortList);
  b.Upload("A.ZIP");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), shortList);
  EXPECT_EQ(b.LogAfterHeader(), "File UP\\FILES.LST is empty! Skipping!\r\n");
  EXPECT_EQ(b.Messages().size(), 0u);
  // A list passed over as empty isn't even renamed, so no backup appears.
  EXPECT_FALSE(b.host.Has("UP/kovra.bak"));

  // A new board, so that the log and the files of the first case don't mix with this one.
  SortBoard c;
  // A further line with no entry before it breaks the list at its very start. The list also has to
  // be long enough not to count as empty, or the other log message would come.
  const std::string broken = Lines({More("starts with blanks"), First("A.ZIP", "Disk backup"),
                                    First("B.ZIP", "Disk backup and more text here")});
  c.host.AddFile("UP/FILES.LST", broken);
  c.Upload("A.ZIP");
  EXPECT_EQ(c.Sort(), kExitNormal);
  EXPECT_EQ(c.host.Bytes("UP/FILES.LST"), broken);
  EXPECT_EQ(c.LogAfterHeader(), "Problem in UP\\FILES.LST Skipping!\r\n");
  // The entry for A.ZIP is sound and would match UTILS, but nothing after the broken line is
  // sorted.
  EXPECT_TRUE(c.host.Has("UP/A.ZIP"));
}

// Here the break comes after entries that were already dealt with. BACK.ZIP has been written back
// and GONE.ZIP dropped; from the empty line on, the sort stops and the remainder is carried over.
TEST(SortRunTest, BrokenLineAfterWrittenBackEntriesKeepsTheRest) {
  SortBoard b;
  const std::string back = First("BACK.ZIP", "Nothing matches here at all, really");
  const std::vector<std::string> rest = {"", First("LATER.ZIP", "Disk backup"), More("line two")};
  b.host.AddFile("UP/FILES.LST", Lines({back, First("GONE.ZIP", "x"), rest[0], rest[1], rest[2]}));
  b.Upload("BACK.ZIP");
  b.Upload("LATER.ZIP");
  EXPECT_EQ(b.Sort(), kExitNormal);
  // Two forms meet in one list: the entry before the break is a finished record, while the rest,
  // the empty line included, keeps its original bytes. LATER.ZIP would match UTILS but stays in UP
  // until the list is mended.
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({back}) + Lines(rest));
  EXPECT_TRUE(b.host.Has("UP/LATER.ZIP"));
  EXPECT_NE(b.LogAfterHeader().find("Problem in UP\\FILES.LST Skipping!\r\n"), std::string::npos);
}

// An empty line at the very end isn't a break. The last entry keeps its three lines, the empty
// line is dropped, and the exact log shows that no problem was reported.
TEST(SortRunTest, ListEndingInEmptyLineAndLastEntryKeepsItsLines) {
  SortBoard b;
  const std::vector<std::string> entry = {First("LAST.ZIP", "Nothing here"), More("two"),
                                          More("three")};
  b.host.AddFile("UP/FILES.LST", Lines(entry) + "\r\n");
  b.Upload("LAST.ZIP");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  EXPECT_EQ(b.LogAfterHeader(), "Insufficient matches to move UP\\LAST.ZIP\r\n");
}

// An entry is written as it would be alone, whatever the entry before it held: nothing of its
// description, info lines or facts carries over into the next one.
TEST(SortRunTest, ReformattedEntriesAreWrittenAsEachAlone) {
  // Each entry holds less than the one before: long text with info lines, then a short text with
  // one info line, then no description at all. Anything carried over would show up in the next
  // entry.
  const std::vector<std::vector<std::string>> entries = {
      {First("FIRST.ZIP   12345  12-01-26", "Nothing matches here, a long text that"),
       More("goes on and on over more lines than one, !!! with marks"),
       More("Uploaded By: Jane Doe"), More("# Downloads: 12")},
      {First("SECOND.ARJ", "Short"), More("Uploaded By: Joe")},
      {First("THIRD.LZH   9  01-02-26", "")},
  };
  // Sorts the given entries on a board of their own and returns the source list that results. /R-
  // is left out here, so the entries are reformatted instead of being copied line by line.
  auto sorted = [](const std::vector<std::vector<std::string>>& list) {
    SortBoard b;
    std::string bytes;
    for (const auto& entry : list) {
      bytes += Lines(entry);
      // The name is the part before the first blank. Each file has to exist, since the entry of a
      // missing file would be dropped and leave nothing to compare.
      b.Upload(entry[0].substr(0, entry[0].find(' ')));
    }
    b.host.AddFile("UP/FILES.LST", bytes);
    // This has to be an EXPECT: an ASSERT returns without a value, which doesn't compile in a
    // lambda that returns a string.
    EXPECT_EQ(b.Sort({"/BATCH", "/Z-"}), kExitNormal);
    return b.host.Bytes("UP/FILES.LST");
  };
  std::string alone;
  for (const auto& entry : entries) alone += sorted({entry});
  EXPECT_EQ(sorted(entries), alone);
}

// The name ends with its line because no blank follows it, and the entry runs to 31 lines. Both
// have to come back complete, with no limit on the number of lines cutting the entry short.
TEST(SortRunTest, LongEntryAndNameWithoutBlankAreWrittenBackWhole) {
  SortBoard b;
  std::vector<std::string> entry = {"NOBLANK.ZIP"};
  for (int i = 0; i < 30; ++i) entry.push_back(More("line " + std::to_string(i)));
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("NOBLANK.ZIP");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
}

// Thrown in place of a kill. It derives from no exception class, so a handler for RunError or
// std::exception lets it pass. Unlike a real kill, it still runs destructors on its way out to
// EXPECT_THROW.
struct Killed {};

TEST(SortRunTest, InterruptedRunIsRecovered) {
  // Killed as it began to read the renamed list: temp.kvr becomes the list again.
  SortBoard b;
  const std::vector<std::string> entry = {First("A.ZIP", "Nothing matches")};
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("A.ZIP");
  b.host.hook = [](const std::string& op, const std::string& path) {
    // By this time the list has been renamed and no new one written, so temp.kvr is the only place
    // that holds the entries.
    if (op == "open" && path == "UP/temp.kvr") throw Killed{};
  };
  EXPECT_THROW(b.Sort(), Killed);
  ASSERT_TRUE(b.host.Has("UP/temp.kvr"));
  b.host.hook = nullptr;
  // Clears what the killed run logged, so that the text compared below comes from the second run
  // alone.
  b.host.AddFile("kovra.log", "");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  // The recovered list went through the sort as any list does, and its original bytes end up as
  // the backup.
  EXPECT_EQ(b.host.Bytes("UP/kovra.bak"), Lines(entry));
  EXPECT_EQ(
      b.LogAfterHeader(),
      "Recovered UP\\temp.kvr as UP\\FILES.LST\r\nInsufficient matches to move UP\\A.ZIP\r\n");
}

// Files at the working names that no journal of the board says Kovra made are a caller's: they
// are never merged, renamed or removed, and an area whose temporary name is taken is not sorted.
TEST(SortRunTest, WorkingNamesKovraDidNotMakeAreLeftAlone) {
  SortBoard b;
  const std::vector<std::string> entry = {First("A.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entry));
  b.Upload("A.ZIP");
  // The content looks like a real list with an entry that matches UTILS. If it were merged or
  // recovered, its lines would turn up in UP's list.
  const std::string planted = Lines({First("EVIL.ZIP", "Disk backup"), "a caller's lines"});
  // The files stand in upper case while Kovra writes these names in lower case. They must be
  // recognised as the same names all the same, and the warnings show both spellings.
  for (const char* name : {"UP/TEMP.KVR", "UP/STOPPED.NEW", "UP/STOPPED.OLD"})
    b.host.AddFile(name, planted);
  // A.ZIP would match UTILS, yet the area is passed over as a whole and the run counts as failed.
  EXPECT_EQ(b.Sort(), kExitFailures);
  for (const char* name : {"UP/TEMP.KVR", "UP/STOPPED.NEW", "UP/STOPPED.OLD"})
    EXPECT_EQ(b.host.Bytes(name), planted) << name;
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  EXPECT_TRUE(b.host.Has("UP/A.ZIP"));
  // Three warnings name the files and the fourth gives the consequence. Only the file at temp.kvr
  // blocks the area, because the list has to be renamed to that name before it can be read.
  EXPECT_EQ(
      b.console.Warnings(),
      (std::vector<std::string>{
          "kovra: UP\\temp.kvr (UP/TEMP.KVR) was not made by Kovra; it is left as it is",
          "kovra: UP\\stopped.new (UP/STOPPED.NEW) was not made by Kovra; it is left as it is",
          "kovra: UP\\stopped.old (UP/STOPPED.OLD) was not made by Kovra; it is left as it is",
          "kovra: Area UP\\ is not sorted: UP\\temp.kvr stands where its list must go, and it "
          "was not made by Kovra"}));
  // Once the caller's file is gone, the area sorts; the stop files stay as they are.
  b.host.Remove("UP/TEMP.KVR");
  b.console.errors.clear();
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_TRUE(b.host.Has("UTILS/A.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/STOPPED.NEW"), planted);
  EXPECT_EQ(b.host.Bytes("UP/STOPPED.OLD"), planted);
}

// A KOVRA.BAK that a caller uploaded is not replaced by the list's backup.
TEST(SortRunTest, ABackupKovraDidNotMakeIsNotReplaced) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Records({First("A.ZIP", "Disk backup")}));
  b.Upload("A.ZIP");
  b.host.AddFile("UP/KOVRA.BAK", "a caller's upload");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/KOVRA.BAK"), "a caller's upload");
  // Although the list couldn't be kept as a backup, temp.kvr must not stay behind, or the next run
  // would take it for the work of an interrupted one.
  EXPECT_FALSE(b.host.Has("UP/temp.kvr"));
  // A backup Kovra made is replaced by the next one.
  b.host.Remove("UP/KOVRA.BAK");
  b.host.AddFile("UP/FILES.LST", Records({First("B.ZIP", "Disk backup")}));
  b.Upload("B.ZIP");
  EXPECT_EQ(b.Sort(), kExitNormal);
  b.host.AddFile("UP/FILES.LST", Records({First("C.ZIP", "Disk backup")}));
  b.Upload("C.ZIP");
  EXPECT_EQ(b.Sort(), kExitNormal);
  // Two runs have followed since the caller's file was removed. The run for B.ZIP made a backup
  // under the free name and the run for C.ZIP replaced it, so only the latest list is found here.
  EXPECT_EQ(b.host.Bytes("UP/kovra.bak"), Records({First("C.ZIP", "Disk backup")}));
}

// The destination list ends without a line end. Kovra has to add CR LF before its first record, or
// the new entry would become part of the hand-edited line.
TEST(SortRunTest, RaggedListIsAppendedAfterItsLastByte) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Lines({First("A.ZIP", "Disk backup tool for all")}));
  b.Upload("A.ZIP");
  b.host.AddFile("UTILS/FILES.LST", "OLD.ZIP  hand edited");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"),
            "OLD.ZIP  hand edited\r\n" + Records({First("A.ZIP", "Disk backup tool for all")}));
}

// Both source areas are sorted in one run, and the log must hold the lines of both in the order of
// the configuration: work on the second area may not start the log afresh.
TEST(SortRunTest, TwoSourceAreasBothLogged) {
  SortBoard b;
  b.host.AddDirectory("UP2");
  // Lines with # give the source areas in pairs of directory and list; the file area follows as
  // directory, list and key file.
  b.host.AddFile("KOVRA.CFG", Lines({"#UP", "#UP\\FILES.LST", "#UP2", "#UP2\\FILES.LST", "GAMES",
                                     "GAMES\\FILES.LST", "KEYS\\GAMES.KEY"}));
  b.host.AddFile("UP/FILES.LST", Lines({First("A.ZIP", "Arcade game number one")}));
  b.host.AddFile("UP2/FILES.LST", Lines({First("B.ZIP", "Arcade game number two")}));
  b.Upload("A.ZIP");
  b.host.AddFile("UP2/B.ZIP", "b");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.LogAfterHeader(),
            "A.ZIP           moved to GAMES\\ with 2 matches!\r\n"
            "B.ZIP           moved to GAMES\\ with 2 matches!\r\n");
}

// The stop comes between two entries. What was decided is in stopped.new, the complete old list in
// stopped.old, and UP has no FILES.LST. A.ZIP therefore appears in both files, and whoever joins
// them has to drop the repetition.
TEST(SortRunTest, OperatorStopLeavesStopFiles) {
  SortBoard b;
  const std::vector<std::string> entries = {First("A.ZIP", "Nothing"), First("B.ZIP", "Nothing")};
  b.host.AddFile("UP/FILES.LST", Lines(entries));
  b.Upload("A.ZIP");
  b.Upload("B.ZIP");
  b.stop.stopAtPoll = 3;  // before the area, before A, before B
  EXPECT_EQ(b.Sort(), kExitStopped);
  EXPECT_EQ(b.host.Bytes("UP/stopped.new"), Records({entries[0]}));
  EXPECT_EQ(b.host.Bytes("UP/stopped.old"), Lines(entries));
  EXPECT_FALSE(b.host.Has("UP/FILES.LST"));
  const std::vector<std::string> message = {
      "", "You stopped the routine while working in UP\\ You will",
      "need to edit STOPPED.NEW and STOPPED.OLD in this directory. FILES.LST",
      "may have been deleted!"};
  // The console says too that the next run merges the stop files back; the log keeps the message.
  std::vector<std::string> tail;
  // The message has four lines, counting the empty one, and the console adds a fifth. With fewer
  // than five lines on the console the unsigned subtraction wraps around, the loop doesn't run and
  // the comparison fails on an empty tail.
  for (size_t i = b.console.lines.size() - 5; i < b.console.lines.size(); ++i)
    tail.push_back(b.console.lines[i].text);
  std::vector<std::string> shown = message;
  shown.push_back("The next run of Kovra merges STOPPED.NEW and STOPPED.OLD back by itself.");
  EXPECT_EQ(tail, shown);
  EXPECT_EQ(b.console.clears, 1);
  // The log ends with the four lines of the message; the fifth line, shown on the console, must
  // not be in it.
  EXPECT_EQ(b.LogAfterHeader(), "Insufficient matches to move UP\\A.ZIP\r\n" + Lines(message));
}

// Without KOVRA.CFG there is nothing to sort and the run aborts. The warning names the directory
// it looked in, since starting in the wrong place is the likely cause.
TEST(SortRunTest, EmptyDirectoryAbortsWithStatusOne) {
  FakeBoard b;
  EXPECT_EQ(RunKovra(b.platform, {"/BATCH"}), kExitAborted);
  ASSERT_EQ(b.console.lines.size(), 3u);
  EXPECT_EQ(b.console.lines[2], (ConsoleLine{"Excessive errors! Aborting!", kRed, kBlack}));
  // The abort line is printed in red, but the console must not be left in that colour.
  EXPECT_EQ(b.console.foreground, kGreen);
  ASSERT_EQ(b.console.Warnings().size(), 1u);
  EXPECT_EQ(b.console.Warnings()[0],
            "kovra: cannot open KOVRA.CFG: No such file or directory; Kovra runs in the board's "
            "directory, the one that holds KOVRA.CFG, and /board holds none");
  // The log holds its header and no more: it was begun before the configuration was found missing.
  EXPECT_EQ(b.host.Bytes("kovra.log"), kHeader);
}

// The run is refused before it opens even the log, so a call without /BATCH leaves no trace on the
// board apart from the one warning.
TEST(SortRunTest, WithoutBatchNothingIsTouched) {
  FakeBoard b;
  EXPECT_EQ(RunKovra(b.platform, {}), kExitUsage);
  EXPECT_FALSE(b.host.Has("kovra.log"));
  EXPECT_EQ(b.console.Warnings().size(), 1u);
}

TEST(SortRunTest, SlowOptionWaitsForEnterBeforeEachDecision) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Lines({First("A.ZIP", "Nothing"), First("B.ZIP", "Nothing"),
                                        First("C.ZIP", "Gone")}));
  b.Upload("A.ZIP");
  b.Upload("B.ZIP");
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/SLOO"}), kExitNormal);
  // Three entries but two waits: C.ZIP was never uploaded, so there is nothing to decide about it.
  // The clock confirms that the wait for the key takes the place of a timed pause.
  EXPECT_EQ(b.console.waits, 2);
  EXPECT_EQ(b.clock.slept, 0);
}

// With /R- the description keeps its lines. Blanks at the end of a line are cut, and the "Uploaded
// By" line stays out of the archive. Without /R-, the second half, the lines are joined into one,
// both in the archive and in the list.
TEST(SortRunTest, DescriptionsGoIntoArchives) {
  SortBoard b;
  const std::vector<std::string> entry = {First("GAME.ZIP", "Arcade game"), More("Second line  "),
                                          More("Uploaded By: Jane")};
  b.host.AddFile("UP/FILES.LST", Lines(entry) + Lines({First("GAME.TXT", "Arcade game")}));
  b.Upload("GAME.ZIP");
  b.Upload("GAME.TXT");
  EXPECT_EQ(b.Sort({"/BATCH", "/R-"}), kExitNormal);
  // Two files move but only one description is written, since GAME.TXT is no archive. The write
  // goes to the file's new place in GAMES, not to UP.
  ASSERT_EQ(b.archives.dizWrites.size(), 1u);
  EXPECT_EQ(b.archives.dizWrites[0], (testing::DizWrite{ArchiveKind::Zip, "GAMES/GAME.ZIP",
                                                        "Arcade game\r\nSecond line\r\n"}));

  SortBoard c;
  c.host.AddFile("UP/FILES.LST", Lines(entry));
  c.Upload("GAME.ZIP");
  EXPECT_EQ(c.Sort({"/BATCH"}), kExitNormal);
  ASSERT_EQ(c.archives.dizWrites.size(), 1u);
  EXPECT_EQ(c.archives.dizWrites[0].diz, "Arcade game Second line\r\n");
  std::string info = "Uploaded By: Jane";
  // The reformatted info line is filled with blanks to 41 characters: "Uploaded By: Jane" has 17,
  // so 24 are added.
  info.resize(41, ' ');
  EXPECT_EQ(c.host.Bytes("GAMES/FILES.LST"),
            Records({First("GAME.ZIP", "Arcade game Second line"), More(info)}));
}

// The first attempt fails, the second succeeds, and the run ends normally. Only the write into the
// archive may be repeated; starting the whole entry again would add its record to GAMES a second
// time.
TEST(SortRunTest, FailedDizRewriteDoesNotRepeatTheRecords) {
  SortBoard b;
  const std::vector<std::string> entry = {First("GAME.ZIP", "Arcade game")};
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("GAME.ZIP");
  int tries = 0;
  b.archives.failPut = [&] {
    if (++tries == 1) throw RunError("archive busy");
  };
  EXPECT_EQ(b.Sort({"/BATCH", "/R-"}), kExitNormal);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(b.archives.dizWrites.size(), 1u);
  EXPECT_EQ(b.host.Bytes("GAMES/FILES.LST"), Records(entry));
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// A list that can't be opened costs only its entry, but a log that can't be opened ends the run.
// The single warning puts the name of the log before the reason the host gave.
TEST(SortRunTest, LogThatCannotBeOpenedEndsTheRunWithItsCause) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Lines({First("A.ZIP", "Disk backup")}));
  b.Upload("A.ZIP");
  b.host.hook = [](const std::string& op, const std::string& path) {
    if (op == "open" && path == "kovra.log")
      throw RunError("cannot open kovra.log: Read-only file system");
  };
  EXPECT_EQ(RunKovra(b.platform, {"/BATCH"}), kExitAborted);
  EXPECT_EQ(b.console.Warnings(),
            std::vector<std::string>{
                "kovra: cannot write kovra.log: cannot open kovra.log: Read-only file system"});
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// The source list can't be opened for writing back, so temp.kvr holds the only copy of the entry.
// It must neither become the backup nor be removed; the next run recovers it and completes the
// sort.
TEST(SortRunTest, EntryThatCannotBeWrittenBackKeepsTempListForTheNextRun) {
  SortBoard b;
  const std::string list = Lines({First("A.ZIP", "Nothing matches")});
  b.host.AddFile("UP/FILES.LST", list);
  b.Upload("A.ZIP");
  bool full = true;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    // The flag is captured by reference, so clearing it later frees the disk for the second run
    // without a new hook.
    if (full && op == "open" && path == "UP/FILES.LST") throw RunError("disk full");
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_EQ(b.host.Bytes("UP/temp.kvr"), list);
  EXPECT_FALSE(b.host.Has("UP/kovra.bak"));

  full = false;
  b.console.lines.clear();
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({First("A.ZIP", "Nothing matches")}));
  EXPECT_FALSE(b.host.Has("UP/temp.kvr"));
}

// A retained file doesn't leave UP; only its entry changes lists. If LOCAL.LST can't take the
// entry, it has to return to FILES.LST, or the file would lie in UP with no entry at all.
TEST(SortRunTest, RetainedEntryThatCannotBeListedGoesBackToTheSourceList) {
  SortBoard b;
  const std::vector<std::string> entry = {First("A.ZIP", "For the sysop")};
  b.host.AddFile("UP/FILES.LST", Lines(entry));
  b.Upload("A.ZIP");
  b.host.hook = [](const std::string& op, const std::string& path) {
    if (op == "open" && path == "UP/LOCAL.LST") throw RunError("disk full");
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  EXPECT_TRUE(b.host.Has("UP/A.ZIP"));
}

// The descriptions of a batch of moves are written together once every old name is gone, so
// that each archive has one link; a failure the trap passes over costs that archive alone its
// description.
TEST(SortRunTest, DescriptionsOfABatchOfMovesAreWrittenTogether) {
  SortBoard b;
  b.clock.seconds = 1.0;  // just after midnight the trap passes the first failure over
  const std::vector<std::string> uploads = {"ARCADE.ZIP", "SHOOTER.ZIP", "BACKUP.ZIP"};
  b.host.AddFile("UP/FILES.LST",
                 Records({First("ARCADE.ZIP", "Arcade game"), First("SHOOTER.ZIP", "Shooter game"),
                          First("BACKUP.ZIP", "Disk backup")}));
  for (const std::string& name : uploads) b.Upload(name);
  std::vector<std::string> removedBefore;
  int puts = 0;
  b.archives.failPut = [&] {
    // The second write, for SHOOTER.ZIP, fails once. The early return below lets only the first
    // write look at the journal, so the names collected are those removed before any description
    // was written.
    if (++puts == 2) throw RunError("cannot flush", "GAMES/SHOOTER.ZIP", "Input/output error");
    if (puts > 1) return;
    for (const std::string& line : b.host.journal)
      if (line.rfind("remove UP/", 0) == 0) removedBefore.push_back(line.substr(10));
  };
  EXPECT_EQ(b.Sort({"/BATCH", "/R-"}), kExitFailures);
  // One batch of three archives, not three batches of one.
  EXPECT_EQ(b.archives.batches, std::vector<size_t>{3});
  // A retry of SHOOTER.ZIP would make this 4. The failure was passed over at once and BACKUP.ZIP
  // still had its turn, which leaves two finished writes.
  EXPECT_EQ(puts, 3);
  EXPECT_EQ(removedBefore, uploads);
  ASSERT_EQ(b.archives.dizWrites.size(), 2u);
  EXPECT_EQ(b.archives.dizWrites[0].path, "GAMES/ARCADE.ZIP");
  EXPECT_EQ(b.archives.dizWrites[1].path, "UTILS/BACKUP.ZIP");
  // The failure came after the move and doesn't undo it: the file stays in GAMES without a new
  // description.
  EXPECT_TRUE(b.host.Has("GAMES/SHOOTER.ZIP"));
}

}  // namespace
}  // namespace kovra
