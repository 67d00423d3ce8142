// A fault sweep of the in-process writers over the memory file system: the Nth file-system step
// of a FILE_ID.DIZ rewrite fails, once or for good, for every N.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/archive.h"
#include "platform/posix.h"
#include "platform/runerror.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::MemoryFileSystem;

const std::string kReadme = "Read me first.\r\n";
// Shorter than the old one, so that an in-place rewrite must also cut the archive.
const std::string kOldDiz = "The old description, somewhat longer than the new one.\r\n";
const std::string kNewDiz = "The new description.\r\n";

struct SweepKind {
  const char* label;
  ArchiveKind kind;
  ArchiveOrigin origin;
  const char* tool;
  const char* test;     // shell command on the archive "$A"
  const char* extract;  // into the directory "$D"
  bool zip64 = false;   // made by Info-ZIP's zip as ZIP64, which libzip rewrites
};

const SweepKind kSweepKinds[] = {
    {"ZipCopied", ArchiveKind::Zip, ArchiveOrigin::Other, "unzip", "unzip -tqq \"$A\"",
     "unzip -qq \"$A\" -d \"$D\""},
    {"ZipInPlace", ArchiveKind::Zip, ArchiveOrigin::JustMovedIn, "unzip", "unzip -tqq \"$A\"",
     "unzip -qq \"$A\" -d \"$D\""},
    {"ZipThroughLibzip", ArchiveKind::Zip, ArchiveOrigin::JustMovedIn, "zip", "unzip -tqq \"$A\"",
     "unzip -qq \"$A\" -d \"$D\"", true},
    {"Arj", ArchiveKind::Arj, ArchiveOrigin::Other, "arj", "arj t \"$A\"",
     "arj e -y \"$A\" \"$D/\""},
    {"Lha", ArchiveKind::Lha, ArchiveOrigin::Other, "lhasa", "lhasa t \"$A\"",
     "cd \"$D\" && lhasa xf \"$A\""},
    {"Pak", ArchiveKind::Pak, ArchiveOrigin::Other, "unar", "lsar -t \"$A\"",
     "unar -q -f -D -o \"$D\" \"$A\""},
};

void PrintTo(const SweepKind& k, std::ostream* os) {
  *os << k.label;
}

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

class ArchiveFaultSweepTest : public ::testing::TestWithParam<SweepKind> {
 protected:
  void SetUp() override {
    if (std::system(("command -v " + std::string(GetParam().tool) + " >/dev/null").c_str()) != 0)
      GTEST_SKIP() << GetParam().tool << " is not installed";
    MemoryFileSystem fs;
    fs.AddDirectory("files");
    auto writer = MakeRealArchiveWriter(fs, nullptr);
    if (GetParam().zip64) {
      testing::TempDir dir;
      dir.Write("README.TXT", kReadme);
      ASSERT_EQ(std::system(("cd '" + dir.path() + "' && zip -q -fz A.ZIP README.TXT").c_str()), 0);
      fs.AddFile("files/GAME.X", dir.Read("A.ZIP"));
    } else {
      writer->Create(GetParam().kind, "files/GAME.X", "README.TXT", kReadme);
    }
    writer->PutDiz(GetParam().kind, "files/GAME.X", kOldDiz, ArchiveOrigin::Other);
    before_ = fs.Bytes("files/GAME.X");
    ASSERT_EQ(Members(before_), (std::map<std::string, std::string>{{"readme.txt", kReadme},
                                                                    {"file_id.diz", kOldDiz}}));
  }

  // What the real reader extracts from `bytes`, by name in small letters; empty when it does
  // not take them for a sound archive. Results are kept, as few distinct archives come up.
  std::map<std::string, std::string> Members(const std::string& bytes) {
    auto known = seen_.find(bytes);
    if (known != seen_.end()) return known->second;
    testing::TempDir dir;
    dir.Write("T.ARJ", bytes);  // arj wants an extension; the others look at the bytes
    dir.Write("D/.keep", "");
    std::string vars = "A='" + dir.path() + "/T.ARJ' D='" + dir.path() + "/D'; ";
    std::map<std::string, std::string> members;
    if (std::system((vars + GetParam().test + " >/dev/null 2>&1").c_str()) == 0 &&
        std::system((vars + GetParam().extract + " >/dev/null 2>&1").c_str()) == 0) {
      for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/D")) {
        std::string name = entry.path().filename();
        if (name != ".keep") members[Lower(name)] = dir.Read("D/" + name);
      }
    }
    return seen_[bytes] = members;
  }

  std::string before_;
  std::map<std::string, std::map<std::string, std::string>> seen_;
};

TEST_P(ArchiveFaultSweepTest, EveryFailingStepLeavesTheOldArchiveOrTheNewOne) {
  const std::map<std::string, std::string> changed = {{"readme.txt", kReadme},
                                                      {"file_id.diz", kNewDiz}};
  int failures = 0;
  for (bool forGood : {false, true}) {
    bool finished = false;
    for (int n = 1; !finished; ++n) {
      SCOPED_TRACE((forGood ? "failing for good from step " : "failing once at step ") +
                   std::to_string(n));
      MemoryFileSystem fs;
      fs.AddFile("files/GAME.X", before_);
      auto writer = MakeRealArchiveWriter(fs, nullptr);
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

      // The next run: its replay of journals, then (after a failure for good, when the writer
      // could not remove its own) its cleanup of temporary files.
      writer->Recover("files");
      for (const std::string& name : fs.List("files")) {
        if (name == "GAME.X") continue;
        EXPECT_TRUE(forGood && posix::IsTempName(name)) << name << " left behind";
        fs.Remove("files/" + name);
      }
      const std::string after = fs.Bytes("files/GAME.X");
      if (after != before_) {
        EXPECT_EQ(Members(after), changed);
      }
    }
  }
  EXPECT_GT(failures, 10);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveFaultSweepTest, ::testing::ValuesIn(kSweepKinds),
                         [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kovra
