// The invariant check that the kill, fault and concurrency tests stand on: a board sorted right
// passes, and each kind of damage is found and counted under its own figure.
#include "support/boardcheck.h"

#include <gtest/gtest.h>

#include <functional>

namespace kovra {
namespace {

using testing::ArchiveState;
using testing::BoardExpectations;
using testing::BoardFindings;
using testing::BoardLayout;
using testing::BoardTree;

// A record is 76 characters padded with blanks plus CR LF, 78 bytes in all; a longer line is cut.
// The case that resizes a list to 78 - 2 relies on this to remove just the line end.
std::string Record(std::string line) {
  line.resize(76, ' ');
  return line + "\r\n";
}

// The name fills the first 34 columns and the description follows. `lines` counts the first record
// too, so `Entry("B.ZIP", 3)` is one named record and two continuations, 234 bytes. A continuation
// has blanks where the name would be.
std::string Entry(const std::string& name, int lines = 1) {
  std::string head = name;
  head.resize(34, ' ');
  std::string text = Record(head + "Description of " + name);
  for (int n = 1; n < lines; ++n) text += Record(std::string(34, ' ') + "more text");
  return text;
}

// UP is the upload area; GAMES an area; a third area keeps its files in UP and lists them in
// LOCAL.LST. A.ZIP moved to GAMES, B.ZIP was written back, C.ZIP retained, D.ZIP not found.
struct Board {
  Board() {
    // The first and third areas share a directory but not a list, so a file in b/UP may be listed
    // in either.
    layout.areas = {
        {"b/UP", "b/UP/FILES.LST"}, {"b/GAMES", "b/GAMES/FILES.LST"}, {"b/UP", "b/UP/LOCAL.LST"}};
    layout.runFiles = {"b/kovra.log"};
    const std::string list = Entry("A.ZIP") + Entry("B.ZIP", 3) + Entry("C.ZIP") + Entry("D.ZIP");
    // D.ZIP has an entry here but no file, so its entry must be gone afterwards without the upload
    // counting as lost.
    before = {{"b/KOVRA.CFG", "cfg"},
              {"b/UP/FILES.LST", list},
              {"b/UP/A.ZIP", "a"},
              {"b/UP/B.ZIP", "b"},
              {"b/UP/C.ZIP", "c"}};
    // The backup repeats the whole old list, A.ZIP and D.ZIP included, and this must not count as
    // stray entries. Its records are still checked for tearing: one bare line end added to it
    // gives one torn record.
    after = {{"b/KOVRA.CFG", "cfg"},
             {"b/kovra.log", "log"},
             {"b/UP/kovra.bak", list},
             {"b/GAMES/A.ZIP", "a"},
             {"b/GAMES/FILES.LST", Entry("A.ZIP")},
             {"b/UP/B.ZIP", "b"},
             {"b/UP/FILES.LST", Entry("B.ZIP", 3)},
             {"b/UP/C.ZIP", "c"},
             {"b/UP/LOCAL.LST", Entry("C.ZIP")}};
    // On by default, so an archive without a description is counted unless a case turns this off.
    expect.requireDiz = true;
  }
  // Runs the check on the board as it stands and returns the figures that are not 0, keyed by
  // short names. A case is compared with the whole map, so damage that also shows up under a
  // second figure fails the test unless the case names it.
  std::map<std::string, int> Figures() {
    // Stands in for opening archives: a path without an entry in `archives` is intact and has a
    // description. The lookup is by exact path, so a case has to spell it as in `after`.
    auto probe = [this](const std::string& path) -> std::optional<ArchiveState> {
      auto it = archives.find(path);
      return it == archives.end() ? ArchiveState{true, true} : it->second;
    };
    BoardFindings f = CheckBoard(layout, before, after, expect, probe);
    std::map<std::string, int> all = {{"lost", f.lost},           {"doubled", f.doubled},
                                      {"unlisted", f.unlisted},   {"stray", f.strayEntries},
                                      {"torn", f.tornRecords},    {"leftovers", f.leftovers},
                                      {"nodiz", f.withoutDiz},    {"damaged", f.damaged},
                                      {"misplaced", f.misplaced}, {"altered", f.alteredEntries}};
    std::map<std::string, int> found;
    for (const auto& [name, count] : all)
      if (count != 0) found[name] = count;
    // `Clean` has to agree with the figures in both directions: true with none, false with one or
    // more.
    EXPECT_EQ(f.Clean(), found.empty()) << f.Summary();
    return found;
  }

