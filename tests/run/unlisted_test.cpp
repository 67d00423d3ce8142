// Uploads that no entry names: the layout of the entries added, the names that can be one, and
// whole runs over the in-memory board, killed or failing in the middle of the append.
#include "run/unlisted.h"

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::First;
using testing::Lines;
using testing::More;
using testing::Records;
using testing::SortBoard;

struct LayoutCase {
  const char* label;
  std::vector<std::string> firstLines;  // of the list's entries, in order
  std::string name;
  uint64_t size;
  std::string facts;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.label;
}

class FactsLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FactsLayoutTest, NewEntryTakesTheColumnsOfTheList) {
  const LayoutCase& c = GetParam();
  LayoutLearner learner;
  for (const std::string& line : c.firstLines) learner.See(line);
  EXPECT_EQ(FactsOf(learner.Layout(), c.name, c.size, LocalDateTime{2026, 12, 5, 9, 0, 0}),
            c.facts);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FactsLayoutTest,
    ::testing::Values(
        LayoutCase{"EmptyListGetsTheSampleBoardsLayout",
                   {},
                   "NEW.ZIP",
                   321,
                   "NEW.ZIP          321  12-05-26"},
        LayoutCase{"RightAlignedSizes",
                   {"GAME.ZIP       23456  11-30-26    Arcade shooter",
                    "README.TXT      2100  12-05-26    A guide"},
                   "NEWFILE.ZIP",
                   7,
                   "NEWFILE.ZIP        7  12-05-26"},
        LayoutCase{"NarrowColumnsOfTheTestBoard",
                   {"GAME.ZIP   12345  12-01-26          An arcade game"},
                   "A.ZIP",
                   99,
                   "A.ZIP         99  12-05-26"},
        LayoutCase{"LeftAlignedSizes",
                   {"A.ZIP    123     01-02-26  One", "B.ZIP    45678   01-03-26  Two"},
                   "C.ZIP",
                   9,
                   "C.ZIP    9       12-05-26"},
        LayoutCase{"DayFirstSeenInAnyEntry",
                   {"A.ZIP  100  25.11.26  One", "B.ZIP  200  01.12.26  Two"},
                   "C.ZIP",
                   300,
                   "C.ZIP  300  05.12.26"},
        LayoutCase{"YearFirstWithSlashes",
                   {"A.ZIP   1,234 2026/11/30 One"},
                   "BIG.ARJ",
                   1234567,
                   "BIG.ARJ 1,234,567 2026/12/05"},
        LayoutCase{"FourDigitYear",
                   {"A.ZIP       100 11-30-2026 One"},
                   "B.ZIP",
                   5,
                   "B.ZIP         5 12-05-2026"},
        LayoutCase{"TheLatestEntryDecides",
                   {"OLD.ZIP 1 1-1-90 old style", "A.ZIP          100  11-30-26    New style"},
                   "B.ZIP",
                   5,
                   "B.ZIP            5  12-05-26"},
        LayoutCase{"EntriesWithoutFactsTeachNothing",
                   {"GAME.ZIP                          Arcade shooter 1994"},
                   "NEW.ZIP",
                   321,
                   "NEW.ZIP          321  12-05-26"},
        LayoutCase{"ASizeTooLongPushesTheDateOn",
                   {"A.ZIP    100  11-30-26"},
                   "HUGE.ZIP",
                   123456789,
                   "HUGE.ZIP 123456789 12-05-26"}));

TEST(NewEntryLinesTest, DescriptionIsWrappedFromColumn35) {
  const std::string facts = "NEW.ZIP          321  12-05-26";
  EXPECT_EQ(NewEntryLines(facts, ""), (std::vector<std::string>{facts}));
  EXPECT_EQ(NewEntryLines(facts, "  A  game with   forty levels of non-stop action and a joystick"),
            (std::vector<std::string>{
                First(facts, "A game with forty levels of non-stop").substr(0, 34 + 36),
                More("action and a joystick")}));
}

TEST(DosFileNameTest, EightThreeOfTheCharactersDosAllows) {
  for (const char* name : {"NEWFILE.ZIP", "newfile.zip", "A", "README", "X.C", "$!#%&'(-.@^_",
                           "{~}`.ZIP", "12345678.123"})
    EXPECT_TRUE(IsDosFileName(name)) << name;
  for (const char* name :
       {"", ".ZIP", "TOOLONGNAME.ZIP", "A.ZIPX", "A.B.C", "A.", "MY FILE.ZIP", "A+B.ZIP", "A,B.ZIP",
        "A[1].ZIP", "NUL", "nul.txt", "COM1.ZIP", "LPT9", "CLOCK$", "caf\xc3\xa9.zip", "A\tB"})
    EXPECT_FALSE(IsDosFileName(name)) << name;
}

