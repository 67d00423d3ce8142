// The dry run's file system: the board as it is underneath, every change in memory, the board
// never written, and a move that reads none of the upload's bytes.
#include "platform/overlayfs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "platform/runerror.h"
#include "support/failure.h"
#include "support/fakes.h"

namespace kovra {
namespace {

using testing::MemoryFileSystem;

// Takes the size from Length and the bytes from ReadAt, so the two have to agree. Cutting the
// buffer to what was read makes a short read show up as missing text, not as trailing zeros.
std::string ReadAll(FileSystem& fs, const std::string& path) {
  std::unique_ptr<InputFile> in = fs.OpenRead(path);
  std::string bytes(static_cast<size_t>(fs.Length(path)), '\0');
  size_t got = in->ReadAt(0, bytes.data(), bytes.size());
  bytes.resize(got);
  return bytes;
}

// An overlay over a small in-memory board. UP holds two files whose names differ only in case,
// which the lookup cases depend on. Tests change only the overlay, then compare the board with
// `before` or look in `asked` for what the board was called on to do.
struct OverlayTest : ::testing::Test {
  OverlayTest() {
    board.AddDirectory("UP");
    board.AddDirectory("GAMES");
    board.AddFile("UP/GAME.ZIP", "the upload's bytes");
    board.AddFile("UP/game.zip", "another upload");
    board.AddFile("GAMES/FILES.LST", "GAME1.ZIP ...\r\n");
    // Taken after the files are in place, so that any later difference comes from the test itself.
    before = board.Snapshot();
    board.hook = [this](const std::string& op, const std::string& path) {
      asked.push_back(op + " " + path);
    };
  }
  // Whether the board was asked to do `op` on `path` since the test began.
  bool Asked(const std::string& op, const std::string& path) const {
    // The whole text is compared, so `op` and `path` must be spelt exactly as the board passes
    // them to its hook.
    return std::find(asked.begin(), asked.end(), op + " " + path) != asked.end();
  }

