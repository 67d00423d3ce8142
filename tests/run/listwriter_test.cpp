#include "run/listwriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run/listformat.h"
#include "support/fakes.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

TEST(MakeRecordTest, CutOrPaddedTo76ThenCrLf) {
  EXPECT_EQ(MakeRecord(""), std::string(76, ' ') + "\r\n");
  EXPECT_EQ(MakeRecord("A"), "A" + std::string(75, ' ') + "\r\n");
  EXPECT_EQ(MakeRecord("  " + std::string(80, 'x')), "  " + std::string(74, 'x') + "\r\n");
  EXPECT_EQ(MakeRecord("GAME.ZIP" + std::string(80, ' ') + "x"),
            "GAME.ZIP" + std::string(68, ' ') + "\r\n");
}

// A first line's facts are kept whole however long the name: cut, it would name another file.
TEST(MakeRecordTest, FactsOfALongNameAreNeverCut) {
  const std::string name = std::string(76, 'x') + ".zip";
  EXPECT_EQ(MakeRecord(name), name + "\r\n");
  EXPECT_EQ(MakeRecord(name + " 1 12-21-26 A first person shooter"), name + " 1 12-21-26\r\n");
}

struct AppendCase {
  const char* name;
  std::optional<std::string> before;  // nothing: the list does not exist
  std::string after;
};

void PrintTo(const AppendCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kNew = "NEW\r\n";

class AppendToListTest : public ::testing::TestWithParam<AppendCase> {};

// On disk, because appending and writing at an offset behave differently there.
TEST_P(AppendToListTest, AppendsAfterTheLastByteWithoutLosingAny) {
  const AppendCase& c = GetParam();
  testing::TempDir dir;
  if (c.before) dir.Write("FILES.LST", *c.before);
  auto real = MakeRealFileSystem();
  DosFs fs(
      *real, [](const std::string&) { return std::optional<std::string>(); },
      [](const std::string&) {});
  AppendToList(fs, "\\" + dir.path().substr(1) + "\\FILES.LST", kNew);
  EXPECT_EQ(dir.Read("FILES.LST"), c.after);
}

const std::string kRecord = MakeRecord("OLD.ZIP");

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendToListTest,
    ::testing::Values(AppendCase{"Missing", std::nullopt, kNew}, AppendCase{"Empty", "", kNew},
                      AppendCase{"WholeRecords", kRecord + kRecord, kRecord + kRecord + kNew},
                      AppendCase{"ShortTerminatedLine", "OLD\r\n", "OLD\r\n" + kNew},
                      AppendCase{"UnterminatedLine", "OLD", "OLD\r\n" + kNew},
                      AppendCase{"EndsInCarriageReturn", "OLD\r", "OLD\r\n" + kNew},
                      AppendCase{"EndsInLineFeed", "OLD\n", "OLD\n" + kNew},
                      AppendCase{"ClosingCtrlZ", kRecord + "\x1a", kRecord + kNew},
                      AppendCase{"CtrlZAfterUnterminatedLine", "OLD\x1a", "OLD\r\n" + kNew},
                      AppendCase{"CtrlZAlone", "\x1a", kNew}),
    [](const auto& p) { return std::string(p.param.name); });

struct TornTailCase {
  std::string before;
  std::string after;
};

class TornTailTest : public ::testing::TestWithParam<TornTailCase> {};

