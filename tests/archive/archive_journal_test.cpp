// The redo journal of in-place ZIP rewrites: a kill at any step, then the next run's replay; the
// journals live in the state directory only, and nothing else is ever replayed.
#include "archive/archive_journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_common.h"
#include "archive/real_tools.h"
#include "platform/bytecodec.h"
#include "platform/crc.h"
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

std::vector<std::string> Journals(MemoryFileSystem& fs, const std::string& dir = "state") {
  std::vector<std::string> found;
  for (const std::string& name : fs.List(dir))
    if (IsArchiveJournalName(name)) found.push_back(name);
  return found;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_REQUIRE_TOOL("unzip");
    fs.AddDirectory("files");
    fs.AddDirectory("state");
    writer->UseStateDirectory("state");
    writer->Create(ArchiveKind::Zip, "files/MAKE.ZIP", "README.TXT", "Read me.\r\n");
    writer->PutDiz(ArchiveKind::Zip, "files/MAKE.ZIP", "old\r\n", ArchiveOrigin::Other);
    fs.Rename("files/MAKE.ZIP", "files/GAME.ZIP", false);
    before = fs.Bytes("files/GAME.ZIP");
  }

  MemoryFileSystem fs;
  std::unique_ptr<ArchiveWriter> writer = MakeRealArchiveWriter(fs, nullptr);
  std::string before;
};

TEST_F(JournalTest, AKillAtAnyStepEndsWithTheOldArchiveOrOnceReplayedTheNewOne) {
  bool finished = false;
  for (int n = 1; !finished; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    fs.AddFile("files/GAME.ZIP", before);
    int step = 0;
    bool journalFlushed = false;
    fs.hook = [&](const std::string& op, const std::string& path) {
      if (++step >= n) throw Killed{};
      if (op == "sync" && path == "state") journalFlushed = !Journals(fs).empty();
    };
    try {
      writer->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, ArchiveOrigin::JustMovedIn);
      finished = true;
    } catch (const Killed&) {
    }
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
    EXPECT_EQ(fs.Snapshot().size(), 1u);
  }
}

class StaleJournalTest : public JournalTest {
 protected:
  // The journal of a rewrite killed just after the journal was flushed.
  std::string JournalOfKilledRewrite() {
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
    journalPath = "state/" + journals.at(0);
    return fs.Bytes(journalPath);
  }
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
  writer->Recover("files");
  EXPECT_EQ(fs.Bytes("files/GAME.ZIP"), once);
  EXPECT_TRUE(Journals(fs).empty());
}

// The drive mounted again under another device number (a power cut, a reboot): the rewrite the
// journal holds is still finished, the inode naming the archive on the file system it is on now.
TEST_F(StaleJournalTest, ARewriteIsFinishedAfterTheDriveComesBackUnderAnotherNumber) {
  JournalOfKilledRewrite();
  fs.device = 9;
  writer->Recover("files");
  std::string diz;
  ASSERT_TRUE(UnzipSaysSound(fs.Bytes("files/GAME.ZIP"), diz));
  EXPECT_EQ(diz, kDiz);
  EXPECT_TRUE(Journals(fs).empty());
}

TEST_F(StaleJournalTest, AJournalThatNoLongerFitsItsArchiveIsDroppedAndTheArchiveKept) {
  const std::string journal = JournalOfKilledRewrite();
  std::optional<std::vector<TailRewrite>> decoded = DecodeJournal(journal);
  ASSERT_TRUE(decoded && decoded->size() == 1);
  const TailRewrite recorded = decoded->front();
  TailRewrite elsewhere = recorded;
  elsewhere.archivePath = "other/GAME.ZIP";
  TailRewrite otherDevice = recorded;
  otherDevice.device += 1;
  std::string changed = before;
  changed[recorded.offset + 3] ^= 0x20;
  struct Case {
    const char* label;
    std::string journal;
    std::string archive;  // empty: none
    bool sameInode;
    bool secondLink = false;
  };
  const std::vector<Case> cases = {
      {"torn journal", journal.substr(0, journal.size() - 5), before, true},
      {"archive gone", journal, "", true},
      {"another file under the name", journal, before, false},
      {"archive changed since", journal, changed, true},
      {"archive of another directory", EncodeJournal({&elsewhere}), before, true},
      {"archive on another device", EncodeJournal({&otherDevice}), before, true},
      {"archive with a second link", journal, before, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [path, bytes] : fs.Snapshot()) fs.Remove(path);
    fs.AddFile(journalPath, c.journal);
    fs.AddDirectory("other");
    if (c.journal == EncodeJournal({&elsewhere})) fs.AddFile("other/GAME.ZIP", before);
    if (!c.archive.empty()) {
      fs.AddFile("files/GAME.ZIP", c.archive);
      // A file added anew has a new inode; the journal is made to name it where it should.
      if (c.sameInode && c.journal == journal) {
        TailRewrite r = recorded;
        r.inode = fs.Stat("files/GAME.ZIP").inode;
        fs.AddFile(journalPath, EncodeJournal({&r}));
      }
      if (c.secondLink) fs.Link("files/GAME.ZIP", "files/LINK.ZIP");
    }
    auto snapshot = fs.Snapshot();
    writer->Recover("files");
    // Another directory's journal stays for that directory's recovery.
    if (c.journal != EncodeJournal({&elsewhere})) snapshot.erase(journalPath);
    EXPECT_EQ(fs.Snapshot(), snapshot);
  }
}

