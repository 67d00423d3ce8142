// The run's promise to lose and double nothing, road by road: the board lock, uploads still being
// written, torn appends, source names that cannot go, damaged archives, the operator's stop and
// what killed runs leave behind.
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::ConsoleLine;
using testing::First;
using testing::Lines;
using testing::More;
using testing::Records;
using testing::SortBoard;

// The refused run must leave the host byte for byte as the snapshot found it, name the holder once
// and return kExitUsage. The second half runs the same board with the lock gone, which proves that
// the refusal left nothing behind that would block or change a later sort.
TEST(BoardLockTest, ASecondRunTouchesNothingAndSaysWhoHasTheBoard) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Records({First("TOOL.ZIP", "Disk backup")}));
  b.Upload("TOOL.ZIP");
  // The lock held by the other run is on UTILS, a destination, and not on UP where the upload
  // lies. Every change has therefore to wait until the destinations are secured as well as the
  // source.
  b.host.lockedByOthers.insert("UTILS");
  const auto before = b.host.Snapshot();
  EXPECT_EQ(b.Sort(), kExitUsage);
  EXPECT_EQ(b.host.Snapshot(), before);
  ASSERT_EQ(b.console.Warnings().size(), 1u);
  EXPECT_EQ(b.console.Warnings()[0],
            "kovra: another run of Kovra (process 4242) is working on this board; it holds "
            "UTILS\\. Nothing was touched; try again when it has finished.");
  b.host.lockedByOthers.clear();
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_TRUE(b.host.Has("UTILS/TOOL.ZIP"));
}

// A file that still has a writer is put off, not failed: the exit status stays normal and the
// entry keeps its place unchanged, so that the next run can sort it.
TEST(UploadInProgressTest, StaysWithItsEntryAndIsSaidSo) {
  SortBoard b;
  const std::vector<std::string> entry = {First("TOOL.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entry));
  b.Upload("TOOL.ZIP");
  b.host.SetWriter("UP/TOOL.ZIP", true);
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.Messages(), (std::vector<ConsoleLine>{
                              {"TOOL.ZIP       is still being uploaded, left in UP\\", kRed, 0}}));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  EXPECT_FALSE(b.host.Has("UTILS/TOOL.ZIP"));
  // The writer is the one thing the test changes between the two runs, so the move that follows
  // hangs on it alone.
  b.host.SetWriter("UP/TOOL.ZIP", false);
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_TRUE(b.host.Has("UTILS/TOOL.ZIP"));
}

// An entry of two records fails while it is appended to the destination list. The part already
// written has to be cut off again, the file and its entry go back to UP, and the second entry
// still moves in the same run. One failure is enough for kExitFailures.
TEST(TornAppendTest, AFailedAppendIsCutBackSoTheNextEntryFollowsWholeRecords) {
  SortBoard b;
  const std::vector<std::string> first = {First("ONE.ZIP", "Disk backup"), More("more")};
  const std::vector<std::string> second = {First("TWO.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records({first[0], first[1], second[0]}));
  b.Upload("ONE.ZIP");
  b.Upload("TWO.ZIP");
  b.host.AddFile("UTILS/FILES.LST", Records({First("OLD.ZIP", "here before")}));
  b.host.tearWrites = true;
  int utilsWrites = 0;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    // The counter stands last in the condition, so it rises only for writes to this list. The
    // first such write fails and the later ones, TWO.ZIP's among them, go through.
    if (op == "write" && path == "UTILS/FILES.LST" && ++utilsWrites == 1)
      throw RunError("cannot write", path, "No space left on device");
  };
  b.clock.seconds = 3;  // no retry: the failure is passed over at once
  EXPECT_EQ(b.Sort(), kExitFailures);
  // Had a piece of ONE.ZIP's records stayed, TWO.ZIP's record would follow a fragment instead of
  // the end of OLD.ZIP's.
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), Records({First("OLD.ZIP", "here before"), second[0]}));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(first));
  EXPECT_TRUE(b.host.Has("UP/ONE.ZIP"));
  EXPECT_FALSE(b.host.Has("UTILS/ONE.ZIP"));
}

// The move adds the new name and the new list entry before it takes the old name away. When that
// last step fails, nothing is rolled back: the file stands under both names and both lists
// describe it, until a later run completes the removal.
TEST(SourceRemovalTest, AnOldNameThatCannotGoIsReportedAndListedWhereItStays) {
  SortBoard b;
  const std::vector<std::string> entry = {First("TOOL.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entry));
  b.Upload("TOOL.ZIP");
  b.host.hook = [](const std::string& op, const std::string& path) {
    // Only this one removal fails, so the steps before it, placing the file in UTILS and appending
    // its entry, have been done by then.
    if (op == "remove" && path == "UP/TOOL.ZIP") throw RunError("cannot delete", path, "EIO");
  };
  EXPECT_EQ(b.Sort(), kExitFailures);
  EXPECT_EQ(b.Messages(),
            (std::vector<ConsoleLine>{{"TOOL.ZIP        moved to UTILS\\ with 2 matches!", 2, 0},
                                      {"TOOL.ZIP       could not be removed from UP\\", 4, 0}}));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), Records(entry));
  // The next run finishes the move it recognises: one file under both names.
  b.host.hook = nullptr;
  b.console.lines.clear();
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_FALSE(b.host.Has("UP/TOOL.ZIP"));
  // The entry still stands here once. A second run that treated the upload as new would have
  // appended it again, or refused it as already existing.
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), Records(entry));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), "");
}

