// What a run does when what it depends on fails under it: a journal or a flush that cannot be
// written, a board program that appends while the list is sorted, an upload that grows after it
// was copied, upload lists that share a directory.
#include <gtest/gtest.h>

#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::ConsoleLine;
using testing::First;
using testing::More;
using testing::Records;
using testing::SortBoard;

struct Killed {};

bool IsJournal(const std::string& path) {
  return path.rfind("kovra.state/", 0) == 0;
}

// A full disk under the journal: nothing more of the area moves, the entries not handled stay in
// the temporary list, and once there is room again the next run sorts them, doubling nothing.
TEST(JournalFailureTest, StopsTheAreaAndTheNextRunGoesOn) {
  SortBoard b;
  b.host.linksSupported = false;  // every move a copy: a double would be two files
  std::vector<std::string> entries;
  for (int i = 0; i < 6; ++i) {
    std::string name = "T" + std::to_string(i) + ".ZIP";
    entries.push_back(First(name, "Disk backup"));
    b.Upload(name, "bytes of " + name);
  }
  b.host.AddFile("UP/FILES.LST", Records(entries));
  int journalWrites = 0;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (op == "write" && IsJournal(path) && ++journalWrites > 4)
      throw RunError("cannot write", path, "No space left on device");
  };
  b.clock.seconds = 3;
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_TRUE(b.host.Has("UP/temp.kvr"));
  ASSERT_FALSE(b.console.Warnings().empty());
  EXPECT_EQ(b.console.Warnings().back(),
            "kovra: Area UP\\ is not sorted to its end: its journal cannot be written: cannot "
            "write kovra.state/area-33a9bba8169408d7.jnl: No space left on device; the next run "
            "goes on where this one stopped");
  b.host.hook = nullptr;
  b.clock.seconds += 60;
  EXPECT_EQ(b.Sort(), kExitNormal);
  for (int i = 0; i < 6; ++i) {
    std::string name = "T" + std::to_string(i) + ".ZIP";
    EXPECT_TRUE(b.host.Has("UTILS/" + name)) << name;
    EXPECT_FALSE(b.host.Has("UP/" + name)) << name;
  }
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), Records(entries));
  EXPECT_FALSE(b.host.Has("UP/temp.kvr"));
}

// A flush that fails (an I/O error on the area's list) leaves every old name of the batch in
// place; the next run finishes the moves.
TEST(FlushFailureTest, NoOldNameGoesAndTheNextRunFinishes) {
  SortBoard b;
  const std::vector<std::string> entries = {First("A.ZIP", "Disk backup"),
                                            First("B.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entries));
  b.Upload("A.ZIP");
  b.Upload("B.ZIP");
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (op == "sync" && path == "UTILS/FILES.LST") throw RunError("cannot flush", path, "EIO");
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_TRUE(b.host.Has("UP/A.ZIP"));
  EXPECT_TRUE(b.host.Has("UP/B.ZIP"));
  ASSERT_FALSE(b.console.Warnings().empty());
  EXPECT_EQ(b.console.Warnings().back(),
            "kovra: Area UP\\ is not sorted to its end: a flush failed: cannot flush "
            "UTILS/FILES.LST: EIO; the next run goes on where this one stopped");
  b.host.hook = nullptr;
  b.clock.seconds += 60;
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_FALSE(b.host.Has("UP/A.ZIP"));
  EXPECT_FALSE(b.host.Has("UP/B.ZIP"));
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), Records(entries));
}

// A board program that opened the list before the run appends an entry after the scan has
// read to the end: it lands in the renamed list and must end up listed, once.
TEST(LateAppendTest, AnEntryAppendedToTheRenamedListIsCarriedIntoTheList) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Records({First("A.ZIP", "Disk backup")}));
  b.Upload("A.ZIP");
  b.Upload("LATE.ZIP");
  const std::string late = Records({First("LATE.ZIP", "Arrived during the sort")});
  bool appended = false;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (!appended && op == "sync" && path == "UTILS/FILES.LST") {
      appended = true;
      b.host.AppendAsAnother("UP/temp.kvr", late);
    }
  };
  EXPECT_EQ(b.Sort(), kExitNormal);
  ASSERT_TRUE(appended);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), late);
  EXPECT_TRUE(b.host.Has("UP/LATE.ZIP"));
  // The next run sorts it like any other entry.
  b.host.hook = nullptr;
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), late);
}

