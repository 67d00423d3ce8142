// Descriptions taken from FILE_ID.DIZ (/DIZ): which entries take one, what their lines and the
// area's list become, what is matched, and what is left with one line.
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "run/descriptions.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::ConsoleLine;
using testing::DizWrite;
using testing::First;
using testing::Lines;
using testing::More;
using testing::SortBoard;

// Each case feeds raw FILE_ID.DIZ bytes to DizLines and compares the lines that come back. A
// dropped control character leaves its neighbours joined: "a", 07, "b" becomes "ab", and an escape
// sequence loses only its 1B byte, so "[1m" stays. A trailing 1A adds no line. Blanks at a line's
// end go, while those that indent it stay.
TEST(DizLinesTest, KeepsTheTextAndDropsControlCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Twenty numbered lines go in and the first nineteen must come out, so a change to the limit, or
  // a cut at the wrong end, shows here.
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\r\n";
  std::vector<std::string> nineteen;
  for (int i = 1; i <= 19; ++i) nineteen.push_back("line " + std::to_string(i));
  const std::vector<Case> cases = {
      {"CR LF, LF and CR ends", "one\r\ntwo\nthree\rfour", {"one", "two", "three", "four"}},
      {"control characters dropped, a tab a blank",
       "\x1B[1mBold\x1B[0m\ta\x07"
       "b\x7F\r\n\x1A",
       {"[1mBold[0m ab"}},
      {"code page 437 kept", "\xC9\xCD\xBB Caf\x82 \xDB\r\n", {"\xC9\xCD\xBB Caf\x82 \xDB"}},
      {"blank lines around the text dropped, inside kept",
       "\r\n  \r\nFirst  \r\n\r\n  Second\r\n \r\n",
       {"First", "", "  Second"}},
      {"nothing but blanks", " \r\n\t\r\n\x1A", {}},
      {"at most the description lines of an entry", twenty, nineteen},
  };
  for (const Case& c : cases) EXPECT_EQ(DizLines(c.bytes), c.lines) << c.name;
}

// The sort board with its archives made by the real writer, over the board's memory file system.
struct DizBoard : SortBoard {
  // The name decides twice: ArchiveKindOf takes the archive's format from it, and it becomes the
  // path under UP. The archive goes through the same host that the run reads from, so it must be
  // made before Sort.
  void Archive(const std::string& name, const std::string& member, const std::string& text) {
    MakeRealArchiveWriter(host, nullptr)->Create(ArchiveKindOf(name), "UP/" + name, member, text);
  }
  // The descriptions the run wrote into archives, by path.
  std::vector<std::string> Rewritten() const {
    // Reads what the board's own archives object recorded. Archives made by Archive() go through a
    // separate writer and do not appear here.
    std::vector<std::string> paths;
    for (const DizWrite& w : archives.dizWrites) paths.push_back(w.path);
    return paths;
  }
};

// Two lines once read, with the tab as a blank and the 1A gone: the framed title and "An arcade
// shooter". ARCADE and SHOOTER are the two words that hit GAMES.
const std::string kGameDiz = "\xDA\xC4 Star Raid \xC4\xBF\r\nAn arcade\tshooter\r\n\x1A";

// One upload entry with the switches it is sorted under. An empty gamesList means that GAMES must
// have no list at all after the run, not an empty one.
struct TakeCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> entry;
  std::string log;                     // after the header
  std::vector<std::string> gamesList;  // the lines GAMES/FILES.LST holds after the run
};

// GoogleTest finds this by argument type and names a failing case with it, in place of a dump of
// the struct's bytes.
void PrintTo(const TakeCase& c, std::ostream* os) {
  *os << c.name;
}

class DizTakeTest : public ::testing::TestWithParam<TakeCase> {};

