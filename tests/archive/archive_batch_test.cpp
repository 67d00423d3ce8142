// The batch form of the FILE_ID.DIZ rewrite: its flushes are shared by the whole batch and come
// where a power loss needs them, and a flush that fails fails only the archives it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

#include "archive/archive.h"
#include "archive/real_tools.h"
#include "platform/posix.h"
#include "platform/runerror.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::MemoryFileSystem;

const std::string kOldDiz = "The old description of this upload.\r\n";
const std::string kNewDiz = "The new one.\r\n";

// The memory file system, with each shared flush in its journal as "flush PATH... DIR/...".
class FlushRecordingFileSystem : public MemoryFileSystem {
 public:
  // The line is recorded before the flush is carried out, so a flush that throws is in the journal
  // too. The slash after a directory lets the tests tell it from a file.
  void SyncTogether(const std::vector<std::string>& files,
                    const std::vector<std::string>& directories) override {
    std::string line = "flush";
    for (const std::string& file : files) line += " " + file;
    for (const std::string& dir : directories) line += " " + dir + "/";
    journal.push_back(line);
    FileSystem::SyncTogether(files, directories);
  }
};

// Splits at blanks, so the paths in these tests must hold none. In a journal line the first word
// is the operation and the second the path it works on.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// FILE_ID.DIZ of a ZIP archive, or "unsound" when unzip does not pass the archive.
std::string DizOf(const std::string& bytes) {
  // unzip cannot see the memory file system, so the bytes go to a real file first.
  testing::TempDir dir;
  dir.Write("a.zip", bytes);
  const std::string path = "'" + dir.path() + "/a.zip'";
  if (std::system(("unzip -tqq " + path + " >/dev/null 2>&1").c_str()) != 0) return "unsound";
  FILE* pipe = popen(("unzip -p " + path + " FILE_ID.DIZ").c_str(), "r");
  std::string diz;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) diz.append(buf, n);
  pclose(pipe);
  return diz;
}

// ZIP archives in two directories: three just moved in (rewritten in place, two of them under
// one journal) and two that may be open in a reader (copied).
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_REQUIRE_TOOL("unzip");
    fs.AddDirectory("S");
    writer->UseStateDirectory("S");
    for (const std::string name : {"A/ONE.ZIP", "A/TWO.ZIP", "B/THREE.ZIP"}) Add(name, true);
    for (const std::string name : {"A/KEPT.ZIP", "B/ALSO.ZIP"}) Add(name, false);
    // Drops the steps that made the archives, so that the tests see those of the batch alone.
    fs.journal.clear();
  }

  // Builds the archive with its old description under a .NEW name, renames it into place, queues a
  // job for it and keeps its bytes in `before` for later comparison.
  void Add(const std::string& path, bool justMovedIn) {
    fs.AddDirectory(posix::DirName(path));
    writer->Create(ArchiveKind::Zip, path + ".NEW", "README.TXT", "Read me.\r\n");
    writer->PutDiz(ArchiveKind::Zip, path + ".NEW", kOldDiz, ArchiveOrigin::Other);
    fs.Rename(path + ".NEW", path, false);
    jobs.push_back({ArchiveKind::Zip,
                    path,
                    kNewDiz,
                    justMovedIn ? ArchiveOrigin::JustMovedIn : ArchiveOrigin::Other,
                    {},
                    {}});
    before[path] = fs.Bytes(path);
  }

  // The names of the files the batch made, as the journal of operations tells them.
  std::set<std::string> Made(bool (*kind)(std::string_view)) const {
    // Read from the journal and not from a directory listing, because the batch has removed or
    // renamed these files by the time a test asks.
    std::set<std::string> made;
    for (const std::string& line : fs.journal) {
      std::vector<std::string> w = Words(line);
      if (w[0] == "create" && kind(posix::BaseName(w[1]))) made.insert(w[1]);
    }
    return made;
  }

  // Declared before the writer, which works on it: members are destroyed in reverse order, so the
  // file system outlives the writer.
  FlushRecordingFileSystem fs;
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(fs, nullptr);
  std::vector<DizJob> jobs;
  std::map<std::string, std::string> before;
};

