// The real file system against a scoped temporary directory: the calls the move and the board
// lock stand on, and the temporary names a later run must recognise.
#include "platform/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>

#include "platform/posix.h"
#include "platform/runerror.h"
#include "support/failure.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::TempDir;

// After the refused rename both contents are read back, because a rename that failed halfway could
// have lost either one. The last rename repeats the flag on a free name, so a call that refuses
// everything would not pass.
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
  // The link is made before either Stat, so both results must already report two links.
  ASSERT_TRUE(fs->Link(dir.path() + "/a", dir.path() + "/b"));
  FileStat a = fs->Stat(dir.path() + "/a");
  FileStat b = fs->Stat(dir.path() + "/b");
  EXPECT_TRUE(a.SameFile(b));
  EXPECT_EQ(a.links, 2u);
  EXPECT_EQ(a.size, 5u);
  // A name that does not exist is an ordinary answer with kind Missing, not an exception.
  EXPECT_EQ(fs->Stat(dir.path() + "/missing").kind, FileKind::Missing);
}

// Paths the run did not build itself (a drive mapping, a list's path) may hold "." and ".."
// and doubled slashes; they name what the lexically normal path names, never above its start.
TEST(RealFileSystemTest, PathsThatAreNotNormalNameTheSameFile) {
  TempDir dir;
  dir.Write("area/sub/FILE.ZIP", "12345");
  auto fs = MakeRealFileSystem();
  const std::string base = dir.path() + "/area";
  const FileStat normal = fs->Stat(base + "/sub/FILE.ZIP");
  ASSERT_EQ(normal.kind, FileKind::Regular);
  // The last path goes through "other", which was never created. The kernel would fail there, as
  // it looks up each component before it follows "..", so the path must be normalised as text
  // before it is opened.
  for (const std::string& path : {base + "/./sub/FILE.ZIP", base + "//sub//FILE.ZIP",
                                  base + "/sub/../sub/FILE.ZIP", base + "/other/../sub/FILE.ZIP"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fs->Stat(path).SameFile(normal));
    // Offset 1 and length 3 of "12345" give "234", which shows that a read normalises the path
    // just as Stat does.
    EXPECT_EQ(fs->ReadAt(path, 1, 3), "234");
  }
  // Taken as text, FILE.ZIP/.. is the directory sub. The kernel would instead answer that FILE.ZIP
  // is not a directory.
  EXPECT_EQ(fs->Stat(base + "/sub/FILE.ZIP/..").kind, FileKind::Directory);
  EXPECT_EQ(fs->Stat(base + "/sub/MISSING.ZIP").kind, FileKind::Missing);
}

TEST(RealFileSystemTest, TruncateCutsAnAppendBack) {
  TempDir dir;
  dir.Write("list", "0123456789");
  auto fs = MakeRealFileSystem();
  auto out = fs->OpenWrite(dir.path() + "/list", WriteMode::Append);
  // The file grows from 10 to 14 bytes here; Truncate(10) then drops exactly the four appended
  // ones. The content is read while the output is still open, so the cut must not wait for a
  // close.
  out->Write("torn");
  out->Truncate(10);
  EXPECT_EQ(dir.Read("list"), "0123456789");
  // WriteMode::Existing never creates the file, so a missing name is an error that carries the
  // system's own reason.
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
  // With mode 0444 an ordinary user cannot open the file for writing, so the flush has to manage
  // with a read-only descriptor. Root is not held back by the mode bits.
  ASSERT_EQ(chmod(a.c_str(), 0444), 0);
  auto fs = MakeRealFileSystem();
  EXPECT_NO_THROW(fs->SyncTogether({a}, {}));
  // Files from two directories are flushed in one call, together with both directories that hold
  // their names.
  EXPECT_NO_THROW(fs->SyncTogether({a, b}, {dir.path(), dir.path() + "/sub"}));
  const std::string gone = dir.path() + "/gone";
  try {
    // The missing file comes after one that exists, so the message has to name the file that
    // failed and not simply the first of the list.
    fs->SyncTogether({a, gone}, {dir.path()});
    ADD_FAILURE() << "a missing file was flushed";
  } catch (const RunError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot flush " + gone + ": No such file or directory");
  }
}