// Whatever lies anywhere but in the state directory, or is not a plain file there, is never read:
// a caller can upload a journal, or a local user plant one.
TEST_F(StaleJournalTest, OnlyPlainJournalsOfTheStateDirectoryAreReplayed) {
  const std::string journal = JournalOfKilledRewrite();
  const std::string name = posix::BaseName(journalPath);
  fs.Remove(journalPath);
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"in the archive's directory", [&] { fs.AddFile("files/" + name, journal); }},
      {"a hard link in the state directory",
       [&] {
         fs.AddFile("files/KEEP.DAT", journal);
         fs.Link("files/KEEP.DAT", journalPath);
       }},
      // (a link stays: the fake cannot remove one)
      {"a symbolic link in the state directory", [&] { fs.AddLink("state/.kovra-redo-1-1.jnl"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant();
    auto snapshot = fs.Snapshot();
    writer->Recover("files");
    EXPECT_EQ(fs.Snapshot(), snapshot);
    EXPECT_EQ(fs.Bytes("files/GAME.ZIP"), before);
    for (const auto& [path, bytes] : snapshot)
      if (path != "files/GAME.ZIP") fs.Remove(path);
  }
  // Without a state directory the writer neither replays nor journals: it copies.
  auto plain = MakeRealArchiveWriter(fs, nullptr);
  fs.AddFile(journalPath, journal);
  plain->Recover("files");
  EXPECT_EQ(fs.Bytes("files/GAME.ZIP"), before);
  fs.Remove(journalPath);
  fs.journal.clear();
  plain->PutDiz(ArchiveKind::Zip, "files/GAME.ZIP", kDiz, ArchiveOrigin::JustMovedIn);
  ASSERT_FALSE(fs.journal.empty());
  EXPECT_EQ(fs.journal.back().rfind("rename files/.kovra-zip-", 0), 0u) << fs.journal.back();
  EXPECT_EQ(Journals(fs), std::vector<std::string>{".kovra-redo-1-1.jnl"});  // the planted link
}

// A journal cut anywhere or with any byte changed is no journal; one whose check is right but
// whose sizes are not is refused before anything is made room for.
TEST_F(StaleJournalTest, ATornOrCraftedJournalIsNoJournal) {
  const std::string journal = JournalOfKilledRewrite();
  ASSERT_TRUE(DecodeJournal(journal));
  for (size_t n = 0; n < journal.size(); ++n)
    EXPECT_FALSE(DecodeJournal(journal.substr(0, n))) << n;
  for (size_t i = 0; i < journal.size(); ++i) {
    std::string flipped = journal;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x04);
    EXPECT_FALSE(DecodeJournal(flipped)) << i;
  }
  auto sealed = [](std::string body) {
    archive_internal::PutLe32(body, archive_internal::Crc32(body));
    return body;
  };
  const std::string magic = journal.substr(0, 13);
  std::string huge = magic;
  for (int k = 0; k < 4; ++k) archive_internal::PutLe64(huge, 1);
  archive_internal::PutLe64(huge, uint64_t{1} << 60);  // the archive's path
  huge += "files/GAME.ZIP";
  TailRewrite r = DecodeJournal(journal)->front();
  r.archivePath = "files/";
  EXPECT_FALSE(DecodeJournal(sealed(huge)));
  EXPECT_FALSE(DecodeJournal(EncodeJournal({&r})));
  r.archivePath = std::string("files/GAME.ZIP\0x", 16);
  EXPECT_FALSE(DecodeJournal(EncodeJournal({&r})));
  // Two directories in one journal: each directory's recovery must see all of its rewrites.
  TailRewrite other = DecodeJournal(journal)->front();
  other.archivePath = "other/GAME.ZIP";
  TailRewrite here = DecodeJournal(journal)->front();
  EXPECT_FALSE(DecodeJournal(EncodeJournal({&here, &other})));
  // Records that each pass their check but do not make a whole journal: a size beyond the
  // record, a version not Kovra's, more or fewer rewrites than the head counts, a record of
  // another kind, bytes after the last one.
  auto head = [](uint32_t version, uint32_t count) {
    std::string p;
    PutLe32(p, version);
    PutLe32(p, count);
    return FrameRecord('R', p);
  };
  const std::string rewrite = journal.substr(head(4, 1).size());
  std::string overlong;
  for (int k = 0; k < 4; ++k) PutLe64(overlong, 1);
  PutLe32(overlong, uint32_t{1} << 31);
  overlong += "files/GAME.ZIP";
  ASSERT_EQ(head(4, 1) + rewrite, journal);
  for (const std::string& crafted :
       {head(4, 1) + FrameRecord('T', overlong), head(5, 1) + rewrite, head(4, 2) + rewrite,
        head(4, 0) + rewrite, head(4, 0),
        head(4, 1) +
            FrameRecord('E', rewrite.substr(kRecordHead, rewrite.size() - kRecordOverhead)),
        journal + rewrite, journal + "x", rewrite})
    EXPECT_FALSE(DecodeJournal(crafted));
  // Recovery over the crafted ones touches nothing.
  for (const std::string& crafted : {sealed(huge), head(4, 2) + rewrite}) {
    fs.AddFile(journalPath, crafted);
    auto snapshot = fs.Snapshot();
    writer->Recover("files");
    snapshot.erase(journalPath);
    EXPECT_EQ(fs.Snapshot(), snapshot);
  }
}