// An upload that a writer Kovra cannot see adds to after it was copied to another file system:
// the copy and its entry in the area are taken back, and the upload stays with its entry.
TEST(CopiedUploadTest, OneThatGrowsBeforeItsOldNameGoesIsTakenBack) {
  SortBoard b;
  b.host.linksSupported = false;
  b.host.leasesSupported = false;
  const std::vector<std::string> entry = {First("A.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entry));
  b.Upload("A.ZIP", "the first half");
  bool grown = false;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (grown || op != "sync" || path != "UTILS/FILES.LST") return;
    grown = true;
    b.host.AppendAsAnother("UP/A.ZIP", " and more");
  };
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/A.ZIP"), "the first half and more");
  EXPECT_FALSE(b.host.Has("UTILS/A.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), "");
  EXPECT_EQ(b.Messages(), (std::vector<ConsoleLine>{
                              {"A.ZIP           moved to UTILS\\ with 2 matches!", 2, 0},
                              {"A.ZIP          is still being uploaded, left in UP\\", 4, 0}}));
}

// Copies wait for one flush like links, so an upload that grows before its old name goes has
// later entries behind its own in the area's list, this run's or a board program's: only its own
// entry goes, wherever it stands, and the line before it keeps its end.
TEST(CopiedUploadTest, TheBatchSharesOneFlushAndTakesBackOnlyTheOneThatGrew) {
  struct Case {
    const char* what;
    std::string utilsBefore;  // the area's list before the run
    std::string grows;        // the upload a writer adds to at the batch's flush, or none
    std::string foreign;      // what a board program appends to the area's list then
    std::string utilsAfter;
    int listSyncs;
    bool opensOnly = false;  // the writer opens the upload then, and has written nothing yet
  };
  const std::string a = Records({First("A.ZIP", "Disk backup")});
  const std::string b = Records({First("B.ZIP", "Disk backup"), More("second line")});
  const std::string c = Records({First("C.ZIP", "Disk backup")});
  const std::string old = First("OLD.ZIP", "Disk backup, listed before");
  const std::string f = Records({First("BOARD.ZIP", "Listed by the board program")});
  const std::vector<Case> cases = {
      {"nothing grows", "", "", "", a + b + c, 1},
      {"the middle one grows", "", "B.ZIP", "", a + c, 2},
      {"the last one, behind a board program's entry", "", "C.ZIP", f, a + b + f, 2},
      {"the first, after a last line without its end", old, "A.ZIP", "", old + "\r\n" + b + c, 2},
      {"the middle one is opened for writing", "", "B.ZIP", "", a + c, 2, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    SortBoard board;
    board.host.linksSupported = false;
    board.host.leasesSupported = t.opensOnly;  // else the writer is one no lease can show
    board.host.AddFile("UP/FILES.LST", a + b + c);
    for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"})
      board.Upload(name, "bytes of " + std::string(name));
    if (!t.utilsBefore.empty()) board.host.AddFile("UTILS/FILES.LST", t.utilsBefore);
    int syncs = 0;
    board.host.hook = [&](const std::string& op, const std::string& path) {
      if (op != "sync" || path != "UTILS/FILES.LST" || ++syncs > 1) return;
      if (t.opensOnly) {
        board.host.SetWriter("UP/" + t.grows, true);
      } else if (!t.grows.empty()) {
        board.host.AppendAsAnother("UP/" + t.grows, " and more");
      }
      if (!t.foreign.empty()) board.host.AppendAsAnother("UTILS/FILES.LST", t.foreign);
    };
    EXPECT_EQ(board.Sort(), kExitNormal);
    EXPECT_EQ(syncs, t.listSyncs);
    EXPECT_EQ(board.host.Bytes("UTILS/FILES.LST"), t.utilsAfter);
    for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"}) {
      const bool grew = t.grows == name;
      EXPECT_EQ(board.host.Has(std::string("UP/") + name), grew) << name;
      EXPECT_EQ(board.host.Has(std::string("UTILS/") + name), !grew) << name;
    }
    if (t.grows.empty()) {
      EXPECT_EQ(board.host.Bytes("UP/FILES.LST"), "");
      continue;
    }
    EXPECT_EQ(board.host.Bytes("UP/" + t.grows),
              "bytes of " + t.grows + (t.opensOnly ? "" : " and more"));
    EXPECT_EQ(board.host.Bytes("UP/FILES.LST"), t.grows == "A.ZIP"   ? a
                                                : t.grows == "B.ZIP" ? b
                                                                     : c);
    ASSERT_FALSE(board.Messages().empty());
    EXPECT_EQ(board.Messages().back().text,
              PaddedName(t.grows) + "is still being uploaded, left in UP\\");
  }
}

// Three entries of one area whose uploads can only be copied (no links, no leases), B's entry
// of two lines.
struct CopiedEntries {
  std::string a = Records({First("A.ZIP", "Disk backup")});
  std::string b = Records({First("B.ZIP", "Disk backup"), More("second line")});
  std::string c = Records({First("C.ZIP", "Disk backup")});

  void Lay(SortBoard& board) const {
    board.host.linksSupported = false;
    board.host.leasesSupported = false;
    board.host.AddFile("UP/FILES.LST", a + b + c);
    for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"})
      board.Upload(name, "bytes of " + std::string(name));
  }
};

// Two uploads of one batch grow: taking back the first moves the second's entry up in the list,
// and the second is still found where it now stands.
TEST(CopiedUploadTest, TwoThatGrowInOneBatchAreBothTakenBack) {
  const CopiedEntries entries;
  const std::string &a = entries.a, &b = entries.b, &c = entries.c;
  SortBoard board;
  entries.Lay(board);
  bool grown = false;
  board.host.hook = [&](const std::string& op, const std::string& path) {
    if (grown || op != "sync" || path != "UTILS/FILES.LST") return;
    grown = true;
    board.host.AppendAsAnother("UP/A.ZIP", " and more");
    board.host.AppendAsAnother("UP/B.ZIP", " and more");
  };
  EXPECT_EQ(board.Sort(), kExitNormal);
  EXPECT_EQ(board.host.Bytes("UTILS/FILES.LST"), c);
  EXPECT_EQ(board.host.Bytes("UP/FILES.LST"), a + b);
  for (const char* name : {"A.ZIP", "B.ZIP"}) {
    EXPECT_EQ(board.host.Bytes(std::string("UP/") + name),
              "bytes of " + std::string(name) + " and more");
    EXPECT_FALSE(board.host.Has(std::string("UTILS/") + name)) << name;
  }
  EXPECT_TRUE(board.host.Has("UTILS/C.ZIP"));
  EXPECT_FALSE(board.host.Has("UP/C.ZIP"));
}

// A run killed while it takes a copy back, its entry in the middle of the area's list: after the
// next run each upload lies in one area and is listed there once, the one that grew whole.
TEST(CopiedUploadTest, AKillWhileOneIsTakenBackIsFinishedByTheNextRun) {
  const CopiedEntries entries;
  auto listed = [](const std::string& list, const std::string& name) {
    int count = 0;
    for (size_t at = 0; at < list.size(); at += kRecordLength)
      count += list.compare(at, name.size() + 1, name + " ") == 0;
    return count;
  };
  const std::vector<std::pair<std::string, std::string>> kills = {
      {"truncate", "UTILS/FILES.LST"},  // the entries behind it moved up, the list not yet cut
      {"sync", "UP/FILES.LST"},         // written back, not yet on the disk
  };
  for (const auto& [op, path] : kills) {
    SCOPED_TRACE(op + " " + path);
    SortBoard board;
    entries.Lay(board);
    bool grown = false, killed = false;
    board.host.hook = [&](const std::string& o, const std::string& p) {
      if (!grown && o == "sync" && p == "UTILS/FILES.LST") {
        grown = true;
        board.host.AppendAsAnother("UP/B.ZIP", " and more");
      } else if (grown && !killed && o == op && p == path) {
        killed = true;
        throw Killed{};
      }
    };
    EXPECT_THROW(board.Sort(), Killed);
    board.host.hook = nullptr;
    EXPECT_EQ(board.Sort(), kExitNormal);
    for (const std::string name : {"A.ZIP", "B.ZIP", "C.ZIP"}) {
      const bool up = board.host.Has("UP/" + name);
      EXPECT_NE(up, board.host.Has("UTILS/" + name)) << name;
      const std::string& here = board.host.Bytes(up ? "UP/FILES.LST" : "UTILS/FILES.LST");
      const std::string& there = board.host.Bytes(up ? "UTILS/FILES.LST" : "UP/FILES.LST");
      EXPECT_EQ(listed(here, name), 1) << name;
      EXPECT_EQ(listed(there, name), 0) << name;
      EXPECT_EQ(board.host.Bytes((up ? "UP/" : "UTILS/") + name),
                "bytes of " + name + (name == "B.ZIP" ? " and more" : ""));
    }
  }
}

// Two upload lists in one directory: a run killed in the second area leaves that area's
// temporary list, which the first area's recovery must not take for its own.
TEST(SharedListDirectoryTest, EachAreaRecoversIntoItsOwnList) {
  SortBoard b;
  b.host.AddDirectory("UP2");
  b.host.AddDirectory("LISTS");
  b.host.AddFile("KOVRA.CFG", testing::Lines({"#UP", "#LISTS\\UP1.LST", "#UP2", "#LISTS\\UP2.LST",
                                              "GAMES", "GAMES\\FILES.LST", "KEYS\\GAMES.KEY",
                                              "UTILS", "UTILS\\FILES.LST", "KEYS\\UTILS.KEY"}));
  const std::vector<std::string> one = {First("A.ZIP", "Disk backup"), First("B.ZIP", "Nothing")};
  const std::vector<std::string> two = {First("C.ZIP", "Arcade game"), First("D.ZIP", "Nothing"),
                                        First("E.ZIP", "Disk backup")};
  b.host.AddFile("LISTS/UP1.LST", Records(one));
  b.host.AddFile("LISTS/UP2.LST", Records(two));
  for (const char* name : {"A.ZIP", "B.ZIP"}) b.host.AddFile(std::string("UP/") + name, name);
  for (const char* name : {"C.ZIP", "D.ZIP", "E.ZIP"})
    b.host.AddFile(std::string("UP2/") + name, name);
  b.host.hook = [](const std::string& op, const std::string& path) {
    if (op == "link" && path == "UP2/E.ZIP") throw Killed{};
  };
  EXPECT_THROW(b.Sort(), Killed);
  b.host.hook = nullptr;
  ASSERT_TRUE(b.host.Has("LISTS/temp.kvr"));
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_FALSE(b.host.Has("LISTS/temp.kvr"));
  EXPECT_EQ(b.host.Bytes("LISTS/UP1.LST"), Records({one[1]}));
  EXPECT_EQ(b.host.Bytes("LISTS/UP2.LST"), Records({two[1]}));
  EXPECT_TRUE(b.host.Has("GAMES/C.ZIP"));
  EXPECT_TRUE(b.host.Has("UTILS/E.ZIP"));
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), Records({one[0], two[2]}));
  EXPECT_EQ(b.console.Warnings(), std::vector<std::string>{});
}

// The descriptions of a batch of moves share one flush: when it fails, that is one failure of the
// run, not one per archive. The trap retries it (each archive alone) and the run goes on.
TEST(DescriptionBatchTest, ASharedFailureIsOneFailure) {
  SortBoard b;
  std::vector<std::string> entries;
  for (int i = 0; i < 7; ++i) {
    std::string name = "T" + std::to_string(i) + ".ZIP";
    entries.push_back(First(name, "Disk backup"));
    b.Upload(name);
  }
  b.host.AddFile("UP/FILES.LST", Records(entries));
  b.archives.batchFailure = RunError("cannot flush", "UTILS", "Input/output error");
  EXPECT_EQ(b.Sort({"/BATCH", "/R-"}), kExitNormal);
  EXPECT_EQ(b.archives.dizWrites.size(), 7u);
  // Passed over at once (no retry within five seconds of the last one), every archive says so.
  SortBoard c;
  c.host.AddFile("UP/FILES.LST", Records(entries));
  for (int i = 0; i < 7; ++i) c.Upload("T" + std::to_string(i) + ".ZIP");
  c.archives.batchFailure = RunError("cannot flush", "UTILS", "Input/output error");
  c.clock.seconds = 3;
  EXPECT_EQ(c.Sort({"/BATCH", "/R-"}), kExitFailures);
  EXPECT_TRUE(c.archives.dizWrites.empty());
  int said = 0;
  for (const ConsoleLine& line : c.Messages())
    said += line.text.find("has no new FILE_ID.DIZ: cannot flush UTILS: Input/output error") !=
            std::string::npos;
  EXPECT_EQ(said, 7);
}

// A failure says why, on standard error and in the log, and the run's exit status tells a
// scheduled run that something needs the sysop; decisions alone leave it at 0.
TEST(FailureCauseTest, IsToldAndSetsTheExitStatus) {
  SortBoard b;
  const std::vector<std::string> entries = {First("A.ZIP", "Disk backup"),
                                            First("ODD.ZIP", "Nothing"), First("GONE.ZIP", "Disk")};
  b.host.AddFile("UP/FILES.LST", Records(entries));
  b.Upload("A.ZIP");
  b.Upload("ODD.ZIP");
  b.host.hook = [](const std::string& op, const std::string& path) {
    if (op == "link" && path == "UP/A.ZIP")
      throw RunError("cannot link UP/A.ZIP to", "UTILS/A.ZIP", "Read-only file system");
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_EQ(b.console.Warnings(),
            std::vector<std::string>{"kovra: A.ZIP could not be moved to UTILS\\: cannot link "
                                     "UP/A.ZIP to UTILS/A.ZIP: Read-only file system"});
  EXPECT_EQ(b.console.Summary(),
            "kovra: 3 entries: 0 moved, 0 retained, 1 left in the upload areas, 1 not found, 1 "
            "failed");
  EXPECT_EQ(b.LogAfterHeader(),
            "A.ZIP          could not be moved to UTILS\\\r\n"
            "  cannot link UP/A.ZIP to UTILS/A.ZIP: Read-only file system\r\n"
            "Insufficient matches to move UP\\ODD.ZIP\r\n"
            "GONE.ZIP       Not found in directory UP\\!\r\n");
  // The same board without the failure: only decisions, exit status 0.
  b.host.hook = nullptr;
  b.console.errors.clear();
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.console.Summary(),
            "kovra: 2 entries: 1 moved, 0 retained, 1 left in the upload areas, 0 not found, 0 "
            "failed");
}

// A writer that opens the upload's name for each chunk, with no lease to show it: a chunk that
// comes after the upload was linked into its area, before the batch removes the old name, means
// the upload is not done. Its second name and its entry in the area go again, and it stays.
TEST(LinkedUploadTest, OneThatGrowsBeforeItsOldNameGoesIsTakenBack) {
  SortBoard b;
  b.host.leasesSupported = false;
  const std::vector<std::string> entry = {First("A.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entry));
  b.Upload("A.ZIP", "the first chunk");
  bool grown = false;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (grown || op != "sync" || path != "UTILS/FILES.LST") return;
    grown = true;
    b.host.AppendAsAnother("UP/A.ZIP", ", the next");
  };
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/A.ZIP"), "the first chunk, the next");
  EXPECT_FALSE(b.host.Has("UTILS/A.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), "");
  EXPECT_EQ(b.Messages(), (std::vector<ConsoleLine>{
                              {"A.ZIP           moved to UTILS\\ with 2 matches!", 2, 0},
                              {"A.ZIP          is still being uploaded, left in UP\\", 4, 0}}));
  // Once it is whole, the next run moves it.
  b.host.hook = nullptr;
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UTILS/A.ZIP"), "the first chunk, the next");
  EXPECT_FALSE(b.host.Has("UP/A.ZIP"));
}

}  // namespace
}  // namespace kovra