TEST(RealFileSystemTest, ASecondLockOnADirectoryNamesItsHolder) {
  TempDir dir;
  auto fs = MakeRealFileSystem();
  // The child reports over this pipe once it has tried the lock. Without that the parent could try
  // first and take the lock itself.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    std::string holder;
    // The child makes its own file system object and keeps the lock in a local variable, so the
    // lock is held for as long as the child sits in pause().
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
  // A lock held elsewhere is reported as a null result with `holder` filled in, not as an
  // exception. The process number must be that of the child.
  EXPECT_EQ(fs->TryLockDirectory(dir.path(), holder), nullptr);
  EXPECT_EQ(holder, "process " + std::to_string(child));
  // SIGKILL lets no destructor run, so what frees the lock is the kernel closing the child's
  // descriptors.
  kill(child, SIGKILL);
  // The wait has to come before the next attempt: until the child has really ended, its
  // descriptors may still be open and the lock still held.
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
  // The writer is a descriptor of this same process, so the check must count the caller's own
  // descriptors too.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs->CheckWriters(path), WriterCheck::HasWriter);
  close(fd);
  // Once the descriptor is closed the answer changes back, so a result holds only for the moment
  // of the call and must not be kept.
  EXPECT_EQ(fs->CheckWriters(path), WriterCheck::NoWriter);
}

TEST(RealFileSystemTest, CopyFromAppendsARangeOfAnotherFile) {
  TempDir dir;
  std::string big(300000, 'x');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 1792 + 1, whose low byte is 1. A copy from a wrong offset therefore shows up in the
  // comparison.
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
    // Truncate empties what the previous source left in "out", so both rounds start from an empty
    // file.
    auto out = fs->OpenWrite(dir.path() + "/out", WriteMode::Truncate);
    out->Write("head");
    // The copy must start after "head" and leave the write position behind its last byte, or
    // "tail" would overwrite part of it. The finished file has 4 + 200000 + 4 bytes.
    out->CopyFrom(*from, 1000, 200000);
    out->Write("tail");
    EXPECT_EQ(dir.Read("out"), "head" + big.substr(1000, 200000) + "tail");
    // The range starts 10 bytes before the end and asks for 20, so the input runs out halfway.
    // This comes after the content check, since a short copy may already have added bytes to the
    // output.
    EXPECT_THROW_MESSAGE(
        out->CopyFrom(*from, big.size() - 10, 20), RunError,
        "cannot copy into " + dir.path() + "/out: the file copied from ended early");
  }
}

TEST(RealFileSystemTest, SetModeAndOwnerCopiesThePermissionBits) {
  TempDir dir;
  dir.Write("old", "a");
  auto fs = MakeRealFileSystem();
  // The mode is set explicitly, so the expected value does not depend on the umask the tests run
  // under.
  ASSERT_EQ(chmod((dir.path() + "/old").c_str(), 0640), 0);
  FileStat old = fs->Stat(dir.path() + "/old");
  auto out = fs->OpenWrite(dir.path() + "/new", WriteMode::CreateNew);
  out->SetModeAndOwner(old);
  FileStat now = out->Stat();
  // The comparison is with the bare bits 0640, so FileStat::mode must not include the file type
  // that st_mode carries.
  EXPECT_EQ(now.mode, 0640u);
  EXPECT_EQ(now.uid, old.uid);
  EXPECT_EQ(now.gid, old.gid);
}

// What each kind of open says of `path`: its failure, or "opened".
std::vector<std::string> EveryOpen(FileSystem& fs, const std::string& path) {
  // The order matters: Refusals lists its expected messages in the same order, these four first
  // and then the write modes with CreateNew last.
  std::vector<std::function<void()>> opens = {
      [&] { fs.OpenRead(path); },
      [&] { fs.ReadAt(path, 0, 10); },
      [&] { fs.CheckWriters(path); },
      [&] { fs.SyncTogether({path}, {}); },
  };
  for (WriteMode mode : {WriteMode::Append, WriteMode::Truncate, WriteMode::Update,
                         WriteMode::Existing, WriteMode::CreateNew})
    opens.push_back([&fs, &path, mode] { fs.OpenWrite(path, mode); });
  std::vector<std::string> said;
  for (const auto& open : opens) {
    // Each open is tried even when an earlier one failed, so the result has nine entries. An
    // exception other than RunError is not caught and fails the test.
    try {
      open();
      said.push_back("opened");
    } catch (const RunError& e) {
      said.push_back(e.what());
    }
  }
  return said;
}

