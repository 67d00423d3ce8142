// Fault sweeps of the in-process writers over the memory file system: the Nth file-system step
// of a FILE_ID.DIZ rewrite fails, once or for good, or the writer dies there, for every N; for
// one archive, and for a batch of archives of every kind and way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/real_tools.h"
#include "platform/posix.h"
#include "platform/runerror.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::MemoryFileSystem;
using MemberMap = std::map<std::string, std::string>;

const std::string kReadme = "Read me first.\r\n";
// Shorter than the old one, so that an in-place rewrite must also cut the archive.
const std::string kOldDiz = "The old description, somewhat longer than the new one.\r\n";
const std::string kNewDiz = "The new description.\r\n";
const MemberMap kOldMembers = {{"readme.txt", kReadme}, {"file_id.diz", kOldDiz}};
const MemberMap kNewMembers = {{"readme.txt", kReadme}, {"file_id.diz", kNewDiz}};

struct SweepKind {
  const char* label;
  ArchiveKind kind;
  ArchiveOrigin origin;
  const char* tool;
  const char* test;     // shell command on the archive "$A"
  const char* extract;  // into the directory "$D"
  // Made by Info-ZIP's zip with this command in the directory of README.TXT and file_id.diz,
  // instead of by Kovra's writers.
  const char* zipCommand = nullptr;
};

const SweepKind kSweepKinds[] = {
    {"ZipCopied", ArchiveKind::Zip, ArchiveOrigin::Other, "unzip", "unzip -tqq \"$A\"",
     "unzip -qq \"$A\" -d \"$D\""},
    {"ZipInPlace", ArchiveKind::Zip, ArchiveOrigin::JustMovedIn, "unzip", "unzip -tqq \"$A\"",
     "unzip -qq \"$A\" -d \"$D\""},
    {"Zip64InPlace", ArchiveKind::Zip, ArchiveOrigin::JustMovedIn, "zip", "unzip -tqq \"$A\"",
     "unzip -qq \"$A\" -d \"$D\"", "zip -q -fz A.ZIP README.TXT file_id.diz"},
    // The old description first: the rewrite moves README.TXT down over it.
    {"ZipReclaimedInPlace", ArchiveKind::Zip, ArchiveOrigin::JustMovedIn, "zip",
     "unzip -tqq \"$A\"", "unzip -qq \"$A\" -d \"$D\"", "zip -q A.ZIP file_id.diz README.TXT"},
    {"ZipReclaimedCopied", ArchiveKind::Zip, ArchiveOrigin::Other, "zip", "unzip -tqq \"$A\"",
     "unzip -qq \"$A\" -d \"$D\"", "zip -q - file_id.diz README.TXT | cat > A.ZIP"},
    {"Arj", ArchiveKind::Arj, ArchiveOrigin::Other, "arj", "arj t \"$A\"",
     "arj e -y \"$A\" \"$D/\""},
    {"Lha", ArchiveKind::Lha, ArchiveOrigin::Other, "lhasa", "lhasa t \"$A\"",
     "cd \"$D\" && lhasa xf \"$A\""},
    {"Pak", ArchiveKind::Pak, ArchiveOrigin::Other, "unar", "lsar -t \"$A\"",
     "unar -q -f -D -o \"$D\" \"$A\""},
};
const SweepKind& kInPlace = kSweepKinds[1];

void PrintTo(const SweepKind& k, std::ostream* os) {
  *os << k.label;
}

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

// What the real reader of a kind extracts from an archive's bytes, by name in small letters;
// empty when it does not take them for a sound archive. Results are kept, as few distinct
// archives come up.
class RealReader {
 public:
  MemberMap Members(const SweepKind& kind, const std::string& bytes) {
    auto key = std::make_pair(std::string(kind.label), bytes);
    auto known = seen_.find(key);
    if (known != seen_.end()) return known->second;
    testing::TempDir dir;
    dir.Write("T.ARJ", bytes);  // arj wants an extension; the others look at the bytes
    dir.Write("D/.keep", "");
    std::string vars = "A='" + dir.path() + "/T.ARJ' D='" + dir.path() + "/D'; ";
    MemberMap members;
    if (std::system((vars + kind.test + " >/dev/null 2>&1").c_str()) == 0 &&
        std::system((vars + kind.extract + " >/dev/null 2>&1").c_str()) == 0) {
      for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/D")) {
        std::string name = entry.path().filename();
        if (name == ".keep") continue;
        // Two spellings of one name are two members to a reader: a fault here.
        if (members.count(Lower(name))) members["twice: " + Lower(name)] = "";
        members[Lower(name)] = dir.Read("D/" + name);
      }
    }
    return seen_[key] = members;
  }

 private:
  std::map<std::pair<std::string, std::string>, MemberMap> seen_;
};

