/*
 * Checks how DOS paths with drive letters and backslashes become host paths, and which operations
 * on them are refused. DosFs is given a file system, a lookup for the KOVRA_DRIVE_ variables and a
 * sink for warnings. The earlier tests run it over an in-memory host, where links, missing
 * directories and write failures are set up by hand. The later ones run it over a temporary
 * directory on disk, which a forked child changes between two calls, or a wrapping file system
 * changes between the lookup and the use. Failures are compared as complete messages, so their
 * wording is part of what is tested.
 */
#include "platform/dosfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <utility>

#include "platform/commands.h"
#include "platform/runerror.h"
#include "support/failure.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::FakeBoard;

struct ResolveCase {
  std::string dosPath;
  std::string host;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ResolveCase; a failing case is then shown by its DOS path instead of its raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.dosPath;
}

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {
 protected:
  // UP holds one file name in two cases, and Files holds one directory name in two cases, so the
  // choice between spellings is tested for the last component and for one in the middle.
  void SetUp() override {
    board.env["KOVRA_DRIVE_C"] = "/srv/c";
    board.host.AddFile("/srv/c/UP/GAME.ZIP", "z");
    board.host.AddFile("/srv/c/UP/game.zip", "z");
    board.host.AddFile("/srv/c/UP/Files.Lst", "l");
    board.host.AddFile("/srv/c/Files/games/b.zip", "b");
    board.host.AddFile("/srv/c/Files/GAMES/a.zip", "a");
    // Has no drive and no leading slash: the case "FILES.LST" must find it relative to the current
    // directory.
    board.host.AddFile("files.lst", "l");
  }
  FakeBoard board;
};

TEST_P(ResolveTest, FindsNamesCaseBlind) {
  EXPECT_EQ(board.fs.Resolve(GetParam().dosPath), GetParam().host);
}

// C:\UP\Game.Zip matches neither file exactly, so the first in byte order wins: GAME.ZIP, as 'A'
// sorts before 'a'. In C:\FILES\GAMES\A.ZIP the exact GAMES beats games, and a.zip is found there.
// A name that is not found keeps the spelling asked for, as NEW.LST does. In
// C:\UP\..\..\..\etc\passwd the first ".." takes UP away, the other two have nothing left to
// remove, and etc/passwd lands below /srv/c.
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
                      ResolveCase{"C:\\UP\\\\GAME.ZIP", "/srv/c/UP/GAME.ZIP"}, ResolveCase{"", "."},
                      // ".." goes back a component but never above the drive root, as on DOS.
                      ResolveCase{"C:\\..\\X", "/srv/c/X"},
                      ResolveCase{"C:\\UP\\..\\..\\..\\etc\\passwd", "/srv/c/etc/passwd"},
                      ResolveCase{"C:\\UP\\.\\..\\FILES\\GAMES\\A.ZIP", "/srv/c/Files/GAMES/a.zip"},
                      ResolveCase{"C:\\NONE\\..\\UP\\GAME.ZIP", "/srv/c/UP/GAME.ZIP"},
                      ResolveCase{"\\..\\tmp\\x", "/tmp/x"},
                      ResolveCase{"..\\FILES.LST", "files.lst"},
                      ResolveCase{"C:..\\UP\\..", "/srv/c"}));

TEST(DosFsTest, ResolveWithKindTellsWhatThePathIs) {
  FakeBoard board;
  board.env["KOVRA_DRIVE_C"] = "/srv/c";
  board.host.AddFile("/srv/c/UP/game.zip", "z");
  board.host.AddDirectory("/srv/c/UP/Sub");
  struct Case {
    const char* dosPath;
    const char* host;
    FileKind kind;
  };
  // In GAME.ZIP\X the path goes on below a regular file: the host path still carries the spelling
  // found, game.zip, but the kind is Missing. A closing backslash, as in sub\, adds no component.
  for (const Case& c : {Case{"C:\\UP\\GAME.ZIP", "/srv/c/UP/game.zip", FileKind::Regular},
                        Case{"c:\\up\\sub\\", "/srv/c/UP/Sub", FileKind::Directory},
                        Case{"C:\\", "/srv/c", FileKind::Directory},
                        Case{"C:\\UP\\NONE.ZIP", "/srv/c/UP/NONE.ZIP", FileKind::Missing},
                        Case{"C:\\UP\\GAME.ZIP\\X", "/srv/c/UP/game.zip/X", FileKind::Missing},
                        Case{"C:\\NONE\\X", "/srv/c/NONE/X", FileKind::Missing}}) {
    DosFs::Resolved resolved = board.fs.ResolveWithKind(c.dosPath);
    EXPECT_EQ(resolved.host, c.host) << c.dosPath;
    EXPECT_EQ(resolved.kind, c.kind) << c.dosPath;
  }
}