std::vector<std::string> Refusals(const std::string& path, const std::string& reason) {
  std::vector<std::string> said;
  // These stand for OpenRead, ReadAt, CheckWriters and SyncTogether, in the order EveryOpen calls
  // them.
  for (const char* action : {"cannot open", "cannot open", "cannot open", "cannot flush"})
    said.emplace_back(RunError(action, path, reason).what());
  // Append, Truncate, Update and Existing all give the reason for the kind of thing found.
  for (int i = 0; i < 4; ++i)
    said.emplace_back(RunError("cannot open for writing", path, reason).what());
  // CreateNew asks for a name that is free, so it says "File exists" whatever stands there, even a
  // link that leads nowhere.
  said.emplace_back(RunError("cannot open for writing", path, "File exists").what());
  return said;
}

// Runs `work` in a child process and returns the lines it printed; a child that is not done within
// `seconds` is killed, and the test fails as hung.
std::vector<std::string> LinesOfChild(const std::function<std::vector<std::string>()>& work,
                                      int seconds = 10) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string text;
    // The text is sent only after `work` has returned, so a child that hangs yields no lines at
    // all, not the first few.
    for (const std::string& line : work()) text += line + "\n";
    (void)!write(out[1], text.data(), text.size());
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
    // otherwise run or be printed twice. It also closes the pipe, which the parent sees as the end
    // of the output.
    _exit(0);
  }
  // The parent has to give up its own write end, or read would never report the end of the pipe
  // and every child would look hung.
  close(out[1]);
  std::string text;
  // One deadline covers the whole run; a child that keeps sending small pieces does not gain more
  // time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The time left is tested before poll, because a negative timeout would make poll wait for
    // ever. A timeout and a poll error are both treated as hung.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "hung";
      kill(child, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  // The child is reaped on both ways out of the loop, so no zombie is left behind.
  waitpid(child, nullptr, 0);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whatever stands at a name that is not a regular file is refused by every open, at once: a FIFO
// with no process at its other end would otherwise block the open for ever.
TEST(RealFileSystemTest, EveryOpenRefusesWhatIsNoRegularFileWithoutBlocking) {
  TempDir dir;
  dir.Write("outside/secret", "outside");
  const std::string& d = dir.path();
  // `name` is also the file name used inside the temporary directory, and `make` returns false
  // when the thing could not be created.
  struct Plant {
    const char* name;
    std::function<bool(const std::string&)> make;
    const char* reason;
  };
  const std::vector<Plant> plants = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, "it is a FIFO"},
      {"socket",
       [](const std::string& p) {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The address must keep a zero byte after the path. The struct starts zeroed, so a path
         // one byte shorter than the array still ends properly, while one that fills it is turned
         // down.
         if (p.size() >= sizeof addr.sun_path) return false;
         std::copy(p.begin(), p.end(), addr.sun_path);
         // The socket's name stays in the directory after the descriptor is closed, so the opens
         // find a socket that nobody is listening on.
         posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
         return fd.Valid() && bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
       },
       "it is a socket"},
      {"device",
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       "it is a device"},
      {"dir", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; },
       "it is a directory"},
      {"link",
       [&](const std::string& p) {
         // The target exists and can be read, so an open that followed the link would succeed and
         // be reported as "opened".
         return symlink((d + "/outside/secret").c_str(), p.c_str()) == 0;
       },
       "it is a symbolic link"},
      {"dangling",
       [&](const std::string& p) { return symlink((d + "/outside/none").c_str(), p.c_str()) == 0; },
       "it is a symbolic link"},
  };
  for (const Plant& plant : plants) {
    const std::string path = d + "/" + plant.name;
    if (!plant.make(path)) {
      // Only the device may fail to be made; for any other entry a failure ends the test instead
      // of quietly skipping the case.
      ASSERT_STREQ(plant.name, "device") << "cannot make " << path;
      continue;  // only root may make a device node
    }
    // The opens run in a child because a blocked FIFO open could not be interrupted from within
    // this process. All nine share the one time limit.
    std::vector<std::string> said = LinesOfChild([&] {
      auto fs = MakeRealFileSystem();
      return EveryOpen(*fs, path);
    });
    EXPECT_EQ(said, Refusals(path, plant.reason)) << plant.name;
  }
  // The two links aim at "outside", so these checks catch a Truncate that emptied the target or a
  // create that went through the dangling link.
  EXPECT_EQ(dir.Read("outside/secret"), "outside");
  EXPECT_FALSE(dir.Exists("outside/none"));
}

