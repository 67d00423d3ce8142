// kovra.log takes its lines in one write per batch of moves: what it holds when the uploads' old
// names go, when a command is waited for and when the run ends, and how much it holds back.
#include <gtest/gtest.h>

#include "run/report.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::First;
using testing::kHeader;
using testing::Lines;
using testing::MemoryFileSystem;
using testing::SortBoard;

// GONE.ZIP is listed but never uploaded, so one sort yields two moves and one "Not found" line.
struct ThreeUploads : SortBoard {
  ThreeUploads() {
    host.AddFile("UP/FILES.LST",
                 Lines({First("GAME.ZIP", "An arcade game"), First("TOOL.ZIP", "Disk backup"),
                        First("GONE.ZIP", "A shooter")}));
    Upload("GAME.ZIP");
    Upload("TOOL.ZIP");
  }
};

// In the order of the upload list, and without the header, so that a test can put kHeader in front
// where it compares the whole log.
const std::string kMovedLines =
    "GAME.ZIP        moved to GAMES\\ with 2 matches!\r\n"
    "TOOL.ZIP        moved to UTILS\\ with 2 matches!\r\n"
    "GONE.ZIP       Not found in directory UP\\!\r\n";

TEST(HeldLinesTest, TheLogHoldsABatchsLinesBeforeItsUploadsOldNamesGo) {
  ThreeUploads b;
  int writes = 0;
  std::string logAtRemoval;
  // The removal of the old name is the moment that matters: the log is copied there, while the run
  // is still going, because its final bytes could not show which came first.
  b.host.hook = [&](const std::string& op, const std::string& path) {
    if (op == "write" && path == "kovra.log") ++writes;
    if (op == "remove" && path == "UP/GAME.ZIP") logAtRemoval = b.host.Bytes("kovra.log");
  };
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(logAtRemoval, kHeader + kMovedLines);
  EXPECT_EQ(b.LogAfterHeader(), kMovedLines);
  // The header and the three lines went out together.
  EXPECT_EQ(writes, 1);
}

TEST(HeldLinesTest, TheLogHoldsWhatWasSaidBeforeACommandIsWaitedFor) {
  ThreeUploads b;
  b.env["KOVRA_CHECK"] = "scan";
  std::vector<std::string> logAtCheck;
  // Stands in for the command, so each call copies the log as it is while the run waits. GONE.ZIP
  // has no file to check, which leaves two calls: the first sees the header alone, the second also
  // GAME.ZIP's line.
  b.commands.answer = [&](const std::vector<std::string>&) {
    logAtCheck.push_back(b.host.Bytes("kovra.log"));
    return CommandOutcome{};
  };
  EXPECT_EQ(b.Sort(), kExitNormal);
  EXPECT_EQ(logAtCheck,
            (std::vector<std::string>{
                kHeader, kHeader + "GAME.ZIP        moved to GAMES\\ with 2 matches!\r\n"}));
}

TEST(HeldLinesTest, HoldsAtMost64KiBAndWritesTheRestWhenItGoes) {
  MemoryFileSystem fs;
  fs.AddFile("kovra.log", "");
  auto log = HoldingLines(fs.OpenWrite("kovra.log", WriteMode::Append));
  log->Write("first\r\n");
  EXPECT_EQ(fs.Bytes("kovra.log"), "");
  log->Sync();
  EXPECT_EQ(fs.Bytes("kovra.log"), "first\r\n");
  // With its line end each line is 1024 bytes, so 64 of them make exactly 64 KiB and reach the
  // file without a Sync. The 7 is "first\r\n", written earlier.
  const std::string line(1022, 'x');
  for (int i = 0; i < 64; ++i) log->Write(line + "\r\n");
  EXPECT_EQ(fs.Bytes("kovra.log").size(), 7u + 64 * 1024);
  log->Write("last\r\n");
  // Destroying the holder writes what it still has, here the 6 bytes of "last\r\n".
  log.reset();
  EXPECT_EQ(fs.Bytes("kovra.log").size(), 7u + 64 * 1024 + 6);
}

TEST(HeldLinesTest, AFailedWriteKeepsTheLinesForTheNextOne) {
  MemoryFileSystem fs;
  fs.AddFile("kovra.log", "");
  auto log = HoldingLines(fs.OpenWrite("kovra.log", WriteMode::Append));
  log->Write("one\r\n");
  bool full = true;
  fs.hook = [&](const std::string& op, const std::string&) {
    if (op == "write" && full)
      throw RunError("cannot write", "kovra.log", "No space left on device");
  };
  EXPECT_THROW(log->Sync(), RunError);
  // The hook holds this flag by reference, so clearing it lets the next write through.
  full = false;
  log->Write("two\r\n");
  log->Sync();
  // Both lines, in order and once each: the failed Sync neither dropped "one" nor left a copy of
  // it in the file.
  EXPECT_EQ(fs.Bytes("kovra.log"), "one\r\ntwo\r\n");
}

}  // namespace
}  // namespace kovra