  // Must stay ahead of `overlay`, which is constructed from it; members are built in the order of
  // their declaration.
  MemoryFileSystem board;
  OverlayFileSystem overlay{board};
  std::map<std::string, std::string> before;
  std::vector<std::string> asked;
};

TEST_F(OverlayTest, AMoveIsANewNameForTheBoardsFileAndReadsNoneOfItsBytes) {
  // A move is made of two steps: a second name for the file, then removal of the first.
  ASSERT_TRUE(overlay.Link("UP/GAME.ZIP", "GAMES/GAME.ZIP"));
  overlay.Remove("UP/GAME.ZIP");
  // These two checks have to come before ReadAll below, since reading the moved file is what
  // finally needs the board's bytes.
  EXPECT_FALSE(Asked("open", "UP/GAME.ZIP"));
  EXPECT_FALSE(Asked("read", "UP/GAME.ZIP"));
  EXPECT_EQ(overlay.Kind("UP/GAME.ZIP"), FileKind::Missing);
  FileStat moved = overlay.Stat("GAMES/GAME.ZIP");
  EXPECT_EQ(moved.kind, FileKind::Regular);
  EXPECT_EQ(moved.size, 18u);
  // The link brought the count to 2, and removing the old name brought it back to 1.
  EXPECT_EQ(moved.links, 1u);
  EXPECT_EQ(ReadAll(overlay, "GAMES/GAME.ZIP"), "the upload's bytes");
  // Removing GAME.ZIP must leave the other spelling listed, because removal goes by the exact
  // name.
  EXPECT_EQ(overlay.List("UP"), std::vector<std::string>{"game.zip"});
  EXPECT_EQ(overlay.List("GAMES"), (std::vector<std::string>{"FILES.LST", "GAME.ZIP"}));
  EXPECT_EQ(board.Snapshot(), before);
  EXPECT_TRUE(board.journal.empty()) << board.journal.front();
}

TEST_F(OverlayTest, AnAppendKeepsTheBoardsBytesAndAddsItsOwn) {
  // The returned file is a temporary that is destroyed at the end of this statement, so the append
  // is finished before anything is read back.
  overlay.OpenWrite("GAMES/FILES.LST", WriteMode::Append)->Write("GAME2.ZIP ...\r\n");
  EXPECT_EQ(ReadAll(overlay, "GAMES/FILES.LST"), "GAME1.ZIP ...\r\nGAME2.ZIP ...\r\n");
  // Reads across the seam. The first 10 bytes, "GAME1.ZIP ", are skipped; the next 5 are the end
  // of the board's line and the last 5 are the start of the appended one.
  EXPECT_EQ(overlay.ReadAt("GAMES/FILES.LST", 10, 10), "...\r\nGAME2");
  // A write into the board's part, and a cut, change the dry run's copy only.
  std::unique_ptr<OutputFile> out = overlay.OpenWrite("GAMES/FILES.LST", WriteMode::Existing);
  out->WriteAt(0, "X");
  out->Truncate(5);
  EXPECT_EQ(ReadAll(overlay, "GAMES/FILES.LST"), "XAME1");
  // Truncating to more than the present length extends the file: 5 bytes become 7, the new ones
  // zero.
  out->Truncate(7);
  // The explicit length is needed because the expected text contains zero bytes, at which a plain
  // literal would end.
  EXPECT_EQ(ReadAll(overlay, "GAMES/FILES.LST"), std::string("XAME1\0\0", 7));
  // Past the end leaves a gap of zeros; inside the file overwrites what stands there.
  out->WriteAt(9, "Z");
  // The file is 10 bytes long here, with zeros at 7 and 8. This write fills exactly that gap, and
  // the "!" at offset 10 lands on the end and makes it 11 bytes.
  out->WriteAt(7, "ab");
  out->WriteAt(10, "!");
  EXPECT_EQ(ReadAll(overlay, "GAMES/FILES.LST"), std::string("XAME1\0\0abZ!", 11));
  overlay.OpenWrite("GAMES/NEW.LST", WriteMode::CreateNew)->Write("new");
  EXPECT_EQ(ReadAll(overlay, "GAMES/NEW.LST"), "new");
  EXPECT_EQ(board.Snapshot(), before);
  EXPECT_TRUE(board.journal.empty()) << board.journal.front();
}

TEST_F(OverlayTest, ARenamedListIsReadUnderItsNewName) {
  overlay.Rename("GAMES/FILES.LST", "GAMES/temp.kvr", false);
  EXPECT_EQ(overlay.Kind("GAMES/FILES.LST"), FileKind::Missing);
  EXPECT_EQ(ReadAll(overlay, "GAMES/temp.kvr"), "GAME1.ZIP ...\r\n");
  // CreateNew succeeds although the board still has a file of this name, because the rename has
  // freed the name in the overlay.
  overlay.OpenWrite("GAMES/FILES.LST", WriteMode::CreateNew)->Write("anew");
  EXPECT_EQ(ReadAll(overlay, "GAMES/FILES.LST"), "anew");
  // With `true` the rename may replace an existing target: the original list returns over the new
  // file, whose "anew" is gone.
  overlay.Rename("GAMES/temp.kvr", "GAMES/FILES.LST", true);
  EXPECT_EQ(ReadAll(overlay, "GAMES/FILES.LST"), "GAME1.ZIP ...\r\n");
  EXPECT_EQ(overlay.Kind("GAMES/temp.kvr"), FileKind::Missing);
  EXPECT_EQ(board.Snapshot(), before);
}

// Case-blind lookups after changes: what stands is what the real file system would then hold.
struct LookupCase {
  const char* what;
  // Applied to a fresh overlay before the lookup; the board underneath stays the same for each
  // case.
  std::function<void(OverlayFileSystem&)> change;
  const char* dir;
  const char* name;
  // The spelling the lookup should answer with, or nullopt if no spelling should be found.
  std::optional<std::string> found;
};

// The cases have no name generator, so their test names end in plain numbers; this text tells
// which case failed.
void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << c.what;
}

// Takes the parameter through WithParamInterface because OverlayTest already derives from Test;
// TestWithParam would bring in a second Test base.
class OverlayLookupTest : public OverlayTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(OverlayLookupTest, FindsWhatTheChangesLeft) {
  GetParam().change(overlay);
  std::optional<DirEntry> entry =
      overlay.FindCaseBlind(GetParam().dir, GetParam().name, Freshness::Now);
  // Asserted, not merely expected, so that the comparisons below never dereference an empty
  // optional.
  ASSERT_EQ(entry.has_value(), GetParam().found.has_value());
  if (!entry) return;
  EXPECT_EQ(entry->name, *GetParam().found);
  EXPECT_EQ(entry->kind, FileKind::Regular);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OverlayLookupTest,
    ::testing::Values(
        LookupCase{"nothing changed", [](OverlayFileSystem&) {}, "UP", "Game.Zip", "GAME.ZIP"},
        LookupCase{"the exact spelling first", [](OverlayFileSystem&) {}, "UP", "game.zip",
                   "game.zip"},
        LookupCase{"the board's best spelling removed: the other one stands",
                   [](OverlayFileSystem& o) { o.Remove("UP/GAME.ZIP"); }, "UP", "GAME.ZIP",
                   "game.zip"},
        LookupCase{"both spellings removed",
                   [](OverlayFileSystem& o) {
                     // The board still holds both files, so each spelling has to be hidden on its
                     // own; with only this one hidden, the answer would be game.zip, as in the
                     // case before.
                     o.Remove("UP/GAME.ZIP");
                     o.Remove("UP/game.zip");
                   },
                   "UP", "GAME.ZIP", std::nullopt},
        LookupCase{"both spellings removed, asked in a third case",
                   [](OverlayFileSystem& o) {
                     // The name asked for equals neither removed name, so the removals must also
                     // hold when the match is made without regard to case.
                     o.Remove("UP/GAME.ZIP");
                     o.Remove("UP/game.zip");
                   },
                   "UP", "Game.Zip", std::nullopt},
        LookupCase{"moved into another directory",
                   [](OverlayFileSystem& o) { o.Rename("UP/game.zip", "GAMES/Game.Zip", false); },
                   "GAMES", "GAME.ZIP", "Game.Zip"},
        LookupCase{"a name of its own beside the board's: the exact spelling wins",
                   [](OverlayFileSystem& o) {
                     // CreateNew goes by the exact name, so a third spelling can be created beside
                     // the board's two.
                     o.OpenWrite("UP/Game.zip", WriteMode::CreateNew)->Write("x");
                   },
                   "UP", "Game.zip", "Game.zip"},
        LookupCase{"a name of its own asked in another case: the first spelling in byte order",
                   [](OverlayFileSystem& o) {
                     // GAME.ZIP, Game.zip and game.zip now all match and none is exact. Capitals
                     // come before small letters in byte order, so GAME.ZIP is the answer.
                     o.OpenWrite("UP/Game.zip", WriteMode::CreateNew)->Write("x");
                   },
                   "UP", "GAME.zip", "GAME.ZIP"},
        LookupCase{"a name of its own beside a board's spelling that sorts first",
                   [](OverlayFileSystem& o) {
                     // FILES.LST sorts ahead of this name, so byte order alone would pick the
                     // board's file; the exact spelling is preferred.
                     o.OpenWrite("GAMES/files.lst", WriteMode::CreateNew)->Write("x");
                   },
                   "GAMES", "files.lst", "files.lst"},
        LookupCase{"a change in one directory leaves the same name in another alone",
                   [](OverlayFileSystem& o) {
                     o.OpenWrite("GAMES/game.zip", WriteMode::CreateNew)->Write("x");
                   },
                   "UP", "game.zip", "game.zip"},
        LookupCase{"a name of its own removed again",
                   [](OverlayFileSystem& o) {
                     // Once created and removed, the name must leave nothing behind, as the board
                     // has no file that could stand in for it.
                     o.OpenWrite("GAMES/NEW.ZIP", WriteMode::CreateNew)->Write("x");
                     o.Remove("GAMES/NEW.ZIP");
                   },
                   "GAMES", "new.zip", std::nullopt},
        LookupCase{"never there", [](OverlayFileSystem&) {}, "GAMES", "NONE.ZIP", std::nullopt}));

TEST_F(OverlayTest, RefusesWhatTheRealFileSystemRefuses) {
  EXPECT_THROW_MESSAGE(overlay.Link("UP/GAME.ZIP", "UP/game.zip"), RunError,
                       "cannot link UP/GAME.ZIP to UP/game.zip: File exists");
  EXPECT_THROW_MESSAGE(overlay.Rename("UP/GAME.ZIP", "UP/game.zip", false), RunError,
                       "cannot rename UP/GAME.ZIP to UP/game.zip: File exists");
  EXPECT_THROW_MESSAGE(overlay.Remove("UP/NONE.ZIP"), RunError,
                       "cannot delete UP/NONE.ZIP: No such file or directory");
  // Append creates a file that is missing, so the refusal is worded as a failed creation; the
  // cause is the missing directory.
  EXPECT_THROW_MESSAGE(overlay.OpenWrite("NOWHERE/X", WriteMode::Append), RunError,
                       "cannot create NOWHERE/X: No such file or directory");
  EXPECT_THROW_MESSAGE(overlay.OpenWrite("UP/GAME.ZIP", WriteMode::CreateNew), RunError,
                       "cannot open for writing UP/GAME.ZIP: File exists");
  ASSERT_TRUE(overlay.Link("UP/GAME.ZIP", "GAMES/GAME.ZIP"));
  // The file has two names after the link, and a write through one of them would show under the
  // other, so opening it is refused.
  EXPECT_THROW_MESSAGE(overlay.OpenWrite("GAMES/GAME.ZIP", WriteMode::Append), RunError,
                       "cannot open for writing GAMES/GAME.ZIP: it has 2 names");
  overlay.Remove("UP/GAME.ZIP");
  // The board still has this file; the error must come from the overlay's record of the removal.
  EXPECT_THROW_MESSAGE(overlay.OpenRead("UP/GAME.ZIP"), RunError,
                       "cannot open UP/GAME.ZIP: No such file or directory");
  EXPECT_EQ(board.Snapshot(), before);
}

TEST_F(OverlayTest, MadeDirectoriesHoldFilesAndNothingReachesTheBoard) {
  overlay.MakeDirectory("UP/kovra.state", 0700);
  EXPECT_EQ(overlay.Kind("UP/kovra.state"), FileKind::Directory);
  // The parent directory exists only in the overlay, so creating, reading and listing the file
  // must all work without the board knowing the directory.
  overlay.WriteNewFile("UP/kovra.state/area.jnl", [](OutputFile& out) { out.Write("journal"); });
  EXPECT_EQ(ReadAll(overlay, "UP/kovra.state/area.jnl"), "journal");
  EXPECT_EQ(overlay.List("UP/kovra.state"), std::vector<std::string>{"area.jnl"});
  EXPECT_THROW_MESSAGE(overlay.MakeDirectory("UP/kovra.state", 0700), RunError,
                       "cannot create the directory UP/kovra.state: File exists");
  std::string holder;
  // The caller gets a lock although the board is never asked for one, which the next check
  // confirms.
  EXPECT_NE(overlay.TryLockDirectory("UP", holder), nullptr);
  EXPECT_FALSE(Asked("lock", "UP"));
  EXPECT_EQ(board.Snapshot(), before);
  EXPECT_TRUE(board.journal.empty()) << board.journal.front();
}

// The board is seen as the dry run first found it: a lookup does not have the board's index read
// what changed since (a read of its change queue for every entry of a plan).
TEST_F(OverlayTest, LooksUpTheBoardAsItFirstFoundIt) {
  // This lookup has to come before the file is added: it is what makes the overlay take its view
  // of UP.
  ASSERT_TRUE(overlay.FindCaseBlind("UP", "GAME.ZIP", Freshness::Now));
  board.AddFileUnseen("UP/LATE.ZIP", "uploaded during the plan");
  EXPECT_FALSE(overlay.FindCaseBlind("UP", "LATE.ZIP", Freshness::Now));
  // Shows that the file really is on the board, so the failed lookup above is due to the overlay's
  // earlier view.
  EXPECT_TRUE(board.FindCaseBlind("UP", "LATE.ZIP", Freshness::Now));
}

// Many uploads moved, some of them back, and some names spelt again in another case: the dry run
// answers every stat, lookup and listing as a board that did the same would, however many names
// it has come to know.
TEST(OverlayManyNamesTest, AnswersAsTheBoardThatMadeTheSameChanges) {
  // `board` lies under the overlay and stays as it was, while `changed` receives the same changes
  // directly and serves as the reference for every answer.
  MemoryFileSystem board, changed;
  for (MemoryFileSystem* fs : {&board, &changed}) {
    fs->AddDirectory("UP");
    fs->AddDirectory("AREA");
  }
  const int kUploads = 600;
  auto name = [](int n) { return "F" + std::to_string(n) + ".ZIP"; };
  for (int n = 0; n < kUploads; ++n)
    for (MemoryFileSystem* fs : {&board, &changed}) fs->AddFile("UP/" + name(n), "bytes");
  OverlayFileSystem overlay(board);
  for (FileSystem* fs : {static_cast<FileSystem*>(&overlay), static_cast<FileSystem*>(&changed)}) {
    for (int n = 0; n < kUploads; ++n) {
      // The divisors mix the outcomes: F3 stays in UP, F10 goes to AREA and comes back, F7 stays
      // in AREA while a new f7.zip appears in UP, and F35 comes back to stand beside a new
      // f35.zip.
      if (n % 3 == 0) continue;  // left where it is
      ASSERT_TRUE(fs->Link("UP/" + name(n), "AREA/" + name(n)));
      fs->Remove("UP/" + name(n));
      if (n % 5 == 0) fs->Rename("AREA/" + name(n), "UP/" + name(n), false);  // and back
      if (n % 7 == 0) fs->OpenWrite("UP/f" + std::to_string(n) + ".zip", WriteMode::CreateNew);
    }
  }
  for (int n = 0; n < kUploads; ++n) {
    for (const char* dir : {"UP", "AREA"}) {
      // Asks once by the upload's own name and once in a mixed case that no file has, such as
      // f35.ZIP. The second form forces a choice between F35.ZIP and f35.zip, which both file
      // systems must make alike.
      for (const std::string& asked : {name(n), "f" + std::to_string(n) + ".ZIP"}) {
        std::optional<DirEntry> got = overlay.FindCaseBlind(dir, asked, Freshness::Now);
        std::optional<DirEntry> want = changed.FindCaseBlind(dir, asked, Freshness::Now);
        EXPECT_EQ(got ? got->name : "(none)", want ? want->name : "(none)") << dir << "/" << asked;
      }
      const std::string path = std::string(dir) + "/" + name(n);
      EXPECT_EQ(overlay.Kind(path), changed.Kind(path)) << path;
    }
  }
  // Compares whole listings, so a name left over, missing or out of order is caught even if no
  // lookup above asked for it.
  for (const char* dir : {"UP", "AREA"}) EXPECT_EQ(overlay.List(dir), changed.List(dir)) << dir;
}

}  // namespace
}  // namespace kovra
