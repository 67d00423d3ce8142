#include "platform/dosfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/commands.h"
#include "platform/runerror.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::FakeBoard;

struct ResolveCase {
  std::string dosPath;
  std::string host;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.dosPath;
}

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {
 protected:
  void SetUp() override {
    board.env["KOVRA_DRIVE_C"] = "/srv/c";
    board.host.AddFile("/srv/c/UP/GAME.ZIP", "z");
    board.host.AddFile("/srv/c/UP/game.zip", "z");
    board.host.AddFile("/srv/c/UP/Files.Lst", "l");
    board.host.AddFile("/srv/c/Files/games/b.zip", "b");
    board.host.AddFile("/srv/c/Files/GAMES/a.zip", "a");
    board.host.AddFile("files.lst", "l");
  }
  FakeBoard board;
};

TEST_P(ResolveTest, FindsNamesCaseBlind) {
  EXPECT_EQ(board.fs.Resolve(GetParam().dosPath), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveTest,
    ::testing::Values(ResolveCase{"C:\\UP\\GAME.ZIP", "/srv/c/UP/GAME.ZIP"},
                      ResolveCase{"c:/up/game.zip", "/srv/c/UP/game.zip"},
                      ResolveCase{"C:\\UP\\Game.Zip", "/srv/c/UP/GAME.ZIP"},
                      ResolveCase{"C:\\UP\\FILES.LST", "/srv/c/UP/Files.Lst"},
                      ResolveCase{"C:\\FILES\\GAMES\\A.ZIP", "/srv/c/Files/GAMES/a.zip"},
                      ResolveCase{"C:\\UP\\NEW.LST", "/srv/c/UP/NEW.LST"},
                      ResolveCase{"C:\\NONE\\X", "/srv/c/NONE/X"},
                      ResolveCase{"FILES.LST", "files.lst"}, ResolveCase{"\\tmp\\x", "/tmp/x"},
                      ResolveCase{"C:\\UP\\\\GAME.ZIP", "/srv/c/UP/GAME.ZIP"},
                      ResolveCase{"", "."}));

TEST(DosFsTest, UnmappedDriveFailsAndWarnsOnce) {
  FakeBoard board;
  EXPECT_THROW(board.fs.Resolve("D:\\FILES\\A"), RunError);
  EXPECT_FALSE(board.fs.Exists("d:\\FILES\\A"));
  EXPECT_THROW(board.fs.OpenRead("D:\\X"), RunError);
  ASSERT_EQ(board.warnings.size(), 1u);
  EXPECT_EQ(board.warnings[0],
            "drive D: is not mapped; set KOVRA_DRIVE_D to the directory that stands for it");
}

TEST(DosFsTest, ExistsCountsOnlyRegularFiles) {
  FakeBoard board;
  board.host.AddFile("UP/A.ZIP", "");
  board.host.AddDirectory("UP/DIR.ZIP");
  board.host.AddLink("UP/LINK.ZIP");
  EXPECT_TRUE(board.fs.Exists("UP\\a.zip"));
  EXPECT_FALSE(board.fs.Exists("UP\\DIR.ZIP"));
  EXPECT_FALSE(board.fs.Exists("UP\\LINK.ZIP"));
  EXPECT_FALSE(board.fs.Exists("UP\\NONE.ZIP"));
}

TEST(DosFsTest, RenameRefusesAnExistingNameInAnyCase) {
  FakeBoard board;
  board.host.AddFile("UP/temp.kvr", "old");
  board.host.AddFile("UP/FILES.LST", "list");
  EXPECT_THROW(board.fs.Rename("UP\\TEMP.KVR", "UP\\files.lst"), RunError);
  board.fs.RenameOver("UP\\TEMP.KVR", "UP\\files.lst");
  EXPECT_EQ(board.host.Bytes("UP/FILES.LST"), "old");
}

TEST(PlainFileNameTest, OnlySingleNames) {
  for (const char* good : {"GAME.ZIP", "a b", "X"}) EXPECT_TRUE(IsPlainFileName(good)) << good;
  for (const char* bad : {"", ".", "..", "..\\X", "A/B", "C:X", "A\x01", "\x7f"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

TEST(CopyFileNoReplaceTest, CopiesWhenLinksAreNotSupported) {
  testing::MemoryFileSystem fs;
  fs.linksSupported = false;
  fs.AddFile("a/F", "data");
  fs.AddDirectory("b");
  CopyFileNoReplace(fs, "a/F", "b/F");
  EXPECT_EQ(fs.Bytes("b/F"), "data");
  EXPECT_EQ(fs.Bytes("a/F"), "data");
  EXPECT_EQ(fs.List("b"), std::vector<std::string>{"F"});
}

TEST(CopyFileNoReplaceTest, FailedCopyLeavesNothingBehind) {
  testing::MemoryFileSystem fs;
  fs.linksSupported = false;
  fs.AddFile("a/F", "data");
  fs.AddFile("b/F", "other");
  EXPECT_THROW(CopyFileNoReplace(fs, "a/F", "b/F"), RunError);
  EXPECT_EQ(fs.Bytes("b/F"), "other");
  fs.AddDirectory("c");
  fs.hook = [](const std::string& op, const std::string& path) {
    if (op == "write" && path.find("c/") == 0) throw RunError("disk full");
  };
  EXPECT_THROW(CopyFileNoReplace(fs, "a/F", "c/F"), RunError);
  EXPECT_TRUE(fs.List("c").empty());
  EXPECT_TRUE(fs.Has("a/F"));
}

TEST(RealFileSystemTest, CaseBlindLookupRenameAndLinksOnDisk) {
  testing::TempDir dir;
  auto real = MakeRealFileSystem();
  DosFs fs(
      *real,
      [&](const std::string& name) -> std::optional<std::string> {
        if (name == "KOVRA_DRIVE_X") return dir.path();
        return std::nullopt;
      },
      [](const std::string&) {});
  dir.Write("Up/Files.Lst", "list");
  dir.Write("Up/real.zip", "zip");
  ASSERT_EQ(::symlink((dir.path() + "/Up/real.zip").c_str(), (dir.path() + "/Up/link.zip").c_str()),
            0);
  EXPECT_TRUE(fs.Exists("X:\\UP\\FILES.LST"));
  EXPECT_TRUE(fs.Exists("x:\\up\\REAL.ZIP"));
  EXPECT_FALSE(fs.Exists("X:\\UP\\LINK.ZIP"));
  EXPECT_FALSE(fs.Exists("X:\\UP"));
  EXPECT_THROW(fs.OpenRead("X:\\UP\\LINK.ZIP"), RunError);
  dir.Write("Up/temp.kvr", "t");
  EXPECT_THROW(fs.Rename("X:\\UP\\TEMP.KVR", "X:\\UP\\FILES.LST"), RunError);
  fs.Rename("X:\\UP\\FILES.LST", "X:\\UP\\other.lst");
  EXPECT_EQ(dir.Read("Up/other.lst"), "list");
  fs.OpenWrite("X:\\UP\\NEW.LST", WriteMode::Append)->Write("n");
  EXPECT_EQ(dir.Read("Up/NEW.LST"), "n");
  CopyFileNoReplace(*real, fs.Resolve("X:\\UP\\REAL.ZIP"), fs.Resolve("X:\\COPY.ZIP"));
  EXPECT_EQ(dir.Read("COPY.ZIP"), "zip");
  EXPECT_THROW(CopyFileNoReplace(*real, fs.Resolve("X:\\UP\\REAL.ZIP"), fs.Resolve("X:\\COPY.ZIP")),
               RunError);
}

}  // namespace
}  // namespace kovra