TEST(MemoryFileSystemTest, EveryOpenRefusesWhatIsNoRegularFile) {
  testing::MemoryFileSystem fs;
  fs.AddSpecial("UP/fifo", "it is a FIFO");
  fs.AddDirectory("UP/dir");
  fs.AddLink("UP/link");
  // The in-memory file system is held to the same Refusals as the real one, so tests built on it
  // see the same messages in the same cases.
  EXPECT_EQ(EveryOpen(fs, "UP/fifo"), Refusals("UP/fifo", "it is a FIFO"));
  EXPECT_EQ(EveryOpen(fs, "UP/dir"), Refusals("UP/dir", "it is a directory"));
  EXPECT_EQ(EveryOpen(fs, "UP/link"), Refusals("UP/link", "it is a symbolic link"));
  EXPECT_EQ(fs.Kind("UP/fifo"), FileKind::Other);
  // Opening is refused, but removing is not: a special file can still be cleared away by name.
  fs.Remove("UP/fifo");
  EXPECT_EQ(fs.Kind("UP/fifo"), FileKind::Missing);
}

// A list or log that is a second name of a file elsewhere is never appended to, nor emptied: the
// other name would change too. Reading it is harmless.
TEST(FileSystemTest, AFileWithTwoNamesIsNeverOpenedForWriting) {
  TempDir dir;
  dir.Write("outside/passwd", "root:x:0:0");
  // The empty file is there only so that the directory UP exists before a link is made in it.
  dir.Write("UP/x", "");
  auto real = MakeRealFileSystem();
  testing::MemoryFileSystem memory;
  memory.AddFile("outside/passwd", "root:x:0:0");
  memory.AddDirectory("UP");
  for (FileSystem* fs : {static_cast<FileSystem*>(real.get()), static_cast<FileSystem*>(&memory)}) {
    const std::string base = fs == real.get() ? dir.path() + "/" : "";
    const std::string outside = base + "outside/passwd";
    const std::string list = base + "UP/FILES.LST";
    ASSERT_TRUE(fs->Link(outside, list));
    // CreateNew is left out because the name is taken, so it would fail for that reason instead.
    for (WriteMode mode :
         {WriteMode::Append, WriteMode::Truncate, WriteMode::Update, WriteMode::Existing}) {
      try {
        fs->OpenWrite(list, mode)->Write("planted");
        ADD_FAILURE() << "wrote to a file of two names";
      } catch (const RunError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot open for writing " + list +
                      ": it has 2 names: writing it would change it under the others too");
      }
    }
    // Truncate was among the refused modes, so the link count must be checked before anything is
    // emptied; an open that truncates at once would already have lost the text.
    EXPECT_EQ(ReadWholeFile(*fs, list), "root:x:0:0");
    EXPECT_EQ(ReadWholeFile(*fs, outside), "root:x:0:0");
    // With the other name gone the link count is back to 1, and the same list accepts the append.
    fs->Remove(outside);
    fs->OpenWrite(list, WriteMode::Append)->Write(" and ours");
    EXPECT_EQ(ReadWholeFile(*fs, list), "root:x:0:0 and ours");
  }
}

// Paths into a board where "UP" is a directory and "outside" holds files of the same names.
struct SwapBoard {
  // The order of these members matters: `board` is built from `dir` and `up` from `board`, and
  // members are initialised in the order they are declared.
  TempDir dir;
  std::string board = dir.path() + "/board";
  std::string up = board + "/UP";
  SwapBoard() {
    // The two sides hold different texts, and "upload" is 6 bytes against 7 for "outside", so a
    // size alone tells which directory was reached.
    dir.Write("board/UP/GAME.ZIP", "upload");
    dir.Write("board/UP/FILES.LST", "list");
    dir.Write("outside/GAME.ZIP", "outside");
    dir.Write("outside/FILES.LST", "outside list");
  }
  // UP becomes a link to the outside directory; the real one is kept as UP.OLD.
  void Swap() const {
    ASSERT_EQ(rename(up.c_str(), (up + ".OLD").c_str()), 0);
    ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), up.c_str()), 0);
  }
  void ExpectOutsideUntouched() const {
    auto fs = MakeRealFileSystem();
    // The listing catches files added or removed outside, which reading the two known files would
    // miss. It is sorted so that the result does not depend on directory order.
    auto names = fs->List(dir.path() + "/outside");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"FILES.LST", "GAME.ZIP"}));
    EXPECT_EQ(dir.Read("outside/GAME.ZIP"), "outside");
    EXPECT_EQ(dir.Read("outside/FILES.LST"), "outside list");
  }
};