TEST_F(BatchTest, FlushesAreSharedAndComeWhereAPowerLossNeedsThem) {
  writer->PutDizBatch(jobs);
  for (const DizJob& job : jobs) {
    EXPECT_EQ(job.outcome, DizJob::Outcome::Written) << job.hostPath;
    EXPECT_EQ(DizOf(fs.Bytes(job.hostPath)), kNewDiz) << job.hostPath;
  }
  const std::set<std::string> journals = Made(IsArchiveJournalName);
  const std::set<std::string> temps = Made(posix::IsTempName);
  // A's ONE and TWO share a journal and B's THREE has the other. KEPT and ALSO get a new file
  // each.
  EXPECT_EQ(journals.size(), 2u);
  EXPECT_EQ(temps.size(), 2u);

  std::vector<size_t> flushes;
  for (size_t k = 0; k < fs.journal.size(); ++k)
    if (fs.journal[k].rfind("flush ", 0) == 0) flushes.push_back(k);
  ASSERT_EQ(flushes.size(), 2u);
  std::vector<std::string> first = Words(fs.journal[flushes[0]]);
  std::vector<std::string> second = Words(fs.journal[flushes[1]]);
  // The first flush must hold exactly what recovery depends on: the journals, the new files, and
  // the state directory, whose entries name the journals.
  std::set<std::string> beforeAnyArchive = journals;
  beforeAnyArchive.insert(temps.begin(), temps.end());
  beforeAnyArchive.insert("S/");
  EXPECT_EQ(std::set<std::string>(first.begin() + 1, first.end()), beforeAnyArchive);
  // The second flush holds the archives written in place and the directories changed by the
  // renames. KEPT and ALSO are not in it as files, since their bytes went to disk in the first
  // flush under their temporary names.
  EXPECT_EQ(std::set<std::string>(second.begin() + 1, second.end()),
            (std::set<std::string>{"A/ONE.ZIP", "A/TWO.ZIP", "B/THREE.ZIP", "A/", "B/"}));

  for (size_t k = 0; k < fs.journal.size(); ++k) {
    std::vector<std::string> w = Words(fs.journal[k]);
    const bool ours = journals.count(w[1]) != 0 || temps.count(w[1]) != 0;
    if (k < flushes[0]) {
      // Up to the first flush no archive may be touched, neither by a write nor by a rename over
      // it: a power loss here must find the old ones whole.
      EXPECT_TRUE(ours && w[0] != "rename")
          << "before the journals are on disk: " << w[0] << " " << w[1];
    } else if (k > flushes[1]) {
      // A journal may go only after the second flush, because until then it is what repairs an
      // archive whose new bytes did not all reach the disk.
      EXPECT_TRUE(w[0] == "remove" && journals.count(w[1])) << "after: " << fs.journal[k];
    } else if (k > flushes[0] && k < flushes[1]) {
      // In a rename line the second word is the source, so a new file moving over its archive
      // shows up here under its temporary name.
      EXPECT_TRUE(before.count(w[1]) || (w[0] == "rename" && temps.count(w[1])))
          << "between the flushes: " << fs.journal[k];
    }
  }
  // A holds ONE, TWO and KEPT; B holds THREE and ALSO.
  EXPECT_EQ(fs.List("A").size(), 3u) << "a journal or a new file is left";
  EXPECT_EQ(fs.List("B").size(), 2u) << "a journal or a new file is left";
}

TEST_F(BatchTest, AnyNumberOfArchivesSharesTheTwoFlushes) {
  // The remainder serves as justMovedIn: 0, 5, 10 and so on are copied, 8 in all, and the other 32
  // are rewritten in place, spread over C0 to C3. They are added after SetUp cleared the journal,
  // so the count below also shows that making them causes no shared flush.
  for (int i = 0; i < 40; ++i) Add("C" + std::to_string(i % 4) + "/N" + std::to_string(i), i % 5);
  writer->PutDizBatch(jobs);
  int flushes = 0;
  for (const std::string& line : fs.journal) flushes += line.rfind("flush ", 0) == 0;
  EXPECT_EQ(flushes, 2);
  for (const DizJob& job : jobs) EXPECT_EQ(job.outcome, DizJob::Outcome::Written) << job.hostPath;
}