  BoardLayout layout;
  BoardTree before;
  BoardTree after;
  BoardExpectations expect;
  std::map<std::string, ArchiveState> archives;
};

// One way to spoil a board that is otherwise sorted right, with the figures it must lead to.
struct DamageCase {
  const char* name;
  std::function<void(Board&)> damage;
  std::map<std::string, int> figures;  // only those that are not 0
};

// GoogleTest finds this by its name and argument types and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class BoardCheckTest : public ::testing::TestWithParam<DamageCase> {};

// Each case gets a new board, so damage does not carry over from one to the next.
TEST_P(BoardCheckTest, CountsTheDamage) {
  Board board;
  GetParam().damage(board);
  EXPECT_EQ(board.Figures(), GetParam().figures);
}

// Leaves the board as built; if this case fails, the figures of the others mean little.
void Nothing(Board&) {}

// Several cases differ by one step to show which figure reacts. Removing A.ZIP from GAMES gives
// one lost upload and one stray entry, since the entry still stands. A second copy in UP gives one
// doubled and one unlisted, as no list of UP names it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardCheckTest,
    ::testing::Values(DamageCase{"SortedRight", Nothing, {}},
                      DamageCase{"NamesAreCaseBlind",
                                 [](Board& b) {
                                   b.after.erase("b/GAMES/A.ZIP");
                                   b.after["b/GAMES/a.zip"] = "a";
                                   // The list is copied under its new name before the old one is
                                   // erased; the other way round the copy would be empty.
                                   b.after["b/GAMES/files.lst"] = b.after["b/GAMES/FILES.LST"];
                                   b.after.erase("b/GAMES/FILES.LST");
                                 },
                                 {}},
                      DamageCase{"AnyListOfTheDirectoryWillDo",
                                 [](Board& b) {
                                   // The entry of B.ZIP moves from one list of b/UP to the other,
                                   // with all three of its records.
                                   b.after["b/UP/FILES.LST"] = "";
                                   b.after["b/UP/LOCAL.LST"] += Entry("B.ZIP", 3);
                                 },
                                 {}},
                      DamageCase{"UploadLost",
                                 [](Board& b) { b.after.erase("b/GAMES/A.ZIP"); },
                                 {{"lost", 1}, {"stray", 1}}},
                      DamageCase{"UploadInBothDirectories",
                                 [](Board& b) { b.after["b/UP/A.ZIP"] = "a"; },
                                 {{"doubled", 1}, {"unlisted", 1}}},
                      DamageCase{"ListedInBothAreas",
                                 [](Board& b) {
                                   b.after["b/UP/A.ZIP"] = "a";
                                   // With an entry for the second copy as well, only the doubling
                                   // remains to be counted.
                                   b.after["b/UP/FILES.LST"] += Entry("A.ZIP");
                                 },
                                 {{"doubled", 1}}},
                      DamageCase{"EntryMissing",
                                 [](Board& b) { b.after["b/GAMES/FILES.LST"] = ""; },
                                 {{"unlisted", 1}}},
                      DamageCase{"EntryTwice",
                                 [](Board& b) { b.after["b/UP/LOCAL.LST"] += Entry("C.ZIP"); },
                                 {{"stray", 1}}},
                      DamageCase{"EntryWhereTheFileIsNot",
                                 [](Board& b) { b.after["b/UP/FILES.LST"] += Entry("A.ZIP"); },
                                 {{"stray", 1}}},
                      DamageCase{"DroppedEntryLeftStanding",
                                 [](Board& b) { b.after["b/UP/FILES.LST"] += Entry("D.ZIP"); },
                                 {{"stray", 1}}},
                      DamageCase{"ContinuationBeforeAnyEntry",
                                 [](Board& b) {
                                   // The record is whole, so it is not torn, but no entry stands
                                   // above it that it could continue.
                                   b.after["b/GAMES/FILES.LST"].insert(
                                       0, Record(std::string(34, ' ') + "x"));
                                 },
                                 {{"stray", 1}}},
                      DamageCase{"AppendAfterATornRecord",
                                 [](Board& b) {
                                   std::string& list = b.after["b/GAMES/FILES.LST"];
                                   // The first 40 bytes have no line end, so the next record runs
                                   // on from them: a line of 40 + 76 = 116 characters. That is one
                                   // torn record, and the surplus entry is counted as stray.
                                   list += list.substr(0, 40) + Entry("A.ZIP");
                                 },
                                 {{"torn", 1}, {"stray", 1}}},
                      DamageCase{"UnendedTail",
                                 [](Board& b) { b.after["b/UP/LOCAL.LST"].resize(78 - 2); },
                                 {{"torn", 1}}},
                      DamageCase{"TornRecordInTheBackup",
                                 [](Board& b) { b.after["b/UP/kovra.bak"] += "\r\n"; },
                                 {{"torn", 1}}},
                      DamageCase{"CopyTemporaryLeft",
                                 [](Board& b) { b.after["b/GAMES/.kovra-copy-12-1.tmp"] = "a"; },
                                 {{"leftovers", 1}}},
                      DamageCase{"ArchiveTemporaryLeft",
                                 [](Board& b) { b.after["b/GAMES/A.ZIP.x1Y2z3"] = "a"; },
                                 {{"leftovers", 1}}},
                      DamageCase{"TempListLeft",
                                 [](Board& b) { b.after["b/UP/temp.kvr"] = Entry("B.ZIP"); },
                                 {{"leftovers", 1}}},
                      DamageCase{"StopFilesLeft",
                                 [](Board& b) {
                                   // Two files of different names are counted one by one, even
                                   // though both are empty.
                                   b.after["b/UP/stopped.new"] = "";
                                   b.after["b/UP/stopped.old"] = "";
                                 },
                                 {{"leftovers", 2}}},
                      DamageCase{"NoDescription",
                                 [](Board& b) {
                                   // The first flag says that the archive is intact, the second
                                   // that it has a description.
                                   b.archives["b/GAMES/A.ZIP"] = ArchiveState{true, false};
                                 },
                                 {{"nodiz", 1}}},
                      DamageCase{"NoDescriptionWanted",
                                 [](Board& b) {
                                   b.archives["b/GAMES/A.ZIP"] = ArchiveState{true, false};
                                   // The same archive as in the case before, but now the missing
                                   // description must not be counted.
                                   b.expect.requireDiz = false;
                                 },
                                 {}},
                      DamageCase{"DamagedArchive",
                                 [](Board& b) {
                                   b.archives["b/UP/B.ZIP"] = ArchiveState{false, true};
                                 },
                                 {{"damaged", 1}}},
                      DamageCase{"Misplaced",
                                 [](Board& b) {
                                   // A.ZIP is where it is expected and B.ZIP is not, as it lies in
                                   // b/UP, so the figure is 1 and not 2. Directories are given in
                                   // upper case here although the tree has "b/GAMES".
                                   b.expect.homes["A.ZIP"] = {"B/GAMES"};
                                   b.expect.homes["B.ZIP"] = {"B/GAMES"};
                                 },
                                 {{"misplaced", 1}}},
                      DamageCase{"EntryCutShort",
                                 [](Board& b) {
                                   // The expected lines go through the same list reader as a real
                                   // list, so both sides have the same form. The key is the
                                   // directory and the file name, in upper case.
                                   b.expect.entries[{"B/UP", "B.ZIP"}] =
                                       testing::ScanList(Entry("B.ZIP", 3)).entries.front().lines;
                                   // Two whole records instead of three: nothing is torn and the
                                   // file is still listed, so only the comparison with the
                                   // expected lines can notice the loss.
                                   b.after["b/UP/FILES.LST"] = Entry("B.ZIP", 2);
                                 },
                                 {{"altered", 1}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovra
