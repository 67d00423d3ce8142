// The redo journal of in-place ZIP rewrites: a kill at any step, then the next run's replay.
#include "platform/archive_journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "platform/archive.h"
#include "platform/archive_common.h"
#include "platform/posix.h"
#include "platform/runerror.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using archive_internal::DecodeJournal;
using archive_internal::EncodeJournal;
using archive_internal::TailRewrite;
using testing::MemoryFileSystem;

const std::string kDiz = "The new description.\r\n";

// What a SIGKILL does to the writer: it stops at that step, without any handler or cleanup.
struct Killed {};

// Asks the real unzip, so that the verdict does not rest on the code under test. When the archive
// fails its test, the result is false and `diz` keeps what it held, so callers assert the result
// before they look at the text.
bool UnzipSaysSound(const std::string& bytes, std::string& diz) {
  testing::TempDir dir;
  dir.Write("a.zip", bytes);
  const std::string path = "'" + dir.path() + "/a.zip'";
  if (std::system(("unzip -tqq " + path + " >/dev/null 2>&1").c_str()) != 0) return false;
  FILE* pipe = popen(("unzip -p " + path + " FILE_ID.DIZ").c_str(), "r");
  char buf[256];
  size_t n = 0;
  diz.clear();
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) diz.append(buf, n);
  pclose(pipe);
  return true;
}

// Gives bare names without the directory; a caller that wants to open one puts "files/" in front.
std::vector<std::string> Journals(MemoryFileSystem& fs) {
  std::vector<std::string> found;
  for (const std::string& name : fs.List("files"))
    if (IsArchiveJournalName(name)) found.push_back(name);
  return found;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on the archive
    // made below.
    if (std::system("command -v unzip >/dev/null") != 0) GTEST_SKIP() << "unzip is missing";
    fs.AddDirectory("files");
    writer->Create(ArchiveKind::Zip, "files/MAKE.ZIP", "README.TXT", "Read me.\r\n");
    // The old description goes in with origin Other; the rewrites under test pass JustMovedIn,
    // which takes the in-place path that leaves a journal.
    writer->PutDiz(ArchiveKind::Zip, "files/MAKE.ZIP", "old\r\n", ArchiveOrigin::Other);
    fs.Rename("files/MAKE.ZIP", "files/GAME.ZIP", false);
    before = fs.Bytes("files/GAME.ZIP");
  }

  MemoryFileSystem fs;
  // Must stay below `fs`: members are built in the order they are declared, and the writer is made
  // from the file system and destroyed before it.
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(fs, nullptr);
  std::string before;
};

TEST_F(JournalTest, AKillAtAnyStepEndsWithTheOldArchiveOrOnceReplayedTheNewOne) {
  bool finished = false;
  // Each round kills the rewrite one step later, until one runs to its end. A rewrite of 12 steps
  // takes 13 rounds, the last without a kill.
  for (int n = 1; !finished; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    fs.AddFile("files/GAME.ZIP", before);
    int step = 0;
    bool journalFlushed = false;
    fs.hook = [&](const std::string& op, const std::string& path) {
      // With >= the steps after the kill throw too, so cleanup tried while the exception unwinds
      // cannot change the files, just as a dead process could not.
      if (++step >= n) throw Killed{};
      // Reached only if the directory's sync is not the step killed. A later sync with no journal
      // left would set this back to false; the check below then still holds through `after !=
      // before`.
      if (op == "sync" && path == "files") journalFlushed = !Journals(fs).empty();
    };
    try {
      writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, ArchiveOrigin::JustMovedIn);
      finished = true;
    } catch (const Killed&) {
    }
    // The step count is already at its limit, so with the hook in place the replay would be killed
    // as well.
    fs.hook = nullptr;

    writer->Recover("files");

    const std::string after = fs.Bytes("files/GAME.ZIP");
    std::string diz;
    EXPECT_TRUE(Journals(fs).empty());
    // Before the journal is flushed the archive is untouched, and a journal written whole by
    // then is replayed as well as a flushed one.
    if (journalFlushed || finished || after != before) {
      ASSERT_TRUE(UnzipSaysSound(after, diz));
      EXPECT_EQ(diz, kDiz);
    }
    // Only the archive may be left, which also rules out a forgotten temporary file.
    EXPECT_EQ(fs.Snapshot().size(), 1u);
  }
}

class StaleJournalTest : public JournalTest {
 protected:
  // The journal of a rewrite killed just after the journal was flushed.
  std::string JournalOfKilledRewrite() {
    // The archive may be opened freely while there is no journal; the first open after one exists
    // is the kill, before any byte of the archive is changed. The check of the bytes below
    // confirms it.
    fs.hook = [&](const std::string& op, const std::string& path) {
      if (op == "open" && path == "files/GAME.ZIP" && !Journals(fs).empty()) throw Killed{};
    };
    EXPECT_THROW(
        writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, ArchiveOrigin::JustMovedIn),
        Killed);
    fs.hook = nullptr;
    EXPECT_EQ(fs.Bytes("files/GAME.ZIP"), before);
    std::vector<std::string> journals = Journals(fs);
    EXPECT_EQ(journals.size(), 1u);
    // EXPECT_EQ does not stop the function, and the ASSERT macros cannot be used where a value is
    // returned; at() throws if no journal was found.
    journalPath = "files/" + journals.at(0);
    return fs.Bytes(journalPath);
  }
  // Set by JournalOfKilledRewrite, so it is empty until that has run.
  std::string journalPath;
};

