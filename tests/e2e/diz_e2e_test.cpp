// The real binary on a real board with archives made by the real packers: descriptions taken from
// FILE_ID.DIZ (/DIZ) and what they hit, the plan of it against the next run's log, and a damaged
// archive told of with its entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/e2e.h"
#include "support/lines.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Launch;
using testing::Lines;
using testing::Outcome;
using testing::RunKovraBinary;
using testing::Shell;
using testing::SplitLines;
using testing::TempDir;

std::string Record(std::string line) {
  line.resize(76, ' ');
  return line + "\r\n";
}

// A list of the lines as 78-byte records.
std::string List(const std::vector<std::string>& lines) {
  std::string list;
  for (const std::string& line : lines) list += Record(line);
  return list;
}

std::string Head(const std::string& text) {
  std::string head = text;
  head.resize(34, ' ');
  return head;
}

// C:\UP\ with its uploads; D:\FILES\GAMES\ (GAME ARCADE SHOOTER) and D:\FILES\UTILS\ (DISK).
class DizBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/zip", X_OK) != 0 || ::access("/usr/bin/arj", X_OK) != 0)
      GTEST_SKIP() << "zip and arj are needed";
    board.Write("KOVRA.CFG",
                Lines({"#C:\\UP", "#C:\\UP\\FILES.LST", "D:\\FILES\\GAMES",
                       "D:\\FILES\\GAMES\\FILES.LST", "C:\\BBS\\GAMES.KEY", "D:\\FILES\\UTILS",
                       "D:\\FILES\\UTILS\\FILES.LST", "C:\\BBS\\UTILS.KEY"}));
    board.Write("c/BBS/GAMES.KEY", Lines({"GAME", "ARCADE", "SHOOTER"}));
    board.Write("c/BBS/UTILS.KEY", Lines({"DISK"}));
    for (const char* dir : {"/c/UP", "/d/FILES/GAMES", "/d/FILES/UTILS"})
      std::filesystem::create_directories(board.path() + dir);
  }
  // An archive packed by `packer` in c/UP/ holding GAME.EXE and `diz` as file_id.diz.
  void Pack(const std::string& packer, const std::string& name, const std::string& diz) {
    const std::string work = board.path() + "/work-" + name;
    board.Write("work-" + name + "/GAME.EXE", "MZ game");
    board.Write("work-" + name + "/file_id.diz", diz);
    int status = -1;
    Shell("cd " + work + " && " + packer + " ../c/UP/" + name + " GAME.EXE file_id.diz >/dev/null",
          &status);
    ASSERT_EQ(status, 0) << packer;
  }
  Outcome Sort(std::vector<std::string> args) {
    Launch launch{board.path(), std::move(args)};
    launch.env = {{"KOVRA_DRIVE_C", board.path() + "/c"}, {"KOVRA_DRIVE_D", board.path() + "/d"}};
    return RunKovraBinary(launch);
  }
  // kovra.log's lines after its header.
  std::vector<std::string> LogLines() {
    const std::string log = board.Read("kovra.log");
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(log.substr(at, end - at));
    return std::vector<std::string>(lines.begin() + 3, lines.end());
  }
  TempDir board;
};

// Decision lines of a plan: what it prints before its summary, less the reasons.
std::vector<std::string> PlanDecisions(const std::string& out) {
  std::vector<std::string> decisions;
  for (const std::string& line : SplitLines(out.substr(0, out.find("\nPlan: "))))
    if (!line.empty() && line[0] != ' ' && line.rfind("Kovra, ", 0) != 0) decisions.push_back(line);
  return decisions;
}

const std::string kStarDiz =
    "\xC9\xCD\xCD\xCD Star Raid v2 \xCD\xCD\xCD\xBB\r\n"
    "An arcade shooter game in space:\r\n"
    "30 levels, VGA and Sound Blaster.\r\n\x1A";