TEST_F(BatchTest, AFailingFlushFailsOnlyTheArchivesItHolds) {
  struct Case {
    const char* label;
    std::function<bool(const std::string& path)> fails;  // the flushes of this path fail
    std::string archive;                                 // the one archive that fails
    std::string message;
    bool newOnceRecovered;  // its journal stays for the next run to finish it
  };
  // Both journals lie in the state directory: the one of B's archives.
  auto journalOfB = [this](const std::string& p) {
    // The journal is picked by its contents, since it has to name THREE. The file must exist
    // before its bytes are asked for, hence the order of the tests.
    return posix::DirName(p) == "S" && IsArchiveJournalName(posix::BaseName(p)) && fs.Has(p) &&
           fs.Bytes(p).find("B/THREE.ZIP") != std::string::npos;
  };
  // The first two cases fail in the first flush, before their archive is touched, so it keeps its
  // old bytes for good. The third fails in the second flush, when the new bytes are already
  // written and journalled, so recovery completes it.
  const Case cases[] = {
      {"a journal", journalOfB, "B/THREE.ZIP", "cannot record the rewrite of B/THREE.ZIP", false},
      {"a new file",
       [](const std::string& p) {
         // KEPT is the one copied archive in A, so a temporary file there can only be its own.
         return posix::DirName(p) == "A" && posix::IsTempName(posix::BaseName(p));
       },
       "A/KEPT.ZIP", "cannot write the new archive A/KEPT.ZIP", false},
      {"an archive written in place", [](const std::string& p) { return p == "A/TWO.ZIP"; },
       "A/TWO.ZIP", "cannot write the new archive A/TWO.ZIP", true},
  };
  const auto board = fs.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The files are put back by hand in the same file system, because the fixture's writer goes on
    // using it.
    for (const auto& [path, bytes] : fs.Snapshot()) fs.Remove(path);
    for (const auto& [path, bytes] : board) fs.AddFile(path, bytes);
    fs.hook = [&](const std::string& op, const std::string& path) {
      if (op == "sync" && c.fails(path)) throw RunError("cannot flush", path, "Input/output error");
    };
    // A copy, since the batch writes its outcomes into the jobs and the next case needs them
    // fresh.
    std::vector<DizJob> batch = jobs;
    writer->PutDizBatch(batch);
    fs.hook = nullptr;
    for (const DizJob& job : batch) {
      if (job.hostPath != c.archive) {
        // These shared a flush with the failing path, and in the last case ONE even shared a
        // journal with TWO, yet they must succeed.
        EXPECT_EQ(job.outcome, DizJob::Outcome::Written) << job.hostPath;
        continue;
      }
      EXPECT_EQ(job.outcome, DizJob::Outcome::Failed);
      ASSERT_TRUE(job.error);
      // Only the reason is taken from the hook's error; its "cannot flush" and the path give way
      // to a message that names the archive.
      EXPECT_EQ(job.error->what(), c.message + ": Input/output error");
    }
    for (const char* dir : {"A", "B"}) writer->Recover(dir);
    for (const DizJob& job : batch) {
      // In the first case THREE stays old; in the last TWO failed too, but is expected to be new
      // after Recover.
      bool stillOld = job.hostPath == c.archive && !c.newOnceRecovered;
      EXPECT_EQ(fs.Bytes(job.hostPath) == before[job.hostPath], stillOld) << job.hostPath;
      if (!stillOld) {
        EXPECT_EQ(DizOf(fs.Bytes(job.hostPath)), kNewDiz) << job.hostPath;
      }
    }
    // Counts the files of all directories, so a journal left in S shows as well.
    EXPECT_EQ(fs.Snapshot().size(), board.size()) << "a journal or a new file is left";
  }
}

TEST_F(BatchTest, ASecondJobForOneArchiveSeesTheFirst) {
  jobs.resize(2);
  // The batch is now ONE, TWO, ONE. Both jobs for ONE must be written and the later text must win,
  // so the second rewrite has to start from the result of the first.
  jobs.push_back(jobs[0]);
  jobs.back().diz = "The last word.\r\n";
  writer->PutDizBatch(jobs);
  for (const DizJob& job : jobs) EXPECT_EQ(job.outcome, DizJob::Outcome::Written);
  EXPECT_EQ(DizOf(fs.Bytes(jobs[0].hostPath)), "The last word.\r\n");
  EXPECT_EQ(DizOf(fs.Bytes(jobs[1].hostPath)), kNewDiz);
}

// An archive checked where it was uploaded and moved in since, as a run checks it at its move: the
// batch's rewrite takes the check's walk while the file is the one checked, and walks it again
// when it has changed.
class CheckedThenMovedTest : public ::testing::Test {
 protected:
  // The hook is set last, so that `ops` leaves out the check and the move and holds only what the
  // batch does to the archive.
  void SetUp() override {
    KOVRA_REQUIRE_TOOL("unzip");
    for (const char* dir : {"S", "UP", "AREA"}) fs.AddDirectory(dir);
    writer->UseStateDirectory("S");
    writer->Create(ArchiveKind::Zip, "UP/ONE.ZIP", "README.TXT", "Read me.\r\n");
    writer->Check(ArchiveKind::Zip, "UP/ONE.ZIP");
    fs.Rename("UP/ONE.ZIP", kArchive, false);
    fs.hook = [this](const std::string& op, const std::string& path) {
      if (path == kArchive) ops.push_back(op);
    };
  }

