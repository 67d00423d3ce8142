// The writer check without a lease: the pass over /proc, the directory index's quiet answer, and
// the real file system's answer, against writers in other processes (of this user and of another)
// started before the watch, while it is on, and after an answer.
#include "platform/openwriters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/dirindex.h"
#include "platform/filesystem.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::TempDir;

constexpr uid_t kNobody = 65534;

// A process that holds a file open (or mapped) until it is ended.
class Holder {
 public:
  enum class How { Write, Read, MapShared };

  Holder(const std::string& path, How how, uid_t uid) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      char said = Hold(path, how, uid) ? 'y' : 'n';
      (void)!write(ready[1], &said, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char said = 0;
    EXPECT_EQ(read(ready[0], &said, 1), 1);
    EXPECT_EQ(said, 'y') << "the holder could not open " << path;
    close(ready[0]);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  static bool Hold(const std::string& path, How how, uid_t uid) {
    if (uid != geteuid() && setuid(uid) != 0) return false;
    int fd = open(path.c_str(), how == How::Read ? O_RDONLY : O_RDWR);
    if (fd < 0) return false;
    if (how != How::MapShared) return true;
    // Only the mapping is left to write through.
    void* at = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return at != MAP_FAILED;
  }

  pid_t pid_ = -1;
};

FileStat StatOf(const std::string& path) {
  return MakeRealFileSystem()->Stat(path);
}

// On some machines root cannot inspect process 1 (one with capabilities beyond root's in the test),
// so that the real pass is never complete there; the rest of the pass is still looked at, and the
// index's own reasoning is tested as if process 1 were in reach. Anything else out of reach fails.
bool OnlyProcessOneRefused(const OpenWriters& seen) {
  return seen.refused.empty() || seen.refused == std::vector<long>{1};
}

OpenWriters WholePass(uint64_t device) {
  OpenWriters seen = FindOpenWriters(device, true);
  EXPECT_TRUE(OnlyProcessOneRefused(seen));
  seen.complete = OnlyProcessOneRefused(seen);
  return seen;
}

// Files made by a fixture were changed just now; the coarse clock must move past them first.
void LetTheClockPass() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// Runs `work` in a child as `uid` and returns what it printed in one word.
std::string AnswerAs(uid_t uid, const std::function<std::string()>& work) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string said = setuid(uid) == 0 ? work() : "setuid failed";
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(got));
  close(out[0]);
  waitpid(child, nullptr, 0);
  return said;
}

const char* WordOf(WriterCheck check) {
  switch (check) {
    case WriterCheck::NoWriter:
      return "no writer";
    case WriterCheck::HasWriter:
      return "writer";
    case WriterCheck::Unknown:
      return "unknown";
  }
  return "?";
}

TEST(OpenWritersTest, DescriptorsForWritingAndSharedMappingsAreSeen) {
  TempDir dir;
  for (const char* name : {"written", "read", "mapped", "idle"}) dir.Write(name, "data");
  auto path = [&](const char* name) { return dir.path() + "/" + name; };
  int written = open(path("written").c_str(), O_WRONLY | O_APPEND);
  int read = open(path("read").c_str(), O_RDONLY);
  int forMap = open(path("mapped").c_str(), O_RDWR);
  ASSERT_GE(written, 0);
  ASSERT_GE(read, 0);
  ASSERT_GE(forMap, 0);
  void* map = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, forMap, 0);
  ASSERT_NE(map, MAP_FAILED);
  close(forMap);
  const FileStat any = StatOf(path("idle"));
  OpenWriters seen = FindOpenWriters(any.device, true);
  if (geteuid() == 0) {
    EXPECT_TRUE(OnlyProcessOneRefused(seen));
  }
  struct Case {
    const char* name;
    bool writer;
  };
  for (const Case& c :
       {Case{"written", true}, Case{"read", false}, Case{"mapped", true}, Case{"idle", false}}) {
    FileStat st = StatOf(path(c.name));
    EXPECT_EQ(seen.MayBeWritten(st.device, st.inode), c.writer) << c.name;
  }
  munmap(map, 4);
  close(written);
  close(read);
}

// A thread may give itself a table of its own, which the process's fd directory does not show.
TEST(OpenWritersTest, AThreadWithItsOwnDescriptorTableIsSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be sure of inspecting every process";
  TempDir dir;
  dir.Write("upload", "part");
  const std::string path = dir.path() + "/upload";
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  std::thread holder([&] {
    char c = unshare(CLONE_FILES) == 0 && open(path.c_str(), O_WRONLY) >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  FileStat st = StatOf(path);
  OpenWriters seen = FindOpenWriters(st.device, true);
  EXPECT_TRUE(OnlyProcessOneRefused(seen));
  EXPECT_TRUE(seen.MayBeWritten(st.device, st.inode));
  (void)!write(done[1], "x", 1);
  holder.join();
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(OpenWritersTest, AnotherUsersProcessesLeaveThePassIncomplete) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  dir.Write("upload", "part");
  const uint64_t device = StatOf(dir.path() + "/upload").device;
  // The test runner itself is root's: another user cannot look at it.
  EXPECT_EQ(AnswerAs(kNobody,
                     [&] { return FindOpenWriters(device).complete ? "complete" : "incomplete"; }),
            "incomplete");
}

// When the writer came, and whose it is, against what the index may say of the upload.
TEST(QuietUploadTest, AWriterAtAnyTimeMakesTheUploadNotQuiet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to inspect every process";
  enum class When { Never, BeforeTheWatch, DuringTheWatch };
  struct Case {
    const char* what;
    When when;
    Holder::How how;
    uid_t uid;
    bool quiet;
  };
  const Case cases[] = {
      {"nobody", When::Never, Holder::How::Write, 0, true},
      {"own writer before", When::BeforeTheWatch, Holder::How::Write, 0, false},
      {"other user's writer before", When::BeforeTheWatch, Holder::How::Write, kNobody, false},
      {"mapping before, descriptor closed", When::BeforeTheWatch, Holder::How::MapShared, 0, false},
      {"reader before", When::BeforeTheWatch, Holder::How::Read, 0, true},
      {"own writer during", When::DuringTheWatch, Holder::How::Write, 0, false},
      {"other user's writer during", When::DuringTheWatch, Holder::How::Write, kNobody, false},
      // An open does not say what for: a reader that came during the watch is a doubt.
      {"reader during", When::DuringTheWatch, Holder::How::Read, 0, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    dir.Write("UPLOAD.ZIP", "part");
    dir.Write("OTHER.ZIP", "part");
    const std::string upload = dir.path() + "/UPLOAD.ZIP";
    ASSERT_EQ(chmod(upload.c_str(), 0666), 0);
    LetTheClockPass();
    DirectoryIndex index(4096, nullptr, nullptr, WholePass);
    std::unique_ptr<Holder> holder;
    if (c.when == When::BeforeTheWatch) holder = std::make_unique<Holder>(upload, c.how, c.uid);
    // The first question about the directory starts the watch and the pass.
    EXPECT_TRUE(index.Quiet(dir.path(), "OTHER.ZIP", StatOf(dir.path() + "/OTHER.ZIP"))) << c.what;
    if (c.when == When::DuringTheWatch) holder = std::make_unique<Holder>(upload, c.how, c.uid);
    EXPECT_EQ(index.Quiet(dir.path(), "UPLOAD.ZIP", StatOf(upload)), c.quiet) << c.what;
    EXPECT_EQ(index.figures().writerPasses, 1u) << c.what;
  }
}

TEST(QuietUploadTest, ChangesTheEventsCannotTellOfMakeTheUploadNotQuiet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to inspect every process";
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> change;
  };
  const Case cases[] = {
      // Opened through the other name, in a directory nobody watches.
      {"a second name",
       [](const std::string& dir) {
         ASSERT_EQ(link((dir + "/UPLOAD.ZIP").c_str(), (dir + "/../second").c_str()), 0);
       }},
      {"written and closed",
       [](const std::string& dir) {
         int fd = open((dir + "/UPLOAD.ZIP").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "more", 4), 4);
         close(fd);
       }},
      {"renamed in",
       [](const std::string& dir) {
         ASSERT_EQ(rename((dir + "/../outside").c_str(), (dir + "/UPLOAD.ZIP").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    TempDir top;
    top.Write("area/UPLOAD.ZIP", "part");
    top.Write("area/OTHER.ZIP", "part");
    top.Write("outside", "from elsewhere");
    const std::string dir = top.path() + "/area";
    LetTheClockPass();
    DirectoryIndex index(4096, nullptr, nullptr, WholePass);
    EXPECT_TRUE(index.Quiet(dir, "UPLOAD.ZIP", StatOf(dir + "/UPLOAD.ZIP"))) << c.what;
    c.change(dir);
    EXPECT_FALSE(index.Quiet(dir, "UPLOAD.ZIP", StatOf(dir + "/UPLOAD.ZIP"))) << c.what;
    // The name alone is touched: the rest of the directory stays quiet.
    EXPECT_TRUE(index.Quiet(dir, "OTHER.ZIP", StatOf(dir + "/OTHER.ZIP"))) << c.what;
  }
}

// What the real file system answers: from the index where it can know, from the lease elsewhere.
TEST(RealWriterCheckTest, EveryWriterIsFoundWithOrWithoutTheIndex) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  struct Case {
    const char* what;
    bool writer;
    uid_t checker;
    const char* said;
  };
  const Case cases[] = {
      {"root, nobody writing", false, 0, "no writer"},
      {"root, a writer", true, 0, "writer"},
      // Another user cannot see root's processes: the upload (its own) gets the lease.
      {"not root, nobody writing", false, kNobody, "no writer"},
      {"not root, root's writer", true, kNobody, "writer"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    dir.Write("UPLOAD.ZIP", "part");
    const std::string upload = dir.path() + "/UPLOAD.ZIP";
    ASSERT_EQ(chown(upload.c_str(), kNobody, kNobody), 0);
    LetTheClockPass();
    auto holder = c.writer ? std::make_unique<Holder>(upload, Holder::How::Write, 0) : nullptr;
    std::string said = AnswerAs(c.checker, [&] {
      auto fs = MakeRealFileSystem();
      fs->FindCaseBlind(dir.path(), "upload.zip", Freshness::Now);
      return std::string(WordOf(fs->CheckWritersOf(upload, fs->Stat(upload))));
    });
    EXPECT_EQ(said, c.said) << c.what;
  }
}

}  // namespace
}  // namespace kovra
