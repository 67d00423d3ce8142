// /ADD on the sample board with the real binary: an upload copied in without an entry is listed
// once however a run in the middle of adding it was killed, and the plan says what the run logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/tempdir.h"

namespace kovra::testing {
namespace {

struct AddBoard {
  AddBoard() {
    std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
                          std::filesystem::copy_options::recursive);
    dir.Write("c/UPLOAD/NEWFILE.ZIP", "copied in by FTP");
    dir.Write("c/UPLOAD/odd name.zip", "not a DOS name");
  }
  Outcome Run(std::vector<std::string> args, const std::string& killAt = "") const {
    Launch launch{dir.path(), std::move(args)};
    launch.env = {{"KOVRA_DRIVE_C", dir.path() + "/c"}, {"KOVRA_DRIVE_D", dir.path() + "/d"}};
    if (!killAt.empty()) launch.env["KOVRA_KILL_AT"] = killAt;
    return RunKovraBinary(launch);
  }
  // How many entries of all the board's lists name `name`.
  int EntriesNaming(const std::string& name) const {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (e.path().filename() != "FILES.LST") continue;
      std::istringstream list(Shell("cat '" + e.path().string() + "'"));
      for (std::string line; std::getline(list, line);)
        if (line.rfind(name + " ", 0) == 0) ++n;
    }
    return n;
  }
  TempDir dir;
};

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(AddE2eTest, AnUploadAddedByAKilledRunIsListedOnce) {
  for (const char* point : {"add:recorded", "list:appended", "add:listed"}) {
    AddBoard board;
    Outcome killed = board.Run({"/BATCH", "/ADD"}, point);
    ASSERT_EQ(killed.status, 128 + 9) << point << "\n" << killed.err;
    Outcome next = board.Run({"/BATCH", "/ADD"});
    EXPECT_EQ(next.status, 0) << point << "\n" << next.err;
    EXPECT_EQ(next.out.find("NEWFILE.ZIP     added"), std::string::npos) << point << next.out;
    EXPECT_NE(next.out.find("Insufficient matches to move C:\\UPLOAD\\NEWFILE.ZIP"),
              std::string::npos)
        << point << next.out;
    // No torn piece of the added entry is taken for an entry of its own.
    std::vector<std::string> notFound;
    for (const std::string& line : LinesOf(next.out))
      if (line.find("Not found") != std::string::npos) notFound.push_back(line);
    EXPECT_EQ(notFound,
              std::vector<std::string>{"MISSING.ZIP    Not found in directory C:\\UPLOAD\\!"})
        << point;
    EXPECT_EQ(board.EntriesNaming("NEWFILE.ZIP"), 1) << point;
  }
}

// The plan's decision lines, from after the title to the summary, are the log lines of the run
// after it.
TEST(AddE2eTest, PlanWithAddIsTheNextRunsLog) {
  AddBoard board;
  Outcome plan = board.Run({"/PLAN", "/ADD"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  std::vector<std::string> planned;
  std::vector<std::string> out = LinesOf(plan.out);
  for (size_t i = 2; i < out.size() && !out[i].empty(); ++i)
    if (out[i][0] != ' ') planned.push_back(out[i]);
  Outcome run = board.Run({"/BATCH", "/ADD"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> logged = LinesOf(board.dir.Read("kovra.log"));
  logged.erase(logged.begin(), logged.begin() + 3);  // the dated header between empty lines
  EXPECT_EQ(planned, logged);
  EXPECT_EQ(logged.at(0),
            "odd name.zip   is not a DOS file name, not added to C:\\UPLOAD\\FILES.LST");
  EXPECT_EQ(logged.at(1), "NEWFILE.ZIP     added to C:\\UPLOAD\\FILES.LST");
}

}  // namespace
}  // namespace kovra::testing
