// The real binary's /DUP on a real board: a copy under another name kept back, a file of the same
// size with other bytes moved, the hash cache it leaves (kept, removed or damaged) changing no
// decision of the next run, and /PLAN /DUP naming what the run then does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "e2e/e2e.h"
#include "support/tempdir.h"

namespace kovra::testing {
namespace {

// Larger than one read of the comparison, so that a difference in the last byte is found late.
constexpr size_t kSize = 600 * 1024 + 17;

std::string RandomBytes(unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(kSize, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
  return bytes;
}

std::string Entry(const std::string& name, const std::string& description) {
  std::string line = name;
  line.resize(34, ' ');
  line += description;
  line.resize(76, ' ');  // a whole record, as Kovra writes it back
  return line + "\r\n";
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The decision lines of a plan: not indented, before its summary, after its title.
std::vector<std::string> PlannedDecisions(const std::string& out) {
  std::vector<std::string> decisions;
  for (const std::string& line : LinesOf(out)) {
    if (line.rfind("Plan:", 0) == 0) break;
    if (!line.empty() && line[0] != ' ' && line.rfind("Kovra, V", 0) != 0)
      decisions.push_back(line);
  }
  return decisions;
}

// The lines of the last run in kovra.log, after its header.
std::vector<std::string> LastRunsLog(const TempDir& dir) {
  std::vector<std::string> lines = LinesOf(dir.Read("kovra.log"));
  size_t header = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("----", 0) == 0) header = i;
  std::vector<std::string> after;
  for (size_t i = header + 2; i < lines.size(); ++i) after.push_back(lines[i]);
  return after;
}

struct Board {
  TempDir dir;
  Board() {
    dir.Write("KOVRA.CFG", "#UP\r\n#UP\\FILES.LST\r\nGAMES\r\nGAMES\\FILES.LST\r\nGAMES.KEY\r\n");
    dir.Write("GAMES.KEY", "GAME\r\n");
    dir.Write("GAMES/QUAKE.BIN", RandomBytes(1));
    dir.Write("GAMES/OTHER.BIN", RandomBytes(2));
    std::string almost = RandomBytes(1);
    almost.back() ^= 1;
    dir.Write("UP/QUAKE2.BIN", RandomBytes(1));
    dir.Write("UP/QUAKE3.BIN", almost);
    dir.Write("UP/NEW.BIN", RandomBytes(3));
    dir.Write("UP/FILES.LST", Entry("QUAKE2.BIN", "A game") + Entry("QUAKE3.BIN", "A game") +
                                  Entry("NEW.BIN", "A game"));
  }
  Outcome Run(std::vector<std::string> args) const {
    return RunKovraBinary(Launch{dir.path(), std::move(args)});
  }
  // A plan, then the run: both must say the same.
  std::vector<std::string> PlanAndSort() const {
    Outcome plan = Run({"/PLAN", "/DUP"});
    EXPECT_EQ(plan.status, 0) << plan.err;
    Outcome sort = Run({"/BATCH", "/Z-", "/DUP"});
    EXPECT_EQ(sort.status, 0) << sort.err;
    std::vector<std::string> log = LastRunsLog(dir);
    EXPECT_EQ(PlannedDecisions(plan.out), log);
    return log;
  }
};

TEST(DuplicatesE2eTest, ACopyIsKeptBackAndTheSameSizeWithOtherBytesMoved) {
  Board b;
  EXPECT_EQ(b.PlanAndSort(), (std::vector<std::string>{
                                 "QUAKE2.BIN     same as GAMES\\QUAKE.BIN",
                                 "QUAKE3.BIN      moved to GAMES\\ with 1 matches!",
                                 "NEW.BIN         moved to GAMES\\ with 1 matches!",
                             }));
  EXPECT_EQ(b.dir.Read("UP/FILES.LST"), Entry("QUAKE2.BIN", "A game"));
  EXPECT_EQ(b.dir.Read("UP/QUAKE2.BIN"), RandomBytes(1));
  EXPECT_FALSE(b.dir.Exists("GAMES/QUAKE2.BIN"));
  EXPECT_TRUE(b.dir.Exists("GAMES/QUAKE3.BIN"));
  EXPECT_FALSE(b.dir.Exists("UP/QUAKE3.BIN"));
  EXPECT_TRUE(b.dir.Exists("kovra.state/hashes.kvc"));
}

enum class CacheAfter { Kept, Removed, Damaged };

class DuplicatesCacheE2eTest : public ::testing::TestWithParam<CacheAfter> {};

// The second run meets uploads that copy an upload the first run placed and an area file whose
// bytes changed in place (same inode, same size) since the cache holds its hash.
TEST_P(DuplicatesCacheE2eTest, TheCacheChangesNoDecision) {
  Board b;
  b.PlanAndSort();
  const std::string cache = b.dir.path() + "/kovra.state/hashes.kvc";
  ASSERT_TRUE(std::filesystem::exists(cache));
  if (GetParam() == CacheAfter::Removed) std::filesystem::remove(cache);
  if (GetParam() == CacheAfter::Damaged) {
    std::string bytes = b.dir.Read("kovra.state/hashes.kvc");
    bytes[bytes.size() / 2] ^= 0x20;
    b.dir.Write("kovra.state/hashes.kvc", bytes);
  }
  {
    struct stat before {};
    ASSERT_EQ(stat((b.dir.path() + "/GAMES/OTHER.BIN").c_str(), &before), 0);
    std::string changed = RandomBytes(4);
    FILE* f = std::fopen((b.dir.path() + "/GAMES/OTHER.BIN").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(changed.data(), 1, changed.size(), f), changed.size());
    std::fclose(f);
    struct stat after {};
    ASSERT_EQ(stat((b.dir.path() + "/GAMES/OTHER.BIN").c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
  }
  b.dir.Write("UP/AGAIN.BIN", RandomBytes(3));
  b.dir.Write("UP/OTHER2.BIN", RandomBytes(4));
  b.dir.Write("UP/OLD.BIN", RandomBytes(2));
  b.dir.Write("UP/FILES.LST", b.dir.Read("UP/FILES.LST") + Entry("AGAIN.BIN", "A game") +
                                  Entry("OTHER2.BIN", "A game") + Entry("OLD.BIN", "A game"));
  EXPECT_EQ(b.PlanAndSort(), (std::vector<std::string>{
                                 "QUAKE2.BIN     same as GAMES\\QUAKE.BIN",
                                 "AGAIN.BIN      same as GAMES\\NEW.BIN",
                                 "OTHER2.BIN     same as GAMES\\OTHER.BIN",
                                 "OLD.BIN         moved to GAMES\\ with 1 matches!",
                             }));
}

INSTANTIATE_TEST_SUITE_P(Caches, DuplicatesCacheE2eTest,
                         ::testing::Values(CacheAfter::Kept, CacheAfter::Removed,
                                           CacheAfter::Damaged));

// The sample board's renamed copy of the chess game: moved without /DUP (the sample board's own
// test), kept back with it, and named so by the plan.
TEST(DuplicatesE2eTest, TheSampleBoardsRenamedCopy) {
  TempDir dir;
  std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
                        std::filesystem::copy_options::recursive);
  auto run = [&](std::vector<std::string> args) {
    Launch launch{dir.path(), std::move(args)};
    launch.env = {{"KOVRA_DRIVE_C", dir.path() + "/c"}, {"KOVRA_DRIVE_D", dir.path() + "/d"}};
    return RunKovraBinary(launch);
  };
  Outcome plan = run({"/PLAN", "/DUP"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  Outcome sort = run({"/BATCH", "/DUP"});
  EXPECT_EQ(sort.status, 0) << sort.err;
  const std::string line = "CHECKMAT.ZIP   same as D:\\FILES\\GAMES\\CHESS.ZIP";
  EXPECT_NE(sort.out.find("\n" + line + "\n"), std::string::npos) << sort.out;
  EXPECT_EQ(PlannedDecisions(plan.out), LastRunsLog(dir));
  EXPECT_EQ(dir.Read("c/UPLOAD/CHECKMAT.ZIP"), dir.Read("d/FILES/GAMES/CHESS.ZIP"));
  EXPECT_FALSE(dir.Exists("d/FILES/GAMES/CHECKMAT.ZIP"));
  EXPECT_NE(dir.Read("c/UPLOAD/FILES.LST").find("CHECKMAT.ZIP"), std::string::npos);
}

}  // namespace
}  // namespace kovra::testing
