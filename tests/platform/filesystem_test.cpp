// The real file system against a scoped temporary directory: the calls the move and the board
// lock stand on, and the temporary names a later run must recognise.
#include "platform/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix.h"
#include "platform/runerror.h"
#include "support/failure.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::TempDir;

TEST(RealFileSystemTest, RenameWithoutReplaceRefusesAnExistingName) {
  TempDir dir;
  dir.Write("a", "new");
  dir.Write("b", "old");
  auto fs = MakeRealFileSystem();
  EXPECT_THROW_MESSAGE(fs->Rename(dir.path() + "/a", dir.path() + "/b", false), RunError,
                       "cannot rename " + dir.path() + "/a to " + dir.path() + "/b: File exists");
  EXPECT_EQ(dir.Read("b"), "old");
  EXPECT_EQ(dir.Read("a"), "new");
  fs->Rename(dir.path() + "/a", dir.path() + "/c", false);
  EXPECT_EQ(dir.Read("c"), "new");
}

TEST(RealFileSystemTest, StatTellsTwoNamesOfOneFile) {
  TempDir dir;
  dir.Write("a", "12345");
  auto fs = MakeRealFileSystem();
  ASSERT_TRUE(fs->Link(dir.path() + "/a", dir.path() + "/b"));
  FileStat a = fs->Stat(dir.path() + "/a");
  FileStat b = fs->Stat(dir.path() + "/b");
  EXPECT_TRUE(a.SameFile(b));
  EXPECT_EQ(a.links, 2u);
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(fs->Stat(dir.path() + "/missing").kind, FileKind::Missing);
}

TEST(RealFileSystemTest, TruncateCutsAnAppendBack) {
  TempDir dir;
  dir.Write("list", "0123456789");
  auto fs = MakeRealFileSystem();
  auto out = fs->OpenWrite(dir.path() + "/list", WriteMode::Append);
  out->Write("torn");
  out->Truncate(10);
  EXPECT_EQ(dir.Read("list"), "0123456789");
  EXPECT_THROW_MESSAGE(
      fs->OpenWrite(dir.path() + "/none", WriteMode::Existing), RunError,
      "cannot open for writing " + dir.path() + "/none: No such file or directory");
}

// The new file of a rewrite has the old archive's permission bits, read-only ones included, by
// the time it is flushed.
TEST(RealFileSystemTest, SyncTogetherFlushesReadOnlyFilesAndNamesAMissingOne) {
  TempDir dir;
  dir.Write("a", "1");
  dir.Write("sub/b", "2");
  const std::string a = dir.path() + "/a";
  const std::string b = dir.path() + "/sub/b";
  ASSERT_EQ(chmod(a.c_str(), 0444), 0);
  auto fs = MakeRealFileSystem();
  EXPECT_NO_THROW(fs->SyncTogether({a}, {}));
  EXPECT_NO_THROW(fs->SyncTogether({a, b}, {dir.path(), dir.path() + "/sub"}));
  const std::string gone = dir.path() + "/gone";
  try {
    fs->SyncTogether({a, gone}, {dir.path()});
    ADD_FAILURE() << "a missing file was flushed";
  } catch (const RunError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot flush " + gone + ": No such file or directory");
  }
}

TEST(RealFileSystemTest, ASecondLockOnADirectoryNamesItsHolder) {
  TempDir dir;
  auto fs = MakeRealFileSystem();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    std::string holder;
    auto lock = MakeRealFileSystem()->TryLockDirectory(dir.path(), holder);
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::string holder;
  EXPECT_EQ(fs->TryLockDirectory(dir.path(), holder), nullptr);
  EXPECT_EQ(holder, "process " + std::to_string(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The lock died with its process.
  EXPECT_NE(fs->TryLockDirectory(dir.path(), holder), nullptr);
  close(ready[0]);
  close(ready[1]);
}

TEST(RealFileSystemTest, AFileOpenForWritingHasAWriter) {
  TempDir dir;
  dir.Write("upload", "part");
  auto fs = MakeRealFileSystem();
  const std::string path = dir.path() + "/upload";
  EXPECT_EQ(fs->CheckWriters(path), WriterCheck::NoWriter);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs->CheckWriters(path), WriterCheck::HasWriter);
  close(fd);
  EXPECT_EQ(fs->CheckWriters(path), WriterCheck::NoWriter);
}

TEST(RealFileSystemTest, CopyFromAppendsARangeOfAnotherFile) {
  TempDir dir;
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  dir.Write("in", big);
  testing::MemoryFileSystem memory;
  memory.AddFile("in", big);
  auto fs = MakeRealFileSystem();
  // From a real file the kernel copies; from any other input the bytes go through a buffer.
  for (FileSystem* source :
       {static_cast<FileSystem*>(fs.get()), static_cast<FileSystem*>(&memory)}) {
    const std::string in = source == fs.get() ? dir.path() + "/in" : "in";
    auto from = source->OpenRead(in);
    auto out = fs->OpenWrite(dir.path() + "/out", WriteMode::Truncate);
    out->Write("head");
    out->CopyFrom(*from, 1000, 200000);
    out->Write("tail");
    EXPECT_EQ(dir.Read("out"), "head" + big.substr(1000, 200000) + "tail");
    EXPECT_THROW_MESSAGE(
        out->CopyFrom(*from, big.size() - 10, 20), RunError,
        "cannot copy into " + dir.path() + "/out: the file copied from ended early");
  }
}

TEST(RealFileSystemTest, SetModeAndOwnerCopiesThePermissionBits) {
  TempDir dir;
  dir.Write("old", "a");
  auto fs = MakeRealFileSystem();
  ASSERT_EQ(chmod((dir.path() + "/old").c_str(), 0640), 0);
  FileStat old = fs->Stat(dir.path() + "/old");
  auto out = fs->OpenWrite(dir.path() + "/new", WriteMode::CreateNew);
  out->SetModeAndOwner(old);
  FileStat now = out->Stat();
  EXPECT_EQ(now.mode, 0640u);
  EXPECT_EQ(now.uid, old.uid);
  EXPECT_EQ(now.gid, old.gid);
}

TEST(PosixTest, TemporaryNamesAreRecognised) {
  std::string temp = posix::TempNameBeside("/srv/board/GAMES/GAME.ZIP", "copy");
  EXPECT_EQ(temp.rfind("/srv/board/GAMES/.kovra-copy-", 0), 0u) << temp;
  EXPECT_TRUE(posix::IsTempName(posix::BaseName(temp)));
  EXPECT_EQ(posix::TempNameBeside("GAME.ZIP", "zip").find('/'), std::string::npos);
  for (const char* name : {"GAME.ZIP", ".kovra", ".kovra-.tmp", "kovra-copy-1.tmp", ".kovra-x"})
    EXPECT_FALSE(posix::IsTempName(name)) << name;
}

TEST(RunErrorTest, OneShapeNamesTheDosAndTheHostPath) {
  RunError e("cannot open", "/srv/c/UP/FILES.LST", "No such file or directory");
  EXPECT_STREQ(e.what(), "cannot open /srv/c/UP/FILES.LST: No such file or directory");
  EXPECT_STREQ(e.WithDosPath("C:\\UP\\FILES.LST").what(),
               "cannot open C:\\UP\\FILES.LST (/srv/c/UP/FILES.LST): No such file or directory");
  EXPECT_STREQ(RunError("cannot open", "KOVRA.CFG", "x").WithDosPath("KOVRA.CFG").what(),
               "cannot open KOVRA.CFG: x");
}

}  // namespace
}  // namespace kovra