// What a power cut leaves of an append: NUL bytes where its blocks never arrived, perhaps after
// the start of a record. An entry appended afterwards must follow whole lines.
TEST_P(TornTailTest, NulTailsAreCutBackToTheLastWholeLine) {
  testing::MemoryFileSystem fs;
  fs.AddFile("L", GetParam().before);
  EXPECT_EQ(CutTornTail(fs, "L"), GetParam().before != GetParam().after);
  EXPECT_EQ(fs.Bytes("L"), GetParam().after);
  ListAppend a = PlanAppend(fs, "L", "NEW\r\n");
  bool rolledBack = true;
  ApplyAppend(fs, a, rolledBack);
  std::string want = GetParam().after;
  if (!want.empty() && want.back() != '\n') want += "\r\n";
  EXPECT_EQ(fs.Bytes("L"), want + "NEW\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tails, TornTailTest,
    ::testing::Values(TornTailCase{"AAA\r\nBB" + std::string(70, '\0'), "AAA\r\n"},
                      TornTailCase{"AAA\r\n" + std::string(4096, '\0'), "AAA\r\n"},
                      TornTailCase{std::string(200000, '\0'), ""},
                      TornTailCase{"AAA\r\n" + std::string(70000, '\0'), "AAA\r\n"},
                      TornTailCase{"AAA\r\nB\0B\r\n", "AAA\r\nB\0B\r\n"},
                      TornTailCase{"AAA", "AAA"}, TornTailCase{"ONE LINE\0\0", "ONE LINE"}));

// A recovery that finds its append's bytes lost to NULs writes them whole in their place.
TEST(EnsureAppendedTest, AnAppendLostToNulsIsWrittenWhole) {
  testing::MemoryFileSystem fs;
  fs.AddFile("L", "OLD\r\n");
  ListAppend a = PlanAppend(fs, "L", "NEW ONE\r\nNEW TWO\r\n");
  fs.AddFile("L", "OLD\r\nNEW O" + std::string(9, '\0'));
  EnsureAppended(fs, a);
  EXPECT_EQ(fs.Bytes("L"), "OLD\r\nNEW ONE\r\nNEW TWO\r\n");
}

// Lists kept open between appends, on disk, where a descriptor holds its file whatever happens
// to the name: another program's append is seen through the descriptor and written after, and a
// list whose name another file took fails its flush instead of keeping appends nobody sees.
class OpenListsTest : public ::testing::Test {
 protected:
  OpenListsTest()
      : fs(
            *real, [](const std::string&) { return std::optional<std::string>(); },
            [](const std::string&) {}) {
    dir.Write("FILES.LST", "OLD\r\n");
    list = fs.Resolve("\\" + dir.path().substr(1) + "\\FILES.LST");
  }
  void Append(const std::string& bytes) {
    bool rolledBack = true;
    lists.Apply(lists.Plan(list, bytes), rolledBack);
  }

  testing::TempDir dir;
  std::unique_ptr<FileSystem> real = MakeRealFileSystem();
  DosFs fs;
  OpenLists lists{*real};
  std::string list;
};

TEST_F(OpenListsTest, AnAppendByAnotherProgramComesBeforeTheNextOne) {
  Append("ONE\r\n");
  std::ofstream(dir.path() + "/FILES.LST", std::ios::app | std::ios::binary) << "THEIRS";
  const ListAppend next = lists.Plan(list, "TWO\r\n");
  EXPECT_EQ(next.offset, 16u);
  bool rolledBack = true;
  lists.Apply(next, rolledBack);
  lists.Sync(list);
  EXPECT_EQ(dir.Read("FILES.LST"), "OLD\r\nONE\r\nTHEIRS\r\nTWO\r\n");
}

TEST_F(OpenListsTest, AListWhoseNameAnotherFileTookFailsItsFlush) {
  Append("ONE\r\n");
  dir.Write("OTHER", "NEW LIST\r\n");
  std::filesystem::rename(dir.path() + "/OTHER", dir.path() + "/FILES.LST");
  Append("TWO\r\n");
  EXPECT_THROW(lists.Sync(list), RunError);
  // The flush let the old file go: the next append goes to the list as it is named now.
  Append("THREE\r\n");
  lists.Sync(list);
  EXPECT_EQ(dir.Read("FILES.LST"), "NEW LIST\r\nTHREE\r\n");
}

}  // namespace
}  // namespace kovra