// Damage costs an archive its new description and nothing else. All seven files still move, and
// seven such reports in one run neither add up to an abort nor turn the exit status into
// kExitFailures.
TEST(DamagedArchiveTest, IsReportedAndNeverEndsTheRun) {
  SortBoard b;
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) {
    std::string name = "T" + std::to_string(i) + ".ZIP";
    lines.push_back(First(name, "Disk backup"));
    b.Upload(name);
  }
  b.host.AddFile("UP/FILES.LST", Records(lines));
  b.archives.failPut = [] { throw DamagedArchive("not a ZIP archive", "X", "no directory"); };
  EXPECT_EQ(b.Sort({"/BATCH", "/R-"}), kExitNormal);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(b.host.Has("UTILS/T" + std::to_string(i) + ".ZIP"));
  // Seven moves and seven reports make 14 messages. Index 7 is the first report, for T0.ZIP; if
  // each description were written straight after its move, that report would stand at index 1.
  ASSERT_EQ(b.Messages().size(), 14u);
  // The descriptions go in once the old names are gone, after the batch of moves.
  EXPECT_EQ(b.Messages()[7].text,
            "T0.ZIP         has no new FILE_ID.DIZ: not a ZIP archive X: no directory");
}

// The reason names the archive by its DOS path, as the board's lists and configuration do.
TEST(DamagedArchiveTest, TheReasonNamesTheDosPath) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Records({First("T.ZIP", "Disk backup")}));
  b.Upload("T.ZIP");
  b.archives.failPut = [] {
    // The exception carries the host path with a forward slash; the message expected below shows
    // UTILS\T.ZIP. The detail after it is passed on unchanged.
    throw DamagedArchive("cannot rewrite", "UTILS/T.ZIP",
                         "1,777 bytes after the end of the archive");
  };
  EXPECT_EQ(b.Sort({"/BATCH", "/R-"}), kExitNormal);
  ASSERT_EQ(b.Messages().size(), 2u);
  EXPECT_EQ(b.Messages()[1].text,
            "T.ZIP          has no new FILE_ID.DIZ: cannot rewrite UTILS\\T.ZIP: 1,777 bytes after "
            "the end of the archive");
}