// Once a directory below a root is open, a link put at its path redirects nothing: every kind of
// operation goes on landing in the directory that was opened.
TEST(RealFileSystemTest, ADirectorySwappedForALinkAfterItWasOpenedRedirectsNothing) {
  SwapBoard b;
  auto fs = MakeRealFileSystem();
  fs->AddRoot(b.board);
  ASSERT_EQ(fs->Kind(b.up + "/GAME.ZIP"), FileKind::Regular);  // opens UP
  b.Swap();
  // Size 6 is the real upload; going through the link would give 7.
  EXPECT_EQ(fs->Stat(b.up + "/GAME.ZIP").size, 6u);
  EXPECT_EQ(ReadWholeFile(*fs, b.up + "/GAME.ZIP"), "upload");
  fs->OpenWrite(b.up + "/FILES.LST", WriteMode::Append)->Write(" more");
  // MOVED.ZIP starts as a second name of GAME.ZIP, so the upload's bytes survive the removal of
  // GAME.ZIP below.
  ASSERT_TRUE(fs->Link(b.up + "/GAME.ZIP", b.up + "/COPY.ZIP"));
  fs->Rename(b.up + "/COPY.ZIP", b.up + "/MOVED.ZIP", false);
  fs->Remove(b.up + "/GAME.ZIP");
  fs->OpenWrite(b.up + "/NEW.LST", WriteMode::CreateNew)->Write("new");
  fs->SyncDirectory(b.up);
  fs->SyncTogether({b.up + "/FILES.LST"}, {b.up});
  auto listed = fs->List(b.up);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"FILES.LST", "MOVED.ZIP", "NEW.LST"}));
  // UP.OLD is the name under which the opened directory can now be reached, so the changes made
  // through the UP paths have to appear there.
  EXPECT_EQ(b.dir.Read("board/UP.OLD/FILES.LST"), "list more");
  EXPECT_EQ(b.dir.Read("board/UP.OLD/MOVED.ZIP"), "upload");
  EXPECT_EQ(b.dir.Read("board/UP.OLD/NEW.LST"), "new");
  EXPECT_FALSE(b.dir.Exists("board/UP.OLD/GAME.ZIP"));
  b.ExpectOutsideUntouched();
}

// A directory that is already a link when it is first needed is refused, by every operation.
TEST(RealFileSystemTest, ADirectorySwappedForALinkBeforeItWasOpenedIsRefused) {
  SwapBoard b;
  // The swap is done before the file system object exists, so it cannot hold the real directory
  // open.
  b.Swap();
  auto fs = MakeRealFileSystem();
  fs->AddRoot(b.board);
  const std::string game = b.up + "/GAME.ZIP";
  const std::string list = b.up + "/FILES.LST";
  // Kind and List do not throw here: they answer as if nothing were there. A caller cannot take
  // Missing from Kind as proof that the path is usable, while Stat of the same path throws.
  EXPECT_EQ(fs->Kind(game), FileKind::Missing);
  EXPECT_TRUE(fs->List(b.up).empty());
  // Link and Rename take their source from UP.OLD, a real directory, so only the target side can
  // be the cause of the refusal.
  std::vector<std::function<void()>> ops = {
      [&] { fs->Stat(game); },
      [&] { fs->OpenRead(game); },
      [&] { fs->OpenWrite(list, WriteMode::Append)->Write("planted"); },
      [&] { fs->OpenWrite(b.up + "/NEW.LST", WriteMode::CreateNew); },
      [&] { fs->Link(b.board + "/UP.OLD/GAME.ZIP", b.up + "/NEW.ZIP"); },
      [&] { fs->Rename(b.board + "/UP.OLD/GAME.ZIP", b.up + "/NEW.ZIP", false); },
      [&] { fs->Remove(game); },
      [&] { fs->SyncDirectory(b.up); },
      [&] { fs->CheckWriters(game); },
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    try {
      ops[i]();
      ADD_FAILURE() << "operation " << i << " went through the link";
    } catch (const RunError& e) {
      // Only the reason is compared, since the action and the path in the message differ between
      // operations.
      EXPECT_EQ(e.reason(), "it is a symbolic link") << i;
    }
  }
  // The root itself is the operator's mapping, and may be reached through a link, also below "/".
  ASSERT_EQ(symlink(b.board.c_str(), (b.dir.path() + "/drive").c_str()), 0);
  // With "/" as a root, "drive" is also a link somewhere below a root, which would be refused. The
  // read succeeds only if the root that matches the path more closely is used.
  fs->AddRoot("/");
  fs->AddRoot(b.dir.path() + "/drive");
  EXPECT_EQ(ReadWholeFile(*fs, b.dir.path() + "/drive/UP.OLD/GAME.ZIP"), "upload");
  b.ExpectOutsideUntouched();
}

