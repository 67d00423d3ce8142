// A batch run whose standard output and error nobody reads any more (kovra /BATCH | head).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "e2e/e2e.h"
#include "platform/dirindex.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::TempDir;

// The sample board in `dir`, and the drive variables that map it.
void CopySampleBoard(const TempDir& dir) {
  std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
                        std::filesystem::copy_options::recursive);
}

// Every file of the board with its bytes; kovra.log from its first decision on, since its header
// holds the time.
std::map<std::string, std::string> BoardFiles(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().string().substr(dir.path().size() + 1);
    // The journals at rest name the board's own paths, which differ from board to board.
    if (name.rfind("kovra.state/", 0) == 0) continue;
    files[name] = dir.Read(name);
    // A new FILE_ID.DIZ carries the time it was written, which two runs need not share.
    const std::string upper = kovra::UpperAscii(name);
    for (const char* kind : {".ZIP", ".ARJ", ".LZH", ".LHZ", ".PAK"})
      if (upper.size() > 4 && upper.substr(upper.size() - 4) == kind)
        files[name] = std::to_string(files[name].size()) + " bytes";
  }
  std::string& log = files["kovra.log"];
  const size_t header = log.find("--------------------\r\n\r\n");
  if (header != std::string::npos) log = log.substr(header + 24);
  return files;
}

// Runs kovra /BATCH /XYZZY (a word that is warned about on standard error) on the board, with
// standard output and error on a pipe whose reading end is already closed and SIGPIPE as a new
// process has it. Its exit status, or 128 + its signal.
int RunIntoAClosedPipe(const TempDir& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::setenv("KOVRA_DRIVE_C", (dir.path() + "/c").c_str(), 1);
    ::setenv("KOVRA_DRIVE_D", (dir.path() + "/d").c_str(), 1);
    ::execl(KOVRA_BINARY, KOVRA_BINARY, "/BATCH", "/XYZZY", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(ClosedPipeE2eTest, TheSortFinishesAsIfTheConsoleWereRead) {
  TempDir read;
  CopySampleBoard(read);
  testing::Launch launch{read.path(), {"/BATCH", "/XYZZY"}};
  launch.env = {{"KOVRA_DRIVE_C", read.path() + "/c"}, {"KOVRA_DRIVE_D", read.path() + "/d"}};
  const testing::Outcome reference = testing::RunKovraBinary(launch);
  ASSERT_EQ(reference.status, 0);
  ASSERT_NE(reference.out, "");
  ASSERT_NE(reference.err, "");

  TempDir unread;
  CopySampleBoard(unread);
  EXPECT_EQ(RunIntoAClosedPipe(unread), 0);
  const std::map<std::string, std::string> expected = BoardFiles(read);
  ASSERT_NE(expected.at("kovra.log").find("SPACEWAR.ARJ    moved to D:\\FILES\\GAMES\\"),
            std::string::npos);
  std::map<std::string, std::string> files = BoardFiles(unread);
  for (const auto& [name, bytes] : expected) EXPECT_EQ(files[name], bytes) << name;
  EXPECT_EQ(files.size(), expected.size());
}

}  // namespace
}  // namespace kovra