// The archive is the same in each case; only the switches and the entry differ, so a different
// outcome comes from those alone.
TEST_P(DizTakeTest, TakesTheTextForAnEmptyDescriptionOnly) {
  const TakeCase& c = GetParam();
  DizBoard b;
  b.Archive("STAR.ZIP", "FILE_ID.DIZ", kGameDiz);
  b.host.AddFile("UP/FILES.LST", Lines(c.entry));
  // The log and the list mean something only after a normal end, so a failed run stops the test
  // here.
  ASSERT_EQ(b.Sort(c.args), kExitNormal);
  EXPECT_EQ(b.LogAfterHeader(), c.log);
  EXPECT_EQ(b.ListOr("GAMES/FILES.LST"),
            c.gamesList.empty() ? "(none)" : testing::Records(c.gamesList));
  // The text came from the archive: it is not written back into it.
  EXPECT_EQ(b.Rewritten(), std::vector<std::string>{});
}

// A first line whose facts run past column 34, as a board writes it.
std::string Padded(std::string line) {
  // Fills up to 76 characters with blanks; resize would also cut a longer line. The line used
  // below has 8 + 20 + 17 = 45 characters before the filling, so it runs past column 34 and leaves
  // no room for text beside it.
  line.resize(76, ' ');
  return line;
}

// Expected where the taken text decides: the 2 matches are ARCADE and SHOOTER, since these entries
// bring no description of their own.
const std::string kMoved = "STAR.ZIP        moved to GAMES\\ with 2 matches!\r\n";

// Without /R- the words are spread over the line and the frame characters vanish. With /R- the
// text starts at column 35: 34 characters before it and 15 of title make 49, hence the substr that
// ends the expected line right after the title. The entry with its own description goes to UTILS
// on one match, although the archive's text would have given GAMES two; /Z- keeps that description
// from being written into the archive.
INSTANTIATE_TEST_SUITE_P(
    Entries, DizTakeTest,
    ::testing::Values(
        TakeCase{"re-formatted, with its info line",
                 {"/BATCH", "/DIZ"},
                 {First("STAR.ZIP    512  12-21-26", ""), More("Uploaded By: Jane")},
                 kMoved,
                 {First("STAR.ZIP    512  12-21-26", "Star     Raid     An     arcade   shooter"),
                  More("Uploaded By: Jane")}},
        TakeCase{"as read with /R-: the lines of the FILE_ID.DIZ from column 35",
                 {"/BATCH", "/DIZ", "/R-"},
                 {First("STAR.ZIP    512  12-21-26", ""), More("Uploaded By: Jane")},
                 kMoved,
                 {First("STAR.ZIP    512  12-21-26", "\xDA\xC4 Star Raid \xC4\xBF").substr(0, 49),
                  More("An arcade shooter"), More("Uploaded By: Jane")}},
        TakeCase{"facts past the description column stand on their own line",
                 {"/BATCH", "/DIZ", "/R-"},
                 {Padded("STAR.ZIP" + std::string(20, ' ') + "1234567  12-21-26")},
                 kMoved,
                 {Padded("STAR.ZIP" + std::string(20, ' ') + "1234567  12-21-26"),
                  More("\xDA\xC4 Star Raid \xC4\xBF"), More("An arcade shooter")}},
        TakeCase{"a description of its own is kept",
                 {"/BATCH", "/DIZ", "/Z-"},
                 {First("STAR.ZIP    512  12-21-26", "A disk tool")},
                 "STAR.ZIP        moved to UTILS\\ with 1 matches!\r\n",
                 {}},
        TakeCase{"without /DIZ the entry has no words to match",
                 {"/BATCH"},
                 {First("STAR.ZIP    512  12-21-26", "")},
                 "Insufficient matches to move UP\\STAR.ZIP\r\n",
                 {}}));