// A directory removed and made again is a new directory, found again by its path.
TEST(RealFileSystemTest, ADirectoryMadeAgainIsOpenedAgain) {
  TempDir dir;
  dir.Write("board/UP/A", "a");
  auto fs = MakeRealFileSystem();
  fs->AddRoot(dir.path() + "/board");
  const std::string up = dir.path() + "/board/UP";
  ASSERT_EQ(fs->Kind(up + "/A"), FileKind::Regular);
  fs->Remove(up + "/A");
  // The directory is removed without the file system object being told, after the Kind call above
  // has opened it. An object that went on using the old directory would not find B.
  ASSERT_EQ(rmdir(up.c_str()), 0);
  dir.Write("board/UP/B", "b");
  EXPECT_EQ(fs->Kind(up + "/B"), FileKind::Regular);
  fs->OpenWrite(up + "/C", WriteMode::CreateNew)->Write("c");
  EXPECT_EQ(dir.Read("board/UP/C"), "c");
  // The root too, with every kind of operation as the first one after.
  const std::string board = dir.path() + "/board";
  // Each operation needs a fresh start: one that succeeded would already have found the new
  // directory and hidden a fault in the next.
  std::vector<std::function<void()>> firsts = {
      [&] { EXPECT_EQ(fs->Stat(up + "/A").size, 1u); },
      [&] { EXPECT_EQ(ReadWholeFile(*fs, up + "/A"), "a"); },
      [&] { EXPECT_TRUE(fs->Link(up + "/A", up + "/L")); },
      [&] { fs->Rename(up + "/A", up + "/R", false); },
      [&] { EXPECT_EQ(fs->List(up), std::vector<std::string>{"A"}); },
      [&] { fs->Remove(up + "/A"); },
  };
  for (const auto& first : firsts) {
    // This removes the root itself and not just UP, so a directory held open at either level no
    // longer leads anywhere.
    ASSERT_EQ(system(("rm -rf '" + board + "'").c_str()), 0);
    dir.Write("board/UP/A", "a");
    first();
  }
  // The last operation was Remove, which gives no result to check, so the effect is looked up on
  // disk.
  EXPECT_FALSE(dir.Exists("board/UP/A"));
}