constexpr int64_t kNoonDec20 = int64_t{1797768000} * 1'000'000'000;  // 2026-12-20 12:00 UTC

// The upload area UP with one listed upload, and what a caller left there without an entry.
struct UnlistedBoard : SortBoard {
  UnlistedBoard() {
    host.AddFile("UP/FILES.LST", Lines({First("LISTED.ZIP   100  12-01-26", "Nothing here")}));
    Upload("LISTED.ZIP");
  }
  void Unlisted(const std::string& name, const std::string& bytes = "12345") {
    Upload(name, bytes);
    host.SetMtime("UP/" + name, kNoonDec20);
  }
  std::string UploadList() const { return host.Bytes("UP/FILES.LST"); }
  static std::string Added(const std::string& name, const std::string& size) {
    std::string facts = name;
    facts.resize(16 - size.size(), ' ');
    return MakeRecord(facts + size + "  12-20-26");
  }
};

const std::vector<std::string> kAddArgs = {"/BATCH", "/R-", "/Z-", "/ADD"};

TEST(AddUnlistedTest, UnlistedUploadsAreListedOnceAndSorted) {
  UnlistedBoard b;
  b.Unlisted("NEW.ZIP");
  b.Unlisted("other.arj", "xy");
  EXPECT_EQ(b.Sort(kAddArgs), kExitNormal);
  EXPECT_EQ(b.LogAfterHeader(),
            "NEW.ZIP         added to UP\\FILES.LST\r\n"
            "OTHER.ARJ       added to UP\\FILES.LST\r\n"
            "Insufficient matches to move UP\\LISTED.ZIP\r\n"
            "Insufficient matches to move UP\\NEW.ZIP\r\n"
            "Insufficient matches to move UP\\OTHER.ARJ\r\n");
  const std::string listed = Records({First("LISTED.ZIP   100  12-01-26", "Nothing here")});
  EXPECT_EQ(b.UploadList(),
            listed + UnlistedBoard::Added("NEW.ZIP", "5") + UnlistedBoard::Added("OTHER.ARJ", "2"));
  // Once listed, nothing more is added.
  b.host.AddFile("kovra.log", "");
  EXPECT_EQ(b.Sort(kAddArgs), kExitNormal);
  EXPECT_EQ(b.UploadList(),
            listed + UnlistedBoard::Added("NEW.ZIP", "5") + UnlistedBoard::Added("OTHER.ARJ", "2"));
}

TEST(AddUnlistedTest, WithoutTheOptionNothingIsAdded) {
  UnlistedBoard b;
  b.Unlisted("NEW.ZIP");
  const std::string before = b.UploadList();
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.UploadList(), before);
}

// With /DIZ the added entry's description is the archive's FILE_ID.DIZ, and it is sorted by it;
// an archive whose FILE_ID.DIZ cannot be read is added without one and told of by the scan.
TEST(AddUnlistedTest, WithDizTheAddedEntryTakesTheArchivesDescription) {
  UnlistedBoard b;
  MakeRealArchiveWriter(b.host, nullptr)
      ->Create(ArchiveKind::Zip, "UP/STAR.ZIP", "FILE_ID.DIZ", "An arcade\r\nshooter\r\n");
  b.host.SetMtime("UP/STAR.ZIP", kNoonDec20);
  b.Unlisted("BROKEN.ZIP", "no archive");
  const std::string size = std::to_string(b.host.Bytes("UP/STAR.ZIP").size());
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/Z-", "/ADD", "/DIZ"}), kExitNormal);
  EXPECT_EQ(b.LogAfterHeader(),
            "BROKEN.ZIP      added to UP\\FILES.LST\r\n"
            "STAR.ZIP        added to UP\\FILES.LST\r\n"
            "Insufficient matches to move UP\\LISTED.ZIP\r\n"
            "BROKEN.ZIP     FILE_ID.DIZ not taken: not a ZIP archive UP\\BROKEN.ZIP: no end of "
            "central directory record at offset 10\r\n"
            "Insufficient matches to move UP\\BROKEN.ZIP\r\n"
            "STAR.ZIP        moved to GAMES\\ with 2 matches!\r\n");
  std::string facts = "STAR.ZIP";
  facts.resize(16 - size.size(), ' ');
  EXPECT_EQ(b.ListOr("GAMES/FILES.LST"),
            Records({First(facts + size + "  12-20-26", "An arcade shooter")}));
}