// Three ways to get no text, and none stops the run. Bytes that are no archive and a member over
// 65,536 bytes each log a reason before the usual "Insufficient matches" line. An archive without
// the member logs no reason, and the arcade game in its README.TXT counts for nothing.
TEST(DizUnreadableTest, WhatCannotBeReadIsLeftWithOneLine) {
  DizBoard b;
  // These are 19 bytes, which is the offset the expected message names.
  b.Upload("TEXT.ZIP", "This is no archive.");
  // The lower-case member name is found all the same, otherwise the message about its size could
  // not appear.
  b.Archive("HUGE.ZIP", "file_id.diz", std::string(70000, 'G'));
  b.Archive("NONE.ARJ", "README.TXT", "An arcade game\r\n");
  b.host.AddFile("UP/FILES.LST",
                 Lines({First("TEXT.ZIP", ""), First("HUGE.ZIP", ""), First("NONE.ARJ", "")}));
  ASSERT_EQ(b.Sort({"/BATCH", "/DIZ", "/Z-"}), kExitNormal);
  EXPECT_EQ(b.LogAfterHeader(),
            "TEXT.ZIP       FILE_ID.DIZ not taken: not a ZIP archive UP\\TEXT.ZIP: no end of "
            "central directory record at offset 19\r\n"
            "Insufficient matches to move UP\\TEXT.ZIP\r\n"
            "HUGE.ZIP       FILE_ID.DIZ not taken: cannot read FILE_ID.DIZ of UP\\HUGE.ZIP: it is "
            "70,000 bytes, more than 65,536\r\n"
            "Insufficient matches to move UP\\HUGE.ZIP\r\n"
            "Insufficient matches to move UP\\NONE.ARJ\r\n");
  // A failed read must leave the upload's bytes as they were.
  EXPECT_EQ(b.host.Bytes("UP/TEXT.ZIP"), "This is no archive.");
}

// The plan names the text it took, and decides as the run that follows it.
TEST(DizPlanTest, ShowsTheTakenTextAndDecidesAsTheRun) {
  DizBoard b;
  b.Archive("STAR.ZIP", "FILE_ID.DIZ", kGameDiz);
  b.Upload("BAD.ARJ", "no archive");
  b.host.AddFile("UP/FILES.LST", Lines({First("STAR.ZIP", ""), First("BAD.ARJ", "")}));
  // The plan has to leave the uploads and their list in place, because the second Sort below works
  // on the same board.
  ASSERT_EQ(b.Sort({"/BATCH", "/DIZ", "/PLAN"}), kExitNormal);
  std::vector<std::string> shown, decisions;
  for (const ConsoleLine& line : b.Messages()) {
    shown.push_back(line.text);
    // Lines with a colour set are those the log also gets; the indented explanations have none.
    // The line end is added so that the joined text can be compared with the log.
    if (line.foreground >= 0) decisions.push_back(line.text + "\r\n");
  }
  const std::vector<std::string> expected = {
      "STAR.ZIP        moved to GAMES\\ with 2 matches!",
      "    description from FILE_ID.DIZ: \xDA\xC4 Star Raid \xC4\xBF An arcade shooter",
      "    decided by one area has the most hits (2)",
      "      01 GAMES\\: 2 hits: ARCADE, SHOOTER",
      "BAD.ARJ        FILE_ID.DIZ not taken: not an ARJ archive UP\\BAD.ARJ: no header id 60 EA "
      "at offset 0",
      "Insufficient matches to move UP\\BAD.ARJ",
      "    decided by no keyword hit"};
  // Guards the begin() + 7 below, which would run past the end if fewer lines were shown. Lines
  // after the seventh are not compared.
  ASSERT_GE(shown.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 7), expected);
  // The same switches without /PLAN: this run must log exactly the coloured lines the plan showed,
  // in the same order.
  ASSERT_EQ(b.Sort({"/BATCH", "/DIZ"}), kExitNormal);
  std::string planned;
  for (const std::string& d : decisions) planned += d;
  EXPECT_EQ(b.LogAfterHeader(), planned);
}

}  // namespace
}  // namespace kovra