// Resolve and OpenRead throw for an unmapped drive, while Exists answers false. The three calls
// use D: and d:, so a single warning shows that the drive is remembered without regard to case.
TEST(DosFsTest, UnmappedDriveFailsAndWarnsOnce) {
  FakeBoard board;
  EXPECT_THROW_MESSAGE(board.fs.Resolve("D:\\FILES\\A"), RunError,
                       "cannot use D:\\FILES\\A: drive D: is not mapped");
  EXPECT_FALSE(board.fs.Exists("d:\\FILES\\A"));
  EXPECT_THROW_MESSAGE(board.fs.OpenRead("D:\\X"), RunError,
                       "cannot use D:\\X: drive D: is not mapped");
  ASSERT_EQ(board.warnings.size(), 1u);
  EXPECT_EQ(board.warnings[0],
            "drive D: is not mapped; set KOVRA_DRIVE_D to the directory that stands for it");
}

// The directory and the link are both there under the name asked for, so their false answers come
// from their kind and not from a failed lookup.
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

// No file is spelled files.lst, yet the target counts as taken, because it is first resolved
// case-blind to FILES.LST.
TEST(DosFsTest, RenameRefusesAnExistingNameInAnyCase) {
  FakeBoard board;
  board.host.AddFile("UP/temp.kvr", "old");
  board.host.AddFile("UP/FILES.LST", "list");
  EXPECT_THROW_MESSAGE(board.fs.Rename("UP\\TEMP.KVR", "UP\\files.lst"), RunError,
                       "cannot rename UP\\TEMP.KVR to UP\\files.lst (UP/FILES.LST): File exists");
  // Needs temp.kvr still in place, so it also shows that the refused rename moved nothing. The
  // bytes land under the spelling already there, not in a second file called files.lst.
  board.fs.RenameOver("UP\\TEMP.KVR", "UP\\files.lst");
  EXPECT_EQ(board.host.Bytes("UP/FILES.LST"), "old");
}

// A bad mapping is reported as a warning and not as an exception: queries answer false, and
// Resolve still builds a path. The closing slash of /nonexistent/ is dropped, so the result has no
// double slash.
TEST(DosFsTest, DriveMappedToNoDirectoryWarnsOnceAndTheRunGoesOn) {
  FakeBoard board;
  board.env["KOVRA_DRIVE_C"] = "/nonexistent/";
  board.env["KOVRA_DRIVE_D"] = "/srv/file";
  board.env["KOVRA_DRIVE_E"] = "/srv/e";
  board.host.AddFile("/srv/file", "");
  board.host.AddDirectory("/srv/e");
  // The second round repeats the same questions, so a warning given on each use instead of once
  // per drive would make the list below too long.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(board.fs.Exists("C:\\UP\\A.ZIP"));
    EXPECT_EQ(board.fs.Resolve("c:\\UP\\A.ZIP"), "/nonexistent/UP/A.ZIP");
    EXPECT_FALSE(board.fs.IsDirectory("D:\\"));
    EXPECT_TRUE(board.fs.IsDirectory("E:\\"));
  }
  // The order is that of first use, C: and then D:. E: is mapped to a real directory and adds
  // nothing.
  EXPECT_EQ(board.warnings, (std::vector<std::string>{
                                "drive C: is mapped to /nonexistent, which is not a directory",
                                "drive D: is mapped to /srv/file, which is not a directory"}));
}