// The redo journal as the version before wrote it: its magic, each rewrite's numbers and sizes
// in 64 bits with the bytes behind them, and a CRC-32 of all that at the end.
std::string OldLayout(const std::vector<const TailRewrite*>& rewrites) {
  std::string out = "KOVRA REDO 3\n";
  for (const TailRewrite* r : rewrites) {
    for (uint64_t n : {r->device, r->inode, r->offset, r->oldSize}) PutLe64(out, n);
    for (const std::string* bytes : {&r->archivePath, &r->newTail, &r->oldTail}) {
      PutLe64(out, bytes->size());
      out += *bytes;
    }
  }
  PutLe32(out, Crc32(out));
  return out;
}

// A run of the version before, killed in a rewrite, then this version started: the journal it
// left is read as it was written and the rewrite finished; torn or changed it is no journal.
TEST_F(StaleJournalTest, AJournalOfTheVersionBeforeIsStillReplayed) {
  const std::string journal = JournalOfKilledRewrite();
  const TailRewrite r = DecodeJournal(journal)->front();
  const std::string old = OldLayout({&r});
  std::optional<std::vector<TailRewrite>> decoded = DecodeJournal(old);
  ASSERT_TRUE(decoded && decoded->size() == 1);
  EXPECT_EQ(EncodeJournal({&decoded->front()}), journal);
  for (size_t n = 0; n < old.size(); ++n) EXPECT_FALSE(DecodeJournal(old.substr(0, n))) << n;
  for (size_t i = 0; i < old.size(); ++i) {
    std::string flipped = old;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x04);
    EXPECT_FALSE(DecodeJournal(flipped)) << i;
  }
  fs.AddFile(journalPath, old);
  writer->Recover("files");
  std::string diz;
  ASSERT_TRUE(UnzipSaysSound(fs.Bytes("files/GAME.ZIP"), diz));
  EXPECT_EQ(diz, kDiz);
  EXPECT_TRUE(Journals(fs).empty());
}

