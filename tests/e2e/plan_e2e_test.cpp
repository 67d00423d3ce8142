// The real binary's dry run on the sample board: every byte, size and modification time of the
// board is as it was, and a board nobody may write to is planned all the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "e2e/e2e.h"
#include "support/tempdir.h"

namespace kovra::testing {
namespace {

// What must not change about one path. The bytes stay empty for anything but a regular file, so a
// directory is compared by its time alone.
struct FileState {
  std::string bytes;
  int64_t mtime;
  bool operator==(const FileState&) const = default;
};

// Maps each path below root to its state. Directories count too: a file made and removed again in
// one of them leaves its bytes alone but changes the directory's time.
std::map<std::string, FileState> StateOfTree(const std::string& root) {
  std::map<std::string, FileState> state;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // lstat looks at a link itself, not at its target. Seconds and nanoseconds are joined into one
    // number, so that a rewrite within the same second still shows.
    struct stat st {};
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
    FileState f{"", static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (e.is_regular_file()) f.bytes = Shell("cat '" + e.path().string() + "'");
    state[e.path().string()] = f;
  }
  return state;
}

TEST(PlanE2eTest, PlansTheSampleBoardAndTouchesNothing) {
  TempDir dir;
  std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
                        std::filesystem::copy_options::recursive);
  const auto before = StateOfTree(dir.path());
  // With /PLAN among the arguments RunKovraBinary starts the binary just once, so the comparison
  // below judges the plan alone.
  Launch launch{dir.path(), {"/PLAN"}};
  launch.env = {{"KOVRA_DRIVE_C", dir.path() + "/c"}, {"KOVRA_DRIVE_D", dir.path() + "/d"}};
  Outcome plan = RunKovraBinary(launch);
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(StateOfTree(dir.path()), before);
  EXPECT_NE(plan.out.find("GAME.ZIP        moved to D:\\FILES\\GAMES\\ with 4 matches!\n"
                          "    decided by one area has the most hits (4)\n"
                          "      01 D:\\FILES\\GAMES\\: 4 hits: GAME, ARCADE, SHOOTER, LEVELS\n"),
            std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("Keywords that hit no entry of this plan:"), std::string::npos);
}

// A board on a file system mounted read-only (a bind mount, which needs root: CI has it).
TEST(PlanE2eTest, PlansABoardMountedReadOnly) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/board");
  std::filesystem::create_directories(dir.path() + "/ro");
  std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path() + "/board",
                        std::filesystem::copy_options::recursive);
  int status = 0;
  // The bind mount is made first and turned read-only by a remount. Without the rights for it the
  // status is not 0 and the test is skipped.
  Shell("mount --bind '" + dir.path() + "/board' '" + dir.path() +
            "/ro' && mount -o remount,bind,ro '" + dir.path() + "/ro' 2>/dev/null",
        &status);
  if (status != 0) GTEST_SKIP() << "no read-only bind mount here (needs root)";
  const std::string ro = dir.path() + "/ro";
  Launch launch{ro, {"/PLAN", "/BATCH"}};
  launch.env = {{"KOVRA_DRIVE_C", ro + "/c"}, {"KOVRA_DRIVE_D", ro + "/d"}};
  Outcome plan = RunKovraBinary(launch);
  // Unmounted before the checks and before TempDir goes, since a directory cannot be removed while
  // something is mounted on it.
  Shell("umount '" + ro + "'");
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, "");
  EXPECT_NE(plan.out.find("SPACEWAR.ARJ    moved to D:\\FILES\\GAMES\\ with 3 matches!"),
            std::string::npos)
      << plan.out;
}

}  // namespace
}  // namespace kovra::testing