// An archive of `kind` holding README.TXT and the old description, as the writers leave it.
std::string OldArchive(const SweepKind& kind) {
  if (kind.zipCommand != nullptr) {
    testing::TempDir dir;
    dir.Write("README.TXT", kReadme);
    dir.Write("file_id.diz", kOldDiz);
    EXPECT_EQ(std::system(("cd '" + dir.path() + "' && " + kind.zipCommand).c_str()), 0);
    return dir.Read("A.ZIP");
  }
  MemoryFileSystem fs;
  fs.AddDirectory("files");
  auto writer = MakeRealArchiveWriter(fs, nullptr);
  writer->Create(kind.kind, "files/GAME.X", "README.TXT", kReadme);
  writer->PutDiz(kind.kind, "files/GAME.X", kOldDiz, ArchiveOrigin::Other);
  return fs.Bytes("files/GAME.X");
}

// The writer of a run, with its state directory.
std::unique_ptr<ArchiveWriter> RunWriter(MemoryFileSystem& fs) {
  fs.AddDirectory("state");
  auto writer = MakeRealArchiveWriter(fs, nullptr);
  writer->UseStateDirectory("state");
  return writer;
}

// The start of the next run: the journals replayed, then the temporary files of earlier runs
// removed. Anything else but the archives is a leftover.
void NextRun(MemoryFileSystem& fs, ArchiveWriter& writer, const std::vector<std::string>& dirs,
             const std::set<std::string>& archives, bool tempsAllowed) {
  for (const std::string& dir : dirs) writer.Recover(dir);
  // Every journal is finished once each directory is recovered.
  for (const std::string& name : fs.List("state")) ADD_FAILURE() << "state/" << name << " left";
  for (const std::string& dir : dirs) {
    for (const std::string& name : fs.List(dir)) {
      const std::string path = dir + "/" + name;
      if (archives.count(path)) continue;
      EXPECT_TRUE(tempsAllowed && posix::IsTempName(name)) << path << " left behind";
      fs.Remove(path);
    }
  }
}

class ArchiveFaultSweepTest : public ::testing::TestWithParam<SweepKind> {
 protected:
  void SetUp() override {
    KOVRA_REQUIRE_TOOL(GetParam().tool);
    before_ = OldArchive(GetParam());
    ASSERT_EQ(reader_.Members(GetParam(), before_), kOldMembers);
  }

  std::string before_;
  RealReader reader_;
};

TEST_P(ArchiveFaultSweepTest, EveryFailingStepLeavesTheOldArchiveOrTheNewOne) {
  int failures = 0;
  for (bool forGood : {false, true}) {
    bool finished = false;
    for (int n = 1; !finished; ++n) {
      SCOPED_TRACE((forGood ? "failing for good from step " : "failing once at step ") +
                   std::to_string(n));
      MemoryFileSystem fs;
      fs.AddFile("files/GAME.X", before_);
      auto writer = RunWriter(fs);
      int step = 0;
      fs.hook = [&](const std::string& op, const std::string& path) {
        ++step;
        if (step == n || (forGood && step > n)) throw RunError("cannot " + op, path, "I/O error");
      };
      try {
        writer->PutDiz(GetParam().kind, "files/GAME.X", kNewDiz, GetParam().origin);
      } catch (const DamagedArchive& e) {
        ADD_FAILURE() << "a failing step taken for a damaged archive: " << e.what();
      } catch (const RunError&) {
        ++failures;
      }
      finished = step < n;
      fs.hook = nullptr;

      // After a failure for good the writer could not remove its own temporary file.
      NextRun(fs, *writer, {"files"}, {"files/GAME.X"}, forGood);
      const std::string after = fs.Bytes("files/GAME.X");
      if (after != before_) {
        EXPECT_EQ(reader_.Members(GetParam(), after), kNewMembers);
      }
    }
  }
  EXPECT_GT(failures, 10);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveFaultSweepTest, ::testing::ValuesIn(kSweepKinds),
                         [](const auto& p) { return std::string(p.param.label); });

// What a SIGKILL does to the writer: it stops at that step, and nothing after it reaches the disk.
struct Killed {};

// One archive of every kind and way in a batch, two more in place beside the first (one journal
// for several archives) and in another directory (a second journal), and a damaged one.
class BatchSweepTest : public ::testing::Test {
 protected:
  struct Archive {
    std::string path;
    const SweepKind* kind;  // null for the damaged one
    std::string before;
  };

  void SetUp() override {
    for (const SweepKind& k : kSweepKinds) {
      KOVRA_REQUIRE_TOOL(k.tool);
      archives_.push_back({"files/" + std::string(k.label) + ".X", &k, OldArchive(k)});
    }
    archives_.push_back({"files/AGAIN.X", &kInPlace, OldArchive(kInPlace)});
    archives_.push_back({"other/ELSEWHERE.X", &kInPlace, OldArchive(kInPlace)});
    archives_.push_back({"files/BROKEN.X", nullptr, "PK\x03\x04, and nothing of an archive"});
  }