// Three archives just moved in, rewritten as one batch under one journal.
class BatchJournalTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"MORE", "LAST"}) {
      const std::string path = std::string("files/") + name + ".ZIP";
      writer->Create(ArchiveKind::Zip, path + ".NEW", "README.TXT", "Read me.\r\n");
      writer->PutDiz(ArchiveKind::Zip, path + ".NEW", "old\r\n", ArchiveOrigin::Other);
      fs.Rename(path + ".NEW", path, false);
    }
    before = fs.Snapshot();
  }

  // The journal of a batch killed once its journal was on disk, before any archive was written.
  std::string JournalOfKilledBatch() {
    fs.hook = [&](const std::string& op, const std::string& path) {
      if (op == "open" && before.count(path) && !Journals(fs).empty()) throw Killed{};
    };
    std::vector<DizJob> jobs;
    for (const auto& [path, bytes] : before)
      jobs.push_back({ArchiveKind::Zip, path, kDiz, ArchiveOrigin::JustMovedIn, {}, {}});
    EXPECT_THROW(writer->PutDizBatch(jobs), Killed);
    fs.hook = nullptr;
    std::vector<std::string> journals = Journals(fs);
    EXPECT_EQ(journals.size(), 1u);
    journalPath = "state/" + journals.at(0);
    std::string journal = fs.Bytes(journalPath);
    EXPECT_EQ(DecodeJournal(journal).value_or(std::vector<TailRewrite>()).size(), 3u);
    for (const auto& [path, bytes] : before) EXPECT_EQ(fs.Bytes(path), bytes) << path;
    return journal;
  }

  // Every archive of the batch, and nothing else, in `now`: sound, holding the new description.
  void ExpectEachArchiveSoundWithTheDiz(const std::map<std::string, std::string>& now) {
    EXPECT_EQ(now.size(), before.size());
    for (const auto& [path, bytes] : before) {
      std::string diz;
      ASSERT_TRUE(UnzipSaysSound(now.at(path), diz)) << path;
      EXPECT_EQ(diz, kDiz) << path;
    }
  }

  std::map<std::string, std::string> before;
  std::string journalPath;
};

TEST_F(BatchJournalTest, EachArchiveOfTheJournalIsFinishedAndReplayingAgainChangesNothing) {
  const std::string journal = JournalOfKilledBatch();
  writer->Recover("files");
  const auto once = fs.Snapshot();
  ExpectEachArchiveSoundWithTheDiz(once);
  fs.AddFile(journalPath, journal);
  writer->Recover("files");
  EXPECT_EQ(fs.Snapshot(), once);
}

// The batch's journal as the version before wrote it finishes every archive of it.
TEST_F(BatchJournalTest, AJournalOfTheVersionBeforeFinishesEachArchive) {
  const std::vector<TailRewrite> rewrites = DecodeJournal(JournalOfKilledBatch()).value();
  std::vector<const TailRewrite*> all;
  for (const TailRewrite& r : rewrites) all.push_back(&r);
  fs.AddFile(journalPath, OldLayout(all));
  writer->Recover("files");
  const auto once = fs.Snapshot();
  ExpectEachArchiveSoundWithTheDiz(once);
}

TEST_F(BatchJournalTest, ArchivesThatChangedSinceOrWentAreLeftAlone) {
  JournalOfKilledBatch();
  fs.Remove("files/MORE.ZIP");
  fs.OpenWrite("files/LAST.ZIP", WriteMode::Existing)
      ->WriteAt(before["files/LAST.ZIP"].size() - 3, "!");
  const std::string changed = fs.Bytes("files/LAST.ZIP");
  writer->Recover("files");
  EXPECT_EQ(fs.Snapshot().size(), 2u);
  EXPECT_EQ(fs.Bytes("files/LAST.ZIP"), changed);
  std::string diz;
  ASSERT_TRUE(UnzipSaysSound(fs.Bytes("files/GAME.ZIP"), diz));
  EXPECT_EQ(diz, kDiz);
}

TEST(JournalNameTest, JournalsAreNotTakenForTemporaryFiles) {
  MemoryFileSystem fs;
  fs.AddDirectory("files");
  fs.AddDirectory("state");
  fs.AddFile("files/GAME.ZIP", "");
  auto writer = MakeRealArchiveWriter(fs, nullptr);
  writer->UseStateDirectory("state");
  writer->Create(ArchiveKind::Zip, "files/NEW.ZIP", "A.TXT", "a");
  std::string journal;
  fs.hook = [&](const std::string& op, const std::string& path) {
    if (op == "open" && path == "files/NEW.ZIP" && journal.empty()) {
      for (const std::string& name : fs.List("state")) journal = name;
    }
  };
  writer->PutDiz(ArchiveKind::Zip, "files/NEW.ZIP", kDiz, ArchiveOrigin::JustMovedIn);
  ASSERT_FALSE(journal.empty());
  EXPECT_TRUE(IsArchiveJournalName(journal)) << journal;
  EXPECT_FALSE(posix::IsTempName(journal)) << journal;
  const std::string temp = posix::BaseName(posix::TempNameBeside("files/NEW.ZIP", "zip"));
  EXPECT_FALSE(IsArchiveJournalName(temp));
  for (const char* name : {"GAME.ZIP", ".kovra-redo-.jnl", "kovra-redo-1-2.jnl", ".kovra-redo-1"})
    EXPECT_FALSE(IsArchiveJournalName(name)) << name;
}

}  // namespace
}  // namespace kovra
