// The upload directory of the sample board holds its list, so a caller can upload files with the
// names of Kovra's working files: a journal that would empty and fill files outside the board, a
// TEMP.KVR and a STOPPED.NEW. The real binary obeys none of them and touches nothing outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e/e2e.h"
#include "platform/filesystem.h"
#include "run/journal.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunKovraBinary;
using testing::TempDir;

TEST(HostileUploadsE2eTest, AnUploadedJournalAndListsAreNeverObeyed) {
  TempDir dir;
  std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path() + "/board",
                        std::filesystem::copy_options::recursive);
  const std::string board = dir.path() + "/board";
  const std::string upload = board + "/c/UPLOAD";
  dir.Write("outside/victim", "a file of root's\n");
  dir.Write("outside/cron", "0 3 * * * backup\n");
  const std::string planted = "GAME.ZIP                          Arcade shooter game\r\n";
  dir.Write("board/c/UPLOAD/TEMP.KVR", planted);
  dir.Write("board/c/UPLOAD/STOPPED.NEW", planted);
  // A journal as the old place of Kovra's journal held it, bound to this very board and naming
  // the planted TEMP.KVR: moving a file from outside the board in and writing a cron line.
  {
    std::unique_ptr<FileSystem> fs = MakeRealFileSystem();
    JournalContents state;
    state.binding = {board + "/KOVRA.CFG", upload + "/FILES.LST"};
    state.temp = FileId::Of(fs->Stat(upload + "/TEMP.KVR"));
    AreaJournal journal(*fs, upload + "/KOVRA.JNL", state);
    Intent steal;
    steal.action = Intent::Action::Move;
    steal.seq = 1;
    steal.sourceHost = dir.path() + "/outside/victim";
    steal.destHost = board + "/d/FILES/GAMES/VICTIM";
    journal.Record(steal);
    Intent cron;
    cron.action = Intent::Action::WriteBack;
    cron.seq = 2;
    cron.append = {dir.path() + "/outside/cron", 17, "* * * * * evil\n", false};
    journal.Record(cron);
  }
  const std::string journal = dir.Read("board/c/UPLOAD/KOVRA.JNL");
  Launch launch{board, {"/BATCH"}};
  launch.env = {{"KOVRA_DRIVE_C", board + "/c"}, {"KOVRA_DRIVE_D", board + "/d"}};
  Outcome run = RunKovraBinary(launch);
  // The upload area is not sorted while its temporary name is taken: a failure, status 3.
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("C:\\UPLOAD\\temp.kvr (" + upload +
                         "/TEMP.KVR) was not made by Kovra; it is left as it is"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(dir.Read("outside/victim"), "a file of root's\n");
  EXPECT_EQ(dir.Read("outside/cron"), "0 3 * * * backup\n");
  EXPECT_FALSE(std::filesystem::exists(board + "/d/FILES/GAMES/VICTIM"));
  EXPECT_EQ(dir.Read("board/c/UPLOAD/TEMP.KVR"), planted);
  EXPECT_EQ(dir.Read("board/c/UPLOAD/STOPPED.NEW"), planted);
  EXPECT_EQ(dir.Read("board/c/UPLOAD/KOVRA.JNL"), journal);
  // Kovra's own state is where no caller can upload, and only its user may enter it.
  struct stat st {};
  ASSERT_EQ(::stat((board + "/kovra.state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With the caller's TEMP.KVR gone the area sorts; what the caller put there stays as it was.
  std::filesystem::remove(upload + "/TEMP.KVR");
  run = RunKovraBinary(launch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(board + "/d/FILES/GAMES/GAME.ZIP"));
  EXPECT_EQ(dir.Read("outside/victim"), "a file of root's\n");
  EXPECT_EQ(dir.Read("outside/cron"), "0 3 * * * backup\n");
  EXPECT_EQ(dir.Read("board/c/UPLOAD/KOVRA.JNL"), journal);
  EXPECT_EQ(dir.Read("board/c/UPLOAD/STOPPED.NEW"), planted);
}

}  // namespace
}  // namespace kovra
