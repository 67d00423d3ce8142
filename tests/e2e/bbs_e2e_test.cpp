// A board program writing its upload list while the real binary sorts it: every entry it appends,
// whenever it lands (before the list is renamed, into the renamed list through the name it had,
// into the list written anew), ends up listed once, with its upload where its list is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "support/tempdir.h"

namespace kovra::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kAppends = 12;

// One 78-byte record of the board's own layout.
std::string Record(const std::string& name, const std::string& description) {
  std::string line = name;
  line.resize(16, ' ');
  line += "  10  12-20-26    " + description;
  line.resize(76, ' ');
  return line + "\r\n";
}

// What the board program does while the run goes, from outside any of Kovra's code: an upload
// written, then its entry appended to the list in one write, by name, as a caller's upload ends.
struct BoardProgram {
  static inline std::string upload;  // the upload directory
  static inline unsigned seed = 0;
  static void WhileRunning(int) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kAppends; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
      const std::string name = "BBS" + std::to_string(1000 + i) + ".ZIP";
      std::ofstream(upload + "/" + name) << "uploaded by a caller " << i;
      const std::string record = Record(name, "Arcade shooter game with levels");
      int fd = ::open((upload + "/FILES.LST").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (fd < 0) continue;
      ssize_t written = ::write(fd, record.data(), record.size());
      (void)written;
      ::close(fd);
    }
  }
};

struct BusyBoard {
  BusyBoard() {
    fs::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
             fs::copy_options::recursive);
    // Entries enough that the sort lasts while the board program writes.
    std::string more;
    for (int i = 0; i < 300; ++i) {
      const std::string name = "NOTE" + std::to_string(1000 + i) + ".TXT";
      dir.Write("c/UPLOAD/" + name, "a note");
      more += Record(name, i % 2 ? "Arcade shooter game with levels" : "Nothing to say");
    }
    std::ofstream(dir.path() + "/c/UPLOAD/FILES.LST", std::ios::app) << more;
  }
  Outcome Run(const std::vector<std::string>& args, bool withProgram) const {
    Launch launch{dir.path(), args};
    launch.env = {{"KOVRA_DRIVE_C", dir.path() + "/c"}, {"KOVRA_DRIVE_D", dir.path() + "/d"}};
    if (withProgram) launch.whileRunning = BoardProgram::WhileRunning;
    return RunKovraBinary(launch);
  }
  // The directories of the lists whose entries name `name`, one for each entry.
  std::vector<std::string> ListedIn(const std::string& name) const {
    std::vector<std::string> where;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.path().filename() != "FILES.LST") continue;
      std::ifstream list(e.path());
      for (std::string line; std::getline(list, line);)
        if (line.rfind(name + " ", 0) == 0) where.push_back(e.path().parent_path().string());
    }
    return where;
  }
  TempDir dir;
};

TEST(BoardProgramE2eTest, EveryEntryItAppendsDuringTheSortIsListedOnce) {
  for (unsigned trial = 0; trial < 30; ++trial) {
    BusyBoard board;
    BoardProgram::upload = board.dir.path() + "/c/UPLOAD";
    BoardProgram::seed = 20261225 + trial;
    Outcome run = board.Run({"/BATCH", "/Z-"}, true);
    ASSERT_EQ(run.status, 0) << "trial " << trial << "\n" << run.err;
    // What came after the run had read its list is sorted by the next one.
    Outcome next = board.Run({"/BATCH", "/Z-"}, false);
    ASSERT_EQ(next.status, 0) << "trial " << trial << "\n" << next.err;
    for (int i = 0; i < kAppends; ++i) {
      const std::string name = "BBS" + std::to_string(1000 + i) + ".ZIP";
      const std::vector<std::string> where = board.ListedIn(name);
      ASSERT_EQ(where.size(), 1u) << name << " in trial " << trial;
      EXPECT_TRUE(fs::is_regular_file(where.front() + "/" + name)) << name << " in trial " << trial;
    }
    for (const char* name : {"NOTE1000.TXT", "NOTE1001.TXT", "NOTE1299.TXT"})
      EXPECT_EQ(board.ListedIn(name).size(), 1u) << name << " in trial " << trial;
  }
}

}  // namespace
}  // namespace kovra::testing