  DizJob Write() {
    std::vector<DizJob> jobs{
        {ArchiveKind::Zip, kArchive, kNewDiz, ArchiveOrigin::JustMovedIn, {}, {}}};
    writer->PutDizBatch(jobs);
    return jobs.front();
  }

  const std::string kArchive = "AREA/ONE.ZIP";
  MemoryFileSystem fs;
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(fs, nullptr);
  std::vector<std::string> ops;  // on the archive's new name
};

TEST_F(CheckedThenMovedTest, TheFileCheckedIsWrittenWithoutAnotherRead) {
  DizJob job = Write();
  EXPECT_EQ(job.outcome, DizJob::Outcome::Written);
  EXPECT_EQ(DizOf(fs.Bytes(kArchive)), kNewDiz);
  // One read would mean that the archive was walked again in place of using the walk of the check.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "read"), 0);
}

TEST_F(CheckedThenMovedTest, AFileChangedSinceItsCheckIsWalkedAgain) {
  struct Case {
    const char* name;
    std::function<void(MemoryFileSystem&, const std::string&)> change;
    DizJob::Outcome outcome;
    std::string diz;
  };
  // Made in a file system of its own, with a longer member name and other contents, so that the
  // layout known from the check does not fit it.
  const std::string other = [&] {
    MemoryFileSystem scratch;
    MakeRealArchiveWriter(scratch, nullptr)
        ->Create(ArchiveKind::Zip, "B.ZIP", "A-MUCH-LONGER-NAME.TXT", "Other bytes.\r\n");
    return scratch.Bytes("B.ZIP");
  }();
  const std::vector<Case> cases = {
      {"bytes appended",
       [](MemoryFileSystem& m, const std::string& p) {
         m.AppendAsAnother(p, std::string(2000, 'x'));
       },
       DizJob::Outcome::Damaged, ""},
      {"another archive written over it",
       [&](MemoryFileSystem& m, const std::string& p) {
         // Overwrites the file and cuts it to its new length, so the path still leads to the same
         // file with a different archive inside.
         auto out = m.OpenWrite(p, WriteMode::Existing);
         out->WriteAt(0, other);
         out->Truncate(other.size());
       },
       DizJob::Outcome::Written, kNewDiz},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh: the new writer remembers no earlier check, and SetUp, called here
    // by hand, makes, checks and moves the archive again. The file system must be replaced before
    // the writer is made on it.
    fs = MemoryFileSystem();
    writer = MakeRealArchiveWriter(fs, nullptr);
    ops.clear();
    SetUp();
    c.change(fs, kArchive);
    // Taken after the change: a damaged file must be left as the other writer left it, appended
    // bytes included.
    const std::string changed = fs.Bytes(kArchive);
    DizJob job = Write();
    EXPECT_EQ(job.outcome, c.outcome);
    if (c.outcome == DizJob::Outcome::Written)
      EXPECT_EQ(DizOf(fs.Bytes(kArchive)), c.diz);
    else
      EXPECT_EQ(fs.Bytes(kArchive), changed);
  }
}

// A writer nobody could see, between the batch's walk and its write: the new tail, made from
// the bytes before, is not written over the bytes after.
TEST_F(CheckedThenMovedTest, AFileChangedBeforeItsTailIsWrittenIsLeftAlone) {
  // Lets the hook act at the first open of the archive only. It is set before the append, so that
  // an open during the append could not start another.
  bool appended = false;
  fs.hook = [&](const std::string& op, const std::string& path) {
    if (path != kArchive || op != "open" || appended) return;
    appended = true;
    fs.AppendAsAnother(kArchive, "more");
  };
  const std::string before = fs.Bytes(kArchive);
  DizJob job = Write();
  EXPECT_EQ(job.outcome, DizJob::Outcome::Failed);
  ASSERT_TRUE(job.error);
  EXPECT_NE(std::string(job.error->what()).find("it changed while it was being rewritten"),
            std::string::npos)
      << job.error->what();
  // The archive keeps its old bytes and the four appended ones, with nothing of the new
  // description.
  EXPECT_EQ(fs.Bytes(kArchive), before + "more");
  // A journal left here would be taken up by a later Recover, for an archive that is no longer the
  // one it was made from.
  for (const std::string& name : fs.List("S")) EXPECT_FALSE(IsArchiveJournalName(name)) << name;
}

}  // namespace
}  // namespace kovra