// The new file has no name until it is complete: nothing can be put in its place, nor seen, before.
TEST(RealFileSystemTest, ANewFileIsLinkedIntoPlaceOnlyWhenComplete) {
  TempDir dir;
  dir.Write("AREA/OTHER", "other");
  dir.Write("outside/secret", "outside");
  auto fs = MakeRealFileSystem();
  const std::string area = dir.path() + "/AREA";
  fs->WriteNewFile(area + "/GAME.ZIP", [&](OutputFile& out) {
    out.Write("zip bytes");
    // The listing is taken while the data is already written, and it shows neither the final name
    // nor a temporary one.
    EXPECT_EQ(fs->List(area), std::vector<std::string>{"OTHER"});
  });
  EXPECT_EQ(dir.Read("AREA/GAME.ZIP"), "zip bytes");
  // A name taken meanwhile is not replaced, and nothing is left behind.
  for (bool link : {false, true}) {
    // The name is free when WriteNewFile starts and is taken from inside the callback, so a check
    // made only at the start would not notice it.
    const std::string to = area + (link ? "/LINK.ZIP" : "/TAKEN.ZIP");
    EXPECT_THROW(
        fs->WriteNewFile(to,
                         [&](OutputFile& out) {
                           out.Write("ours");
                           if (link)
                             ASSERT_EQ(
                                 symlink((dir.path() + "/outside/secret").c_str(), to.c_str()), 0);
                           else
                             dir.Write("AREA/TAKEN.ZIP", "theirs");
                         }),
        RunError);
  }
  EXPECT_EQ(dir.Read("AREA/TAKEN.ZIP"), "theirs");
  EXPECT_EQ(dir.Read("outside/secret"), "outside");
  // An exception from the callback reaches the caller, and the final listing shows that no
  // FAILED.ZIP was left.
  EXPECT_THROW(fs->WriteNewFile(area + "/FAILED.ZIP", [](OutputFile&) { throw RunError("full"); }),
               RunError);
  auto names = fs->List(area);
  std::sort(names.begin(), names.end());
  // The planted TAKEN.ZIP and LINK.ZIP stay, and an unfinished file under any other name would
  // also break this comparison.
  EXPECT_EQ(names, (std::vector<std::string>{"GAME.ZIP", "LINK.ZIP", "OTHER", "TAKEN.ZIP"}));
}

// Without the lease (the upload belongs to another user) nothing can be said about writers.
TEST(RealFileSystemTest, AFileWhoseLeaseIsRefusedHasAnUnknownWriter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
  TempDir dir;
  dir.Write("upload", "part");
  // The other user must be able to pass through the directory; otherwise the check would fail on
  // the path and never get as far as the lease.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.path() + "/upload";
  std::vector<std::string> said = LinesOfChild([&] {
    // Root cannot be regained after this setuid, so it is done in a child and the test process
    // keeps its rights. A failure comes back as a line that does not match the expected one.
    if (setuid(65534) != 0) return std::vector<std::string>{"setuid failed"};
    WriterCheck check = MakeRealFileSystem()->CheckWriters(path);
    return std::vector<std::string>{check == WriterCheck::Unknown    ? "unknown"
                                    : check == WriterCheck::NoWriter ? "no writer"
                                                                     : "writer"};
  });
  EXPECT_EQ(said, std::vector<std::string>{"unknown"});
}

TEST(PosixTest, TemporaryNamesAreRecognised) {
  std::string temp = posix::TempNameBeside("/srv/board/GAMES/GAME.ZIP", "copy");
  // The temporary name must lie in the target's own directory and start with a dot; the second
  // argument becomes part of the name.
  EXPECT_EQ(temp.rfind("/srv/board/GAMES/.kovra-copy-", 0), 0u) << temp;
  EXPECT_TRUE(posix::IsTempName(posix::BaseName(temp)));
  EXPECT_EQ(posix::TempNameBeside("GAME.ZIP", "zip").find('/'), std::string::npos);
  // Each near miss lacks one thing: ".kovra" the dash, ".kovra-.tmp" the middle part,
  // "kovra-copy-1.tmp" the leading dot and ".kovra-x" the ending.
  for (const char* name : {"GAME.ZIP", ".kovra", ".kovra-.tmp", "kovra-copy-1.tmp", ".kovra-x"})
    EXPECT_FALSE(posix::IsTempName(name)) << name;
}

TEST(RunErrorTest, OneShapeNamesTheDosAndTheHostPath) {
  RunError e("cannot open", "/srv/c/UP/FILES.LST", "No such file or directory");
  EXPECT_STREQ(e.what(), "cannot open /srv/c/UP/FILES.LST: No such file or directory");
  // The DOS path comes first and the host path follows in brackets.
  EXPECT_STREQ(e.WithDosPath("C:\\UP\\FILES.LST").what(),
               "cannot open C:\\UP\\FILES.LST (/srv/c/UP/FILES.LST): No such file or directory");
  // When both paths are the same text it is printed once, without brackets.
  EXPECT_STREQ(RunError("cannot open", "KOVRA.CFG", "x").WithDosPath("KOVRA.CFG").what(),
               "cannot open KOVRA.CFG: x");
}

}  // namespace
}  // namespace kovra