// What lies in an upload directory and is no upload to add, and what gets a line of its own.
TEST(AddUnlistedTest, OnlyRegularUploadsWithDosNamesNobodyWritesAreAdded) {
  UnlistedBoard b;
  b.Unlisted(".listing");
  b.Unlisted("Listed.Zip");  // another spelling of a listed name
  b.Unlisted("new.zip", "1234567");
  b.Unlisted("New.Zip");  // the lookup of NEW.ZIP finds New.Zip, the first in byte order
  b.Unlisted("Linux name.tar.gz");
  b.Unlisted("GROWING.ZIP");
  b.host.SetWriter("UP/GROWING.ZIP", true);
  b.host.AddDirectory("UP/SUB");
  b.host.AddLink("UP/LINK.ZIP");
  // The third area shares the upload directory: what its list holds was retained there.
  b.host.AddFile("UP/LOCAL.LST", Lines({First("KEPT.ZIP  5  12-01-26", "For the sysop")}));
  b.Unlisted("KEPT.ZIP");
  EXPECT_EQ(b.Sort(kAddArgs), kExitNormal);
  const std::string log = b.LogAfterHeader();
  EXPECT_EQ(log.substr(0, log.find("Insufficient")),
            "GROWING.ZIP    is still being uploaded, not added to UP\\FILES.LST\r\n"
            "Linux name.tar.gz is not a DOS file name, not added to UP\\FILES.LST\r\n"
            "NEW.ZIP         added to UP\\FILES.LST\r\n");
  EXPECT_EQ(b.UploadList().substr(78), UnlistedBoard::Added("NEW.ZIP", "5"));
}

struct Killed {};

// However far the append got when the run was killed, the next run finishes it: each upload is
// listed once, and no torn piece of the entry is taken for one of its own.
TEST(AddUnlistedTest, KilledInTheMiddleOfTheAppendListsEachUploadOnce) {
  const std::string added = UnlistedBoard::Added("NEW.ZIP", "5");
  for (size_t written : {size_t{0}, size_t{3}, size_t{30}, added.size()}) {
    UnlistedBoard b;
    b.Unlisted("NEW.ZIP");
    bool killed = false;
    b.host.hook = [&](const std::string& op, const std::string& path) {
      if (killed || op != "write" || path != "UP/FILES.LST") return;
      killed = true;
      b.host.AppendAsAnother(path, added.substr(0, written));
      throw Killed{};
    };
    EXPECT_THROW(b.Sort(kAddArgs), Killed) << written;
    b.host.hook = nullptr;
    b.host.AddFile("kovra.log", "");
    EXPECT_EQ(b.Sort(kAddArgs), kExitNormal) << written;
    EXPECT_EQ(b.LogAfterHeader(),
              "Insufficient matches to move UP\\LISTED.ZIP\r\n"
              "Insufficient matches to move UP\\NEW.ZIP\r\n")
        << written;
    EXPECT_EQ(b.UploadList(),
              Records({First("LISTED.ZIP   100  12-01-26", "Nothing here")}) + added)
        << written;
  }
}

// Killed after the append, before the area's journal was begun afresh: the step in the journal
// is found done, and the entry is not appended again.
TEST(AddUnlistedTest, KilledAfterTheAppendListsTheUploadOnce) {
  UnlistedBoard b;
  b.Unlisted("NEW.ZIP");
  b.host.hook = [](const std::string& op, const std::string& path) {
    if (op == "rename" && path == "UP/FILES.LST") throw Killed{};
  };
  EXPECT_THROW(b.Sort(kAddArgs), Killed);
  b.host.hook = nullptr;
  b.host.AddFile("kovra.log", "");
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/Z-"}), kExitNormal);
  EXPECT_EQ(b.UploadList(), Records({First("LISTED.ZIP   100  12-01-26", "Nothing here")}) +
                                UnlistedBoard::Added("NEW.ZIP", "5"));
}

// An append that fails is taken back whole; the area is sorted all the same.
TEST(AddUnlistedTest, FailedAppendIsTakenBack) {
  UnlistedBoard b;
  b.Unlisted("NEW.ZIP");
  const std::string sorted = Records({First("LISTED.ZIP   100  12-01-26", "Nothing here")});
  b.host.tearWrites = true;
  // Every try of the append fails; the list that the sort writes anew takes its entries.
  bool renamed = false;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    renamed = renamed || (op == "rename" && path == "UP/FILES.LST");
    if (!renamed && op == "write" && path == "UP/FILES.LST")
      throw RunError("cannot write", path, "disk full");
  };
  EXPECT_EQ(b.Sort(kAddArgs), kExitFailures);
  const std::string log = b.LogAfterHeader();
  EXPECT_EQ(log.substr(0, log.find("\r\n")), "NEW.ZIP        could not be added to UP\\FILES.LST");
  EXPECT_EQ(b.UploadList(), sorted);
}

}  // namespace
}  // namespace kovra