// A.ZIP was already decided when the stop came, so its entry is in the new stop file and also in
// the old list kept beside it. The merged list must hold it once. B.ZIP and C.ZIP are sorted only
// in the second run, where C.ZIP moves.
TEST(StopFilesTest, TheNextRunMergesThemBackIntoTheList) {
  SortBoard b;
  const std::vector<std::string> entries = {First("A.ZIP", "Nothing"), First("B.ZIP", "Nothing"),
                                            First("C.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entries));
  for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"}) b.Upload(name);
  b.stop.stopAtPoll = 3;  // before the area, before A, before B
  EXPECT_EQ(b.Sort(), kExitStopped);
  ASSERT_TRUE(b.host.Has("UP/stopped.new"));
  ASSERT_TRUE(b.host.Has("UP/stopped.old"));
  // With 0 no poll asks for a stop, so the second run goes through to the end.
  b.stop.stopAtPoll = 0;
  b.console.lines.clear();
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_FALSE(b.host.Has("UP/stopped.new"));
  EXPECT_FALSE(b.host.Has("UP/stopped.old"));
  EXPECT_TRUE(b.host.Has("UTILS/C.ZIP"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({entries[0], entries[1]}));
  EXPECT_NE(b.host.Bytes("kovra.log")
                .find("Merged UP\\STOPPED.NEW and UP\\STOPPED.OLD back into UP\\FILES.LST"),
            std::string::npos);
}

// The clean-up doesn't depend on a move: A.ZIP matches nothing, and UTILS is cleared of the
// leftover all the same.
TEST(LeftoversTest, TemporariesOfAKilledRunGoAndTheyAreNamed) {
  SortBoard b;
  b.host.AddFile("UP/FILES.LST", Records({First("A.ZIP", "Nothing")}));
  b.Upload("A.ZIP");
  b.host.AddFile("UTILS/.kovra-copy-99-1.tmp", "half a copy");
  // This name shares the .kovra- beginning but not the form of a temporary file. The beginning
  // alone must not be enough to have a file deleted.
  b.host.AddFile("UTILS/.kovra-notours", "kept");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_FALSE(b.host.Has("UTILS/.kovra-copy-99-1.tmp"));
  EXPECT_TRUE(b.host.Has("UTILS/.kovra-notours"));
  EXPECT_EQ(
      b.console.Warnings(),
      std::vector<std::string>{
          "kovra: removed UTILS/.kovra-copy-99-1.tmp, a temporary file of an interrupted run"});
}

// Both areas read the same key file, so neither can win by its count, and /F1 then names the first
// one, the area at the root. The upload must stay in UP rather than fall through to the second
// area.
TEST(RootDirectoryTest, AnAreaThatMapsToTheHostRootIsNeverUsed) {
  SortBoard b;
  // An empty line between the groups makes the first file area's directory a lone backslash.
  b.host.AddFile("KOVRA.CFG",
                 Lines({"#UP", "#UP\\FILES.LST", "", "UTILS\\FILES.LST", "KEYS\\UTILS.KEY", "UTILS",
                        "UTILS\\FILES.LST", "KEYS\\UTILS.KEY"}));
  // The root has to exist on the host, or the area could be refused merely because its directory
  // is missing.
  b.host.AddDirectory("/");
  const std::vector<std::string> entry = {First("TOOL.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entry));
  b.Upload("TOOL.ZIP");
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/Z-", "/F1"}), kExitFailures);
  // The area is reported once for itself and once more for the upload bound for it, and the second
  // warning repeats the reason.
  EXPECT_EQ(
      b.console.Warnings(),
      (std::vector<std::string>{
          "kovra: file area 1 is not used: cannot use \\ (/): it is the host's root directory",
          "kovra: TOOL.ZIP could not be moved to \\: file area 1 is not used: cannot use \\ "
          "(/): it is the host's root directory"}));
  EXPECT_TRUE(b.host.Has("UP/TOOL.ZIP"));
  EXPECT_FALSE(b.host.Has("/TOOL.ZIP"));
}

// The linked directory belongs to the only file area, so the matching upload has nowhere else to
// go. It counts as a failed move: the entry returns to the source list and the run ends with
// kExitFailures.
TEST(LinkedDirectoryTest, AnAreaReachedThroughASymbolicLinkIsNeverUsed) {
  SortBoard b;
  b.host.AddFile("KOVRA.CFG", Lines({"#UP", "#UP\\FILES.LST", "ELSEWHERE", "UTILS\\FILES.LST",
                                     "KEYS\\UTILS.KEY"}));
  b.host.AddLink("ELSEWHERE");
  const std::vector<std::string> entry = {First("TOOL.ZIP", "Disk backup")};
  b.host.AddFile("UP/FILES.LST", Records(entry));
  b.Upload("TOOL.ZIP");
  EXPECT_EQ(b.Sort(), kExitFailures);
  ASSERT_EQ(b.console.Warnings().size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test. The wording of the reason after the path is left open, and the whole warning is printed
  // if the test fails.
  EXPECT_EQ(
      b.console.Warnings()[0].rfind("kovra: file area 1 is not used: cannot use ELSEWHERE\\", 0),
      0u)
      << b.console.Warnings()[0];
  EXPECT_EQ(
      b.Messages(),
      (std::vector<ConsoleLine>{{"TOOL.ZIP       could not be moved to ELSEWHERE\\", kRed, 0}}));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entry));
}

// While an area is sorted its list stands under temp.kvr, so both names can belong to real files
// in UP. Taken for uploads, these entries would match GAMES and carry Kovra's own list away. They
// are kept in the list, in their old order around OTHER.ZIP.
TEST(WorkingFilesTest, AnEntryNamingKovrasOwnFilesNamesNoUpload) {
  SortBoard b;
  const std::vector<std::string> entries = {First("temp.kvr", "An arcade game"),
                                            First("OTHER.ZIP", "Nothing to match"),
                                            First("FILES.LST", "An arcade game list")};
  b.host.AddFile("UP/FILES.LST", Records(entries));
  b.Upload("OTHER.ZIP");
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(b.Messages(),
            (std::vector<ConsoleLine>{
                {"temp.kvr       Unsafe file name, left in UP\\FILES.LST", kRed, 0},
                {"Insufficient matches to move UP\\OTHER.ZIP", kRed, 0},
                {"FILES.LST      Unsafe file name, left in UP\\FILES.LST", kRed, 0}}));
  EXPECT_FALSE(b.host.Has("GAMES/temp.kvr"));
  EXPECT_FALSE(b.host.Has("GAMES/FILES.LST"));
  EXPECT_EQ(b.host.Bytes("UP/kovra.bak"), Records(entries));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records(entries));
}

}  // namespace
}  // namespace kovra