// The drive holds a link in a directory's place and another in a file's place, so that refusals
// can be tested for a component on the way and for the last one.
class DosPathMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.env["KOVRA_DRIVE_C"] = "/srv/c";
    board.host.AddFile("/srv/c/UP/temp.kvr", "t");
    board.host.AddFile("/srv/c/UP/FILES.LST", "l");
    board.host.AddLink("/srv/c/AREA");
    board.host.AddLink("/srv/c/UP/LINK.LST");
  }
  // Returns the message so that a table of cases can be compared in one loop. An operation that
  // does not throw gives "no failure", which matches no expected message; an exception of another
  // type is not caught here.
  std::string Failure(const std::function<void()>& op) {
    try {
      op();
    } catch (const RunError& e) {
      return e.what();
    }
    return "no failure";
  }
  FakeBoard board;
};

TEST_F(DosPathMessageTest, FailuresNameTheDosPathAndTheHostPath) {
  DosFs& fs = board.fs;
  struct Case {
    std::function<void()> op;
    std::string message;
  };
  const Case cases[] = {
      {[&] { fs.OpenRead("C:\\UP\\NONE.LST"); },
       "cannot open C:\\UP\\NONE.LST (/srv/c/UP/NONE.LST): No such file or directory"},
      {[&] { fs.Length("c:\\up\\none.lst"); },
       "cannot stat c:\\up\\none.lst (/srv/c/UP/none.lst): No such file or directory"},
      {[&] { fs.Remove("C:\\UP\\NONE"); },
       "cannot delete C:\\UP\\NONE (/srv/c/UP/NONE): No such file or directory"},
      {[&] { fs.OpenWrite("C:\\NONE\\X.LST", WriteMode::Append); },
       "cannot create C:\\NONE\\X.LST (/srv/c/NONE/X.LST): No such file or directory"},
      {[&] { fs.Rename("C:\\UP\\TEMP.KVR", "C:\\UP\\files.lst"); },
       "cannot rename C:\\UP\\TEMP.KVR to C:\\UP\\files.lst (/srv/c/UP/FILES.LST): File exists"},
      {[&] { fs.Resolve("D:\\X"); }, "cannot use D:\\X: drive D: is not mapped"},
      {[&] { fs.OpenRead("C:\\AREA\\FILES.LST"); },
       "cannot use C:\\AREA\\FILES.LST (/srv/c/AREA): it is a symbolic link"},
      {[&] { fs.OpenWrite("C:\\Area\\FILES.LST", WriteMode::Append); },
       "cannot use C:\\Area\\FILES.LST (/srv/c/AREA): it is a symbolic link"},
      {[&] { fs.OpenWrite("C:\\UP\\link.lst", WriteMode::Append); },
       "cannot use C:\\UP\\link.lst (/srv/c/UP/LINK.LST): it is a symbolic link"},
      {[&] { fs.Rename("C:\\UP\\FILES.LST", "C:\\AREA\\FILES.LST"); },
       "cannot use C:\\AREA\\FILES.LST (/srv/c/AREA): it is a symbolic link"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(c.op), c.message);
  // The same links that make an open throw make the queries answer false.
  EXPECT_FALSE(fs.Exists("C:\\UP\\LINK.LST"));
  EXPECT_FALSE(fs.IsDirectory("C:\\AREA"));
  // The append, truncate-free or not, and the renames above were refused before they touched the
  // list.
  EXPECT_EQ(board.host.Bytes("/srv/c/UP/FILES.LST"), "l");
}

TEST_F(DosPathMessageTest, RefusesTheHostRootAndLinksAsDirectories) {
  board.env["KOVRA_DRIVE_R"] = "/";
  struct Case {
    const char* dosDir;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"\\", "cannot use \\ (/): it is the host's root directory"},
      {"R:\\", "cannot use R:\\ (/): it is the host's root directory"},
      {"C:\\AREA\\", "cannot use C:\\AREA\\ (/srv/c/AREA): it is a symbolic link"},
      {"C:\\area\\SUB\\", "cannot use C:\\area\\SUB\\ (/srv/c/AREA): it is a symbolic link"},
      {"C:\\UP\\", std::nullopt},
      {"C:\\NONE\\", std::nullopt},
      {"R:\\srv\\", std::nullopt},
      {"D:\\UNMAPPED\\", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(board.fs.RefusedDirectory(c.dosDir), c.refusal) << c.dosDir;
}

// A plain name is one component with no way out of its directory: empty names, the dot names, both
// kinds of slash, the drive colon and control codes, 0x7F among them, are rejected. A space inside
// is allowed.
TEST(PlainFileNameTest, OnlySingleNames) {
  for (const char* good : {"GAME.ZIP", "a b", "X"}) EXPECT_TRUE(IsPlainFileName(good)) << good;
  for (const char* bad : {"", ".", "..", "..\\X", "A/B", "C:X", "A\x01", "\x7f"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

TEST(CopyFileNoReplaceTest, CopiesWhenLinksAreNotSupported) {
  testing::MemoryFileSystem fs;
  // Closes the way by hard link, so the bytes have to be copied.
  fs.linksSupported = false;
  fs.AddFile("a/F", "data");
  fs.AddDirectory("b");
  CopyFileNoReplace(fs, "a/F", "b/F");
  EXPECT_EQ(fs.Bytes("b/F"), "data");
  EXPECT_EQ(fs.Bytes("a/F"), "data");
  // The complete listing shows that the copy left no helper file beside F.
  EXPECT_EQ(fs.List("b"), std::vector<std::string>{"F"});
}

// Tests two ways to fail: the target name is taken, and a write breaks off after the copy has
// begun. The first must keep the other file's bytes, the second must clear away what the copy
// made.
TEST(CopyFileNoReplaceTest, FailedCopyLeavesNothingBehind) {
  testing::MemoryFileSystem fs;
  fs.linksSupported = false;
  fs.AddFile("a/F", "data");
  fs.AddFile("b/F", "other");
  EXPECT_THROW_MESSAGE(CopyFileNoReplace(fs, "a/F", "b/F"), RunError,
                       "cannot copy to b/F: File exists");
  EXPECT_EQ(fs.Bytes("b/F"), "other");
  fs.AddDirectory("c");
  // Matches on the directory prefix and not on c/F, so the write fails whatever name the copy uses
  // inside c.
  fs.hook = [](const std::string& op, const std::string& path) {
    if (op == "write" && path.find("c/") == 0) throw RunError("disk full");
  };
  EXPECT_THROW_MESSAGE(CopyFileNoReplace(fs, "a/F", "c/F"), RunError, "disk full");
  EXPECT_TRUE(fs.List("c").empty());
  // The source has to outlive a failed copy, since it is the one complete file left.
  EXPECT_TRUE(fs.Has("a/F"));
}

// Repeats the main rules on a real disk, where the spelling found and the error texts come from
// the operating system and not from the in-memory host.
TEST(RealFileSystemTest, CaseBlindLookupRenameAndLinksOnDisk) {
  testing::TempDir dir;
  auto real = MakeRealFileSystem();
  DosFs fs(
      *real,
      [&](const std::string& name) -> std::optional<std::string> {
        // Maps X: alone; the empty optional is how a variable that is not set is reported.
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
  // The link leads to a regular file in the same directory, and is refused all the same: what
  // counts is the name itself, not where it leads.
  EXPECT_THROW_MESSAGE(
      fs.OpenRead("X:\\UP\\LINK.ZIP"), RunError,
      "cannot use X:\\UP\\LINK.ZIP (" + dir.path() + "/Up/link.zip): it is a symbolic link");
  dir.Write("Up/temp.kvr", "t");
  EXPECT_THROW_MESSAGE(fs.Rename("X:\\UP\\TEMP.KVR", "X:\\UP\\FILES.LST"), RunError,
                       "cannot rename X:\\UP\\TEMP.KVR to X:\\UP\\FILES.LST (" + dir.path() +
                           "/Up/Files.Lst): File exists");
  // other.lst is a free name, so it is created in the spelling the caller gave.
  fs.Rename("X:\\UP\\FILES.LST", "X:\\UP\\other.lst");
  EXPECT_EQ(dir.Read("Up/other.lst"), "list");
  // The file object is a temporary destroyed at the end of this statement, before the next line
  // reads the file back.
  fs.OpenWrite("X:\\UP\\NEW.LST", WriteMode::Append)->Write("n");
  EXPECT_EQ(dir.Read("Up/NEW.LST"), "n");
  // At this point COPY.ZIP does not exist and resolves to the spelling asked for. The repeated
  // call below finds it there, and the "cannot link" in its message shows that the real file
  // system takes the way by hard link.
  CopyFileNoReplace(*real, fs.Resolve("X:\\UP\\REAL.ZIP"), fs.Resolve("X:\\COPY.ZIP"));
  EXPECT_EQ(dir.Read("COPY.ZIP"), "zip");
  EXPECT_THROW_MESSAGE(
      CopyFileNoReplace(*real, fs.Resolve("X:\\UP\\REAL.ZIP"), fs.Resolve("X:\\COPY.ZIP")),
      RunError,
      "cannot link " + dir.path() + "/Up/real.zip to " + dir.path() + "/COPY.ZIP: File exists");
}

// The directory a drive is mapped to may be a link, as it is the user's own setting; a link met
// below it is refused. X: leads through a link to board, R: through a link to /, and Y: to
// nothing.
TEST(RealFileSystemTest, LinksBelowADriveRootAreRefusedWhileTheRootMayBeOne) {
  testing::TempDir dir;
  dir.Write("board/AREA/FILES.LST", "area");
  dir.Write("elsewhere/FILES.LST", "outside");
  const std::string& d = dir.path();
  ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/board/LINKED").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/board").c_str(), (d + "/drive").c_str()), 0);
  ASSERT_EQ(::symlink("/", (d + "/root").c_str()), 0);
  auto real = MakeRealFileSystem();
  std::vector<std::string> warnings;
  std::map<std::string, std::string> env = {{"KOVRA_DRIVE_X", d + "/drive"},
                                            {"KOVRA_DRIVE_R", d + "/root"},
                                            {"KOVRA_DRIVE_Y", d + "/none"}};
  DosFs fs(
      *real,
      [&](const std::string& name) -> std::optional<std::string> {
        // Has to come before env[name], which would add an entry for an unknown name and report
        // the variable as set.
        if (!env.count(name)) return std::nullopt;
        return env[name];
      },
      [&](const std::string& line) { warnings.push_back(line); });
  char bytes[16];
  // Four bytes is the length of "area"; "outside" would give seven.
  EXPECT_EQ(fs.OpenRead("X:\\area\\files.lst")->Read(bytes, sizeof bytes), 4u);
  EXPECT_THROW_MESSAGE(
      fs.OpenRead("X:\\LINKED\\FILES.LST"), RunError,
      "cannot use X:\\LINKED\\FILES.LST (" + d + "/drive/LINKED): it is a symbolic link");
  EXPECT_THROW_MESSAGE(
      fs.OpenWrite("X:\\linked\\NEW.LST", WriteMode::Append), RunError,
      "cannot use X:\\linked\\NEW.LST (" + d + "/drive/LINKED): it is a symbolic link");
  EXPECT_FALSE(fs.Exists("X:\\LINKED\\FILES.LST"));
  // Looks at the link's target directly, to show that the refused write did not create its file
  // there.
  EXPECT_FALSE(dir.Exists("elsewhere/NEW.LST"));
  EXPECT_EQ(fs.RefusedDirectory("X:\\Linked\\"),
            "cannot use X:\\Linked\\ (" + d + "/drive/LINKED): it is a symbolic link");
  EXPECT_EQ(fs.RefusedDirectory("X:\\AREA\\"), std::nullopt);
  // The path shown is the mapped one, but the refusal rests on where it leads, which is /.
  // Comparing the path's text with "/" would miss this.
  EXPECT_EQ(fs.RefusedDirectory("R:\\"),
            "cannot use R:\\ (" + d + "/root): it is the host's root directory");
  // Must be asked before Y: is first used, as that use adds the one warning expected below.
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(fs.Exists("Y:\\A"));
  EXPECT_EQ(warnings, std::vector<std::string>{"drive Y: is mapped to " + d +
                                               "/none, which is not a directory"});
}

// A change of another process between two resolutions: the second one sees it, at every level.
TEST(RealFileSystemTest, ChangesByAnotherProcessAreSeenByTheNextResolution) {
  testing::TempDir dir;
  dir.Write("Up/Files.Lst", "list");
  auto real = MakeRealFileSystem();
  DosFs fs(
      *real,
      [&](const std::string& name) -> std::optional<std::string> {
        if (name == "KOVRA_DRIVE_X") return dir.path();
        return std::nullopt;
      },
      [](const std::string&) {});
  // Running the change in a child makes it foreign to the file system under test, which can learn
  // of it only from the disk. The child leaves through _exit, so it neither runs the test
  // program's exit handlers nor flushes its copied output buffers. A failed ASSERT returns from
  // this lambda, not from the test.
  auto inAnotherProcess = [](const std::function<bool()>& change) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(change() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  const std::string up = dir.path() + "/Up";
  // Asked before the file exists, so an answer kept from this miss would be wrong after the
  // create.
  EXPECT_FALSE(fs.Exists("X:\\UP\\GAME.ZIP"));
  inAnotherProcess([&] {
    int fd = ::open((up + "/game.Zip").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && ::close(fd) == 0;
  });
  EXPECT_TRUE(fs.Exists("X:\\UP\\GAME.ZIP"));
  EXPECT_EQ(fs.Resolve("x:\\up\\game.zip"), up + "/game.Zip");
  // The change is one level above the file: the old path must stop working and the new one must
  // work, though game.Zip itself was not touched.
  inAnotherProcess([&] { return ::rename(up.c_str(), (dir.path() + "/Old").c_str()) == 0; });
  EXPECT_FALSE(fs.Exists("X:\\UP\\GAME.ZIP"));
  EXPECT_TRUE(fs.Exists("X:\\OLD\\GAME.ZIP"));
  inAnotherProcess([&] { return ::unlink((dir.path() + "/Old/game.Zip").c_str()) == 0; });
  EXPECT_FALSE(fs.Exists("X:\\OLD\\GAME.ZIP"));
}

// The directory of a path is kept from one resolution to the next; whatever another process does
// that changes what the path names is seen all the same.
TEST(RealFileSystemTest, AKeptDirectoryIsWalkedAgainOnceItChanges) {
  struct Case {
    const char* label;
    std::vector<std::string> dirs;                   // there before, each holding F.ZIP
    std::string dosPath;                             // resolved before and after the change
    std::function<bool(const std::string&)> change;  // made by another process in the drive
    std::string host;                                // below the drive, after the change
    FileKind kind;
  };
  // O_EXCL makes the create fail when the name is already there, so a case whose preparation went
  // wrong is reported by the child's exit status.
  auto made = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && ::close(fd) == 0;
  };
  // In the first case AREA is the exact match until it is renamed; then Area is the one left and
  // its F.ZIP is found. In the second, a/B is new and empty, so F.ZIP is Missing, though the old
  // directory, now A2/B, still holds one. In the third, Area serves for AREA until a file with the
  // exact spelling appears; the exact match wins, and nothing can lie below a file.
  const std::vector<Case> cases = {
      {"renamed, another spelling left",
       {"AREA", "Area"},
       "X:\\AREA\\F.ZIP",
       [](const std::string& d) {
         return ::rename((d + "AREA").c_str(), (d + "OLD").c_str()) == 0;
       },
       "Area/F.ZIP",
       FileKind::Regular},
      {"a parent renamed and made again in another spelling",
       {"A/B"},
       "X:\\A\\B\\F.ZIP",
       [](const std::string& d) {
         return ::rename((d + "A").c_str(), (d + "A2").c_str()) == 0 &&
                ::mkdir((d + "a").c_str(), 0755) == 0 && ::mkdir((d + "a/B").c_str(), 0755) == 0;
       },
       "a/B/F.ZIP",
       FileKind::Missing},
      {"a file in the exact spelling of a directory found in another",
       {"Area"},
       "X:\\AREA\\F.ZIP",
       [&](const std::string& d) { return made(d + "AREA"); },
       "AREA/F.ZIP",
       FileKind::Missing},
      {"replaced by a file",
       {"AREA"},
       "X:\\AREA\\F.ZIP",
       [&](const std::string& d) {
         return ::rename((d + "AREA").c_str(), (d + "OLD").c_str()) == 0 && made(d + "AREA");
       },
       "AREA/F.ZIP",
       FileKind::Missing},
  };
  // On the board only: a dry run's overlay sees the board as it first found it, so what another
  // process changes meanwhile is not its to follow.
  for (const Case& c : cases) {
    testing::TempDir dir;
    for (const std::string& d : c.dirs) dir.Write(d + "/F.ZIP", "z");
    auto real = MakeRealFileSystem();
    DosFs fs(
        *real,
        [&](const std::string& name) -> std::optional<std::string> {
          if (name == "KOVRA_DRIVE_X") return dir.path();
          return std::nullopt;
        },
        [](const std::string&) {});
    // The first call walks the path and the second can use the directory kept from it; both must
    // agree before the change is made.
    EXPECT_EQ(fs.ResolveWithKind(c.dosPath).kind, FileKind::Regular) << c.label;
    EXPECT_EQ(fs.ResolveWithKind(c.dosPath).kind, FileKind::Regular) << c.label;  // kept now
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(c.change(dir.path() + "/") ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label;
    // Host and kind come from one resolution, so they are checked as a pair that belongs together.
    DosFs::Resolved after = fs.ResolveWithKind(c.dosPath);
    EXPECT_EQ(after.host, dir.path() + "/" + c.host) << c.label;
    EXPECT_EQ(after.kind, c.kind) << c.label;
  }
}

// The real file system with a change made right after the lookup of one name: what another
// process could do between the check of a path and its use.
class ChangeAfterLookup : public FileSystem {
 public:
  // Holds the real file system by reference, so that has to outlive this object. The name is
  // compared in the spelling the caller asks for, not the one found on disk.
  ChangeAfterLookup(FileSystem& real, std::string name, std::function<void()> change)
      : real_(real), name_(std::move(name)), change_(std::move(change)) {}
  std::optional<DirEntry> FindCaseBlind(const std::string& dir, const std::string& name,
                                        Freshness freshness) override {
    // The lookup runs before the change, so the entry returned describes a state that is already
    // out of date when the caller acts on it.
    std::optional<DirEntry> entry = real_.FindCaseBlind(dir, name, freshness);
    // The exchange empties change_ before the call, so the change happens once, even if the name
    // is looked up again. Without the test for an empty function, a second lookup would throw.
    if (name == name_ && change_) std::exchange(change_, nullptr)();
    return entry;
  }
  void AddRoot(const std::string& root) override { real_.AddRoot(root); }
  // This and the other overrides pass straight through, so the lookup is the one place where
  // behaviour differs from the real file system.
  std::unique_ptr<InputFile> OpenReadBeneath(const std::string& base,
                                             const std::string& path) override {
    return real_.OpenReadBeneath(base, path);
  }
  std::unique_ptr<OutputFile> OpenWriteBeneath(const std::string& base, const std::string& path,
                                               WriteMode mode) override {
    return real_.OpenWriteBeneath(base, path, mode);
  }
  FileKind Kind(const std::string& p) override { return real_.Kind(p); }
  FileStat Stat(const std::string& p) override { return real_.Stat(p); }
  FileStat StatFollowingLinks(const std::string& p) override { return real_.StatFollowingLinks(p); }
  std::vector<std::string> List(const std::string& d) override { return real_.List(d); }
  std::unique_ptr<InputFile> OpenRead(const std::string& p) override { return real_.OpenRead(p); }
  std::unique_ptr<OutputFile> OpenWrite(const std::string& p, WriteMode m) override {
    return real_.OpenWrite(p, m);
  }
  uint64_t Length(const std::string& p) override { return real_.Length(p); }
  std::string ReadAt(const std::string& p, uint64_t o, size_t n) override {
    return real_.ReadAt(p, o, n);
  }
  void Rename(const std::string& f, const std::string& t, bool r) override {
    real_.Rename(f, t, r);
  }
  bool Link(const std::string& f, const std::string& t) override { return real_.Link(f, t); }
  void Remove(const std::string& p) override { real_.Remove(p); }
  void SyncDirectory(const std::string& d) override { real_.SyncDirectory(d); }
  std::unique_ptr<DirectoryLock> TryLockDirectory(const std::string& d, std::string& h) override {
    return real_.TryLockDirectory(d, h);
  }
  WriterCheck CheckWriters(const std::string& p) override { return real_.CheckWriters(p); }

 private:
  FileSystem& real_;
  std::string name_;
  std::function<void()> change_;
};

// The lookup opened the directory; what is done there afterwards goes to that directory, whatever
// its path names by then.
TEST(RealFileSystemTest, ALinkPutInAfterTheLookupRedirectsNoOpen) {
  testing::TempDir dir;
  dir.Write("board/AREA/FILES.LST", "area");
  dir.Write("elsewhere/FILES.LST", "outside");
  const std::string& d = dir.path();
  ASSERT_EQ(::symlink((d + "/board").c_str(), (d + "/drive").c_str()), 0);
  auto real = MakeRealFileSystem();
  // The read has to come first: it expects "area", and the write leaves "overwritten" in the same
  // file.
  for (bool write : {false, true}) {
    // Fires while the last component is looked up, when AREA has already been passed as a real
    // directory. From then on the path AREA leads to elsewhere, and the directory that was checked
    // is called OLD.
    ChangeAfterLookup swapping(*real, "FILES.LST", [&] {
      ASSERT_EQ(::rename((d + "/board/AREA").c_str(), (d + "/board/OLD").c_str()), 0);
      ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/board/AREA").c_str()), 0);
    });
    DosFs fs(
        swapping, [&](const std::string&) -> std::optional<std::string> { return d + "/drive"; },
        [](const std::string&) {});
    if (write) {
      // Truncate makes a wrong turn visible: an open that followed the path anew would wipe out
      // elsewhere/FILES.LST.
      fs.OpenWrite("X:\\AREA\\FILES.LST", WriteMode::Truncate)->Write("overwritten");
      EXPECT_EQ(dir.Read("board/OLD/FILES.LST"), "overwritten");
    } else {
      char bytes[16];
      // Read fills the buffer while the arguments are evaluated, before the string constructor
      // copies from it, and its result is the number of bytes to copy.
      EXPECT_EQ(std::string(bytes, fs.OpenRead("X:\\AREA\\FILES.LST")->Read(bytes, sizeof bytes)),
                "area");
    }
    EXPECT_EQ(dir.Read("elsewhere/FILES.LST"), "outside");
    // Puts the tree back for the next round. The link has to go first, because a directory cannot
    // be renamed onto a name that is not a directory.
    ASSERT_EQ(::unlink((d + "/board/AREA").c_str()), 0);
    ASSERT_EQ(::rename((d + "/board/OLD").c_str(), (d + "/board/AREA").c_str()), 0);
  }
}

TEST(RealFileSystemTest, ANameTakenAfterTheLookupIsNeverRenamedOver) {
  testing::TempDir dir;
  dir.Write("UP/temp.kvr", "ours");
  auto real = MakeRealFileSystem();
  // The lookup reports FILES.LST as free, and the file appears right after, so a check before the
  // rename cannot catch it; the rename itself has to refuse a taken name.
  ChangeAfterLookup racing(*real, "FILES.LST", [&] { dir.Write("UP/FILES.LST", "theirs"); });
  DosFs fs(
      racing, [&](const std::string&) -> std::optional<std::string> { return dir.path(); },
      [](const std::string&) {});
  EXPECT_THROW_MESSAGE(fs.Rename("X:\\UP\\TEMP.KVR", "X:\\UP\\FILES.LST"), RunError,
                       "cannot rename X:\\UP\\TEMP.KVR to X:\\UP\\FILES.LST (" + dir.path() +
                           "/UP/FILES.LST): File exists");
  // Both files keep their bytes: the newcomer is not replaced, and the source stays under its old
  // name.
  EXPECT_EQ(dir.Read("UP/FILES.LST"), "theirs");
  EXPECT_EQ(dir.Read("UP/temp.kvr"), "ours");
}

}  // namespace
}  // namespace kovra