TEST_F(DizBoardTest, AnEmptyDescriptionTakesTheArchivesAndIsSortedByIt) {
  Pack("zip -q -X", "STAR.ZIP", kStarDiz);
  Pack("arj a -y", "DISKFIX.ARJ", "Disk repair tool\r\n");
  const std::string own = Head("OWN.ZIP       7  12-21-26") + "A disk cache";
  Pack("zip -q -X", "OWN.ZIP", "An arcade game\r\n");
  board.Write("c/UP/FILES.LST",
              List({Head("STAR.ZIP   1234  12-21-26"), Head("") + "Uploaded By: Jane Miller",
                    Head("DISKFIX.ARJ  99  12-21-26"), own}));
  const std::string star = board.Read("c/UP/STAR.ZIP");
  const std::string diskfix = board.Read("c/UP/DISKFIX.ARJ");

  Outcome run = Sort({"/BATCH", "/DIZ"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\nKovra, V1.0 - sorts uploads into the board's file areas\n"
            "STAR.ZIP        moved to D:\\FILES\\GAMES\\ with 3 matches!\n"
            "DISKFIX.ARJ     moved to D:\\FILES\\UTILS\\ with 1 matches!\n"
            "OWN.ZIP         moved to D:\\FILES\\UTILS\\ with 1 matches!\n");
  std::string info = "Uploaded By: Jane Miller";
  info.resize(41, ' ');
  // Cleaned (the frame's characters go), wrapped and justified like any description.
  EXPECT_EQ(board.Read("d/FILES/GAMES/FILES.LST"),
            List({Head("STAR.ZIP   1234  12-21-26") + "Star  Raid  v2  An arcade shooter game in",
                  Head("") + "space:  30 levels, VGA and Sound Blaster.", Head("") + info}));
  // Taken from the archives, the texts are not written back into them.
  EXPECT_EQ(board.Read("d/FILES/GAMES/STAR.ZIP"), star);
  EXPECT_EQ(board.Read("d/FILES/UTILS/DISKFIX.ARJ"), diskfix);
  // An entry with its own description keeps it, and its archive gets it.
  EXPECT_EQ(Shell("unzip -p " + board.path() + "/d/FILES/UTILS/OWN.ZIP FILE_ID.DIZ"),
            "A disk cache\r\n");
}

TEST_F(DizBoardTest, ThePlanIsTheNextRunsLog) {
  Pack("zip -q -X", "STAR.ZIP", kStarDiz);
  board.Write("c/UP/BAD.ZIP", "PK\x03\x04 cut short");
  board.Write("c/UP/FILES.LST",
              List({Head("BAD.ZIP      14  12-21-26"), Head("STAR.ZIP   1234  12-21-26")}));
  Outcome plan = Sort({"/BATCH", "/PLAN", "/DIZ"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  const std::string bad =
      "BAD.ZIP        FILE_ID.DIZ not taken: not a ZIP archive C:\\UP\\BAD.ZIP: no end of "
      "central directory record at offset 14";
  EXPECT_NE(plan.out.find("STAR.ZIP        moved to D:\\FILES\\GAMES\\ with 3 matches!\n"
                          "    description from FILE_ID.DIZ: \xE2\x95\x94\xE2\x95\x90"),
            std::string::npos)
      << plan.out;
  const std::vector<std::string> decisions = PlanDecisions(plan.out);
  Outcome run = Sort({"/BATCH", "/DIZ"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            bad, "Insufficient matches to move C:\\UP\\BAD.ZIP",
                            "STAR.ZIP        moved to D:\\FILES\\GAMES\\ with 3 matches!"}));
  EXPECT_EQ(decisions, LogLines()) << plan.out;
}

// The description of a moved archive is written with the batch of moves; a damaged one is told
// of right after its own entry, by the DOS path it is listed by, and the plan tells the same.
TEST_F(DizBoardTest, ADamagedArchiveIsToldOfWithItsEntry) {
  board.Write("c/UP/BROKEN.ZIP", "not a zip at all");
  board.Write("c/UP/STAYS.ARJ", "no arj either");
  Pack("zip -q -X", "GOOD.ZIP", "old\r\n");
  board.Write("c/UP/FILES.LST",
              List({Head("BROKEN.ZIP") + "An arcade game", Head("STAYS.ARJ") + "Nothing to match",
                    Head("GOOD.ZIP") + "A shooter game"}));
  Outcome plan = Sort({"/BATCH", "/PLAN"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  Outcome run = Sort({"/BATCH"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "BROKEN.ZIP      moved to D:\\FILES\\GAMES\\ with 2 matches!",
                "BROKEN.ZIP     has no new FILE_ID.DIZ: not a ZIP archive "
                "D:\\FILES\\GAMES\\BROKEN.ZIP: no end of central directory record at offset 16",
                "Insufficient matches to move C:\\UP\\STAYS.ARJ",
                "STAYS.ARJ      has no new FILE_ID.DIZ: not an ARJ archive C:\\UP\\STAYS.ARJ: no "
                "header id 60 EA at offset 0",
                "GOOD.ZIP        moved to D:\\FILES\\GAMES\\ with 2 matches!"}));
  EXPECT_EQ(PlanDecisions(plan.out), LogLines()) << plan.out;
  EXPECT_EQ(board.Read("d/FILES/GAMES/BROKEN.ZIP"), "not a zip at all");
  EXPECT_EQ(Shell("unzip -p " + board.path() + "/d/FILES/GAMES/GOOD.ZIP FILE_ID.DIZ"),
            "A shooter game\r\n");
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// The sample board's STARFALL.ZIP came without a description; its FILE_ID.DIZ places it.
TEST(SampleBoardDizE2eTest, TheUploadWithoutADescriptionIsPlacedByItsArchive) {
  testing::TempDir dir;
  std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
                        std::filesystem::copy_options::recursive);
  testing::Launch launch{dir.path(), {"/BATCH", "/DIZ"}};
  launch.env = {{"KOVRA_DRIVE_C", dir.path() + "/c"}, {"KOVRA_DRIVE_D", dir.path() + "/d"}};
  testing::Outcome run = testing::RunKovraBinary(launch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("STARFALL.ZIP    moved to D:\\FILES\\GAMES\\ with 4 matches!\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(dir.Read("d/FILES/GAMES/FILES.LST")
                .find(Record("STARFALL.ZIP    9120  12-10-26    STARFALL  v1.2  An  arcade  "
                             "space shooter") +
                      Record(Head("") + "with  40  levels  and  joystick  support.")),
            std::string::npos);
}

}  // namespace
}  // namespace kovra