TEST_F(StaleJournalTest, ReplayingTwiceGivesTheSameArchive) {
  const std::string journal = JournalOfKilledRewrite();
  writer->Recover("files");
  const std::string once = fs.Bytes("files/GAME.ZIP");
  std::string diz;
  ASSERT_TRUE(UnzipSaysSound(once, diz));
  EXPECT_EQ(diz, kDiz);
  // A power loss may bring back a journal whose removal had not reached the disk.
  fs.AddFile(journalPath, journal);
  // The archive already has its new tail this time. The replay must leave it as it is and still
  // remove the journal.
  writer->Recover("files");
  EXPECT_EQ(fs.Bytes("files/GAME.ZIP"), once);
  EXPECT_TRUE(Journals(fs).empty());
}

TEST_F(StaleJournalTest, AJournalThatNoLongerFitsItsArchiveIsDroppedAndTheArchiveKept) {
  const std::string journal = JournalOfKilledRewrite();
  std::optional<TailRewrite> decoded = DecodeJournal(journal);
  ASSERT_TRUE(decoded);
  TailRewrite slashed = *decoded;
  // Encoded anew further down, so the journal is well formed and only the name in it is wrong.
  slashed.archiveName = "../GAME.ZIP";
  std::string changed = before;
  // Flips a single bit past the journal's offset. The length stays the same, so the archive's size
  // cannot give the change away.
  changed[decoded->offset + 3] ^= 0x20;
  struct Case {
    const char* label;
    std::string journal;
    std::string archive;  // empty: none
    // Matters only for the unaltered journal with an archive present; the torn and the renamed
    // journal are written just as listed.
    bool sameInode;
  };
  const std::vector<Case> cases = {
      {"torn journal", journal.substr(0, journal.size() - 5), before, true},
      {"archive gone", journal, "", true},
      {"another file under the name", journal, before, false},
      {"archive changed since", journal, changed, true},
      {"name with a directory", EncodeJournal(slashed), before, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with no files, so neither an archive nor a journal of the case before can
    // decide the outcome.
    for (const auto& [path, bytes] : fs.Snapshot()) fs.Remove(path);
    fs.AddFile(journalPath, c.journal);
    if (!c.archive.empty()) {
      fs.AddFile("files/GAME.ZIP", c.archive);
      // A file added anew has a new inode; the journal is made to name it where it should.
      if (c.sameInode && c.journal == journal) {
        TailRewrite r = *decoded;
        // Only the inode is brought up to date. The changed archive must therefore be refused for
        // its bytes, while the case of another file keeps the old inode and must be refused for
        // that.
        r.inode = fs.Stat("files/GAME.ZIP").inode;
        fs.AddFile(journalPath, EncodeJournal(r));
      }
    }
    auto snapshot = fs.Snapshot();
    writer->Recover("files");
    // What is expected is the state before the replay less the journal. With the archive gone that
    // is no file at all, so the replay must not create one.
    snapshot.erase(journalPath);
    EXPECT_EQ(fs.Snapshot(), snapshot);
  }
}

TEST(JournalNameTest, JournalsAreNotTakenForTemporaryFiles) {
  MemoryFileSystem fs;
  fs.AddDirectory("files");
  fs.AddFile("files/GAME.ZIP", "");
  auto writer = MakeRealArchiveWriter(fs, nullptr);
  writer->Create(ArchiveKind::Zip, "files/NEW.ZIP", "A.TXT", "a");
  std::string journal;
  fs.hook = [&](const std::string& op, const std::string& path) {
    // The journal exists only during the rewrite, so its name is caught at an open of the archive.
    // It is picked by elimination, as the one name that is neither archive, because
    // IsArchiveJournalName is itself under test.
    if (op == "open" && path == "files/NEW.ZIP" && journal.empty()) {
      for (const std::string& name : fs.List("files"))
        if (name != "GAME.ZIP" && name != "NEW.ZIP") journal = name;
    }
  };
  writer->PutDiz(ArchiveKind::Zip, "files/NEW.ZIP", kDiz, ArchiveOrigin::JustMovedIn);
  ASSERT_FALSE(journal.empty());
  EXPECT_TRUE(IsArchiveJournalName(journal)) << journal;
  EXPECT_FALSE(posix::IsTempName(journal)) << journal;
  // The other direction, with a name from the real generator: the two kinds must stay apart, since
  // journals are replayed and temporary files are just removed.
  const std::string temp = posix::BaseName(posix::TempNameBeside("files/NEW.ZIP", "zip"));
  EXPECT_FALSE(IsArchiveJournalName(temp));
  // Near misses, each lacking one part of the pattern: the numbers, the leading dot or the ending.
  // GAME.ZIP is an ordinary archive.
  for (const char* name : {"GAME.ZIP", ".kovra-redo-.jnl", "kovra-redo-1-2.jnl", ".kovra-redo-1"})
    EXPECT_FALSE(IsArchiveJournalName(name)) << name;
}

}  // namespace
}  // namespace kovra