  std::unique_ptr<MemoryFileSystem> Board() const {
    auto fs = std::make_unique<MemoryFileSystem>();
    for (const Archive& a : archives_) fs->AddFile(a.path, a.before);
    return fs;
  }

  std::vector<DizJob> Jobs() const {
    std::vector<DizJob> jobs;
    for (const Archive& a : archives_) {
      jobs.push_back({a.kind ? a.kind->kind : ArchiveKind::Zip,
                      a.path,
                      kNewDiz,
                      a.kind ? a.kind->origin : ArchiveOrigin::JustMovedIn,
                      {},
                      {}});
    }
    return jobs;
  }

  void NextRunOf(MemoryFileSystem& fs, ArchiveWriter& writer, bool tempsAllowed) const {
    std::set<std::string> paths;
    for (const Archive& a : archives_) paths.insert(a.path);
    NextRun(fs, writer, {"files", "other"}, paths, tempsAllowed);
  }

  // Every archive is its old self or holds the new description, whole; the damaged one is
  // untouched.
  void ExpectOldOrNew(MemoryFileSystem& fs) {
    for (const Archive& a : archives_) {
      ASSERT_TRUE(fs.Has(a.path)) << a.path << " is gone";
      const std::string after = fs.Bytes(a.path);
      if (a.kind == nullptr) {
        EXPECT_EQ(after, a.before) << a.path;
      } else if (after != a.before) {
        EXPECT_EQ(reader_.Members(*a.kind, after), kNewMembers) << a.path;
      }
    }
  }

  std::vector<Archive> archives_;
  RealReader reader_;
};

TEST_F(BatchSweepTest, EveryFailingStepLeavesEachArchiveOldOrNew) {
  int failures = 0;
  for (bool forGood : {false, true}) {
    bool finished = false;
    for (int n = 1; !finished; ++n) {
      SCOPED_TRACE((forGood ? "failing for good from step " : "failing once at step ") +
                   std::to_string(n));
      auto fs = Board();
      fs->tearWrites = true;
      auto writer = RunWriter(*fs);
      int step = 0;
      fs->hook = [&](const std::string& op, const std::string& path) {
        ++step;
        if (step == n || (forGood && step > n)) throw RunError("cannot " + op, path, "I/O error");
      };
      std::vector<DizJob> jobs = Jobs();
      writer->PutDizBatch(jobs);
      finished = step < n;
      fs->hook = nullptr;
      for (size_t k = 0; k < jobs.size(); ++k) {
        const Archive& a = archives_[k];
        const DizJob& job = jobs[k];
        std::string why = job.error ? job.error->what() : "";
        EXPECT_NE(job.outcome, DizJob::Outcome::NotTried) << a.path;
        EXPECT_EQ(job.error != nullptr, job.outcome != DizJob::Outcome::Written) << a.path;
        failures += job.outcome == DizJob::Outcome::Failed;
        if (a.kind == nullptr) {
          EXPECT_NE(job.outcome, DizJob::Outcome::Written);
          continue;
        }
        EXPECT_NE(job.outcome, DizJob::Outcome::Damaged) << a.path << ": " << why;
        // Written means on disk now, not once the next run has replayed a journal.
        if (job.outcome == DizJob::Outcome::Written) {
          EXPECT_EQ(reader_.Members(*a.kind, fs->Bytes(a.path)), kNewMembers) << a.path;
        }
      }
      NextRunOf(*fs, *writer, forGood);
      ExpectOldOrNew(*fs);
    }
  }
  EXPECT_GT(failures, 100);
}

TEST_F(BatchSweepTest, AKillAtAnyStepLeavesEachArchiveOldOrNewOnceRecovered) {
  bool finished = false;
  int killed = 0;
  for (int n = 1; !finished; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    auto fs = Board();
    auto writer = RunWriter(*fs);
    int step = 0;
    bool dead = false;
    fs->hook = [&](const std::string& op, const std::string& path) {
      if (dead) throw RunError("cannot " + op, path, "the process is gone");
      if (++step < n) return;
      dead = true;
      throw Killed{};
    };
    std::vector<DizJob> jobs = Jobs();
    try {
      writer->PutDizBatch(jobs);
    } catch (const Killed&) {
    }
    finished = !dead;
    killed += dead;
    fs->hook = nullptr;
    NextRunOf(*fs, *writer, true);
    ExpectOldOrNew(*fs);
  }
  EXPECT_GT(killed, 100);
}

}  // namespace
}  // namespace kovra
