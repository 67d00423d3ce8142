// Runs of the real kovra binary on small boards in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/e2e.h"
#include "support/lines.h"
#include "support/tempdir.h"

namespace kovra {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunKovraBinary;
using testing::Shell;
using testing::TempDir;

using testing::Lines;

// A list line as the sort writes it, exactly 76 columns and CR LF. Text beyond column 76 would be
// cut, so expected lines must fit.
std::string Record(std::string line) {
  line.resize(76, ' ');
  return line + "\r\n";
}

// The name column of the console's and the log's "moved to" lines: "A.ZIP" gets ten blanks to fill
// 15 columns, and the message adds one more blank itself.
std::string PaddedE2eName(std::string name) {
  name.resize(15, ' ');
  return name;
}

// The part of a list line before the description, 34 columns wide. Head("") gives the blank start
// of a continuation line.
std::string Head(const std::string& text) {
  std::string head = text;
  head.resize(34, ' ');
  return head;
}

// RunKovraBinary plans this board first as well, but a status of 1 makes it return without
// comparing decisions. It still checks that the plan left kovra.log alone, so the single header
// matched below comes from the batch run.
TEST(SortE2eTest, EmptyDirectoryAbortsWithTheHeaderLogged) {
  TempDir dir;
  Outcome run = RunKovraBinary(Launch(dir.path(), {"/BATCH"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.out,
      "\nKovra, V1.0 - sorts uploads into the board's file areas\nExcessive errors! Aborting!\n");
  EXPECT_EQ(run.err,
            "kovra: cannot open KOVRA.CFG: No such file or directory; Kovra runs in the "
            "board's directory, the one that holds KOVRA.CFG, and " +
                dir.path() +
                " holds none\nkovra: 0 entries: 0 moved, 0 retained, 0 left in the upload areas, 0 "
                "not found, 0 failed\n");
  std::string log = dir.Read("kovra.log");
  EXPECT_TRUE(std::regex_match(
      log, std::regex("\r\n-{20} \\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d -{20}\r\n\r\n")))
      << log;
}

// The run goes through script(1), which gives it a pseudo-terminal and, with -e, passes on its
// exit status, so the 1 below is Kovra's own. A terminal run is not planned first.
TEST(SortE2eTest, ColoursOnlyOnATerminalWithoutNoColor) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir dir;
  Launch launch{dir.path(), {"/BATCH"}};
  launch.terminal = true;
  Outcome coloured = RunKovraBinary(launch);
  EXPECT_EQ(coloured.status, 1);
  EXPECT_NE(coloured.out.find("\x1b[0;35;40mKovra, V1.0"), std::string::npos) << coloured.out;
  EXPECT_NE(coloured.out.find("\x1b[0;31;40mExcessive errors! Aborting!\x1b[0m"),
            std::string::npos);
  // RunOnce removes NO_COLOR from the child's environment before it applies env. The first run is
  // therefore coloured even if the tests themselves were started with NO_COLOR set, and this one
  // is plain because of this line.
  launch.env["NO_COLOR"] = "1";
  Outcome plain = RunKovraBinary(launch);
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("Excessive errors! Aborting!"), std::string::npos);
}

// The road of GAME.ZIP: C:\UP\ to D:\FILES\GAMES\, whose keywords GAME, ARCADE and SHOOTER all
// occur in the description.
class GameZipRoadTest : public ::testing::Test {
 protected:
  // The configuration names the upload area by two lines marked with #, its directory and its
  // list, then each file area by three: directory, list and keyword file. The c and d directories
  // of the board stand for the drives, as Sort maps them.
  void SetUp() override {
    board.Write("KOVRA.CFG",
                Lines({"#C:\\UP", "#C:\\UP\\FILES.LST", "D:\\FILES\\GAMES",
                       "D:\\FILES\\GAMES\\FILES.LST", "C:\\BBS\\GAMES.KEY", "D:\\FILES\\UTILS",
                       "D:\\FILES\\UTILS\\FILES.LST", "C:\\BBS\\UTILS.KEY"}));
    board.Write("c/BBS/GAMES.KEY", Lines({"GAME", "ARCADE", "SHOOTER"}));
    // GAME is a keyword here too, so UTILS scores 1 against the 3 of GAMES. The upload must go to
    // the area with more hits, not merely to one that has a hit.
    board.Write("c/BBS/UTILS.KEY", Lines({"DISK", "GAME"}));
    // One entry of three lines: a description broken in mid-sentence, a run of exclamation marks
    // to be shortened, and an uploader line that must stay apart from the description.
    board.Write(
        "c/UP/FILES.LST",
        Lines({Head("GAME.ZIP     23456  11-30-26") + "An arcade shooter game with",
               Head("") + "fifty levels!!! of fun", Head("") + "Uploaded By: Jane Miller"}));
    std::filesystem::create_directories(board.path() + "/d/FILES/GAMES");
    board.Write("work/GAME.EXE", "MZ game");
    // Needs c/UP, which the list written above has brought into being. Zipping from inside work
    // stores GAME.EXE without a directory.
    Shell("cd " + board.path() + "/work && zip -q -X ../c/UP/GAME.ZIP GAME.EXE");
  }
  // Maps both drives into the board. A plain /BATCH run through here is also planned first, and
  // RunKovraBinary compares the plan's decisions with the log.
  Outcome Sort(std::vector<std::string> args) {
    Launch launch{board.path(), std::move(args)};
    launch.env = {{"KOVRA_DRIVE_C", board.path() + "/c"}, {"KOVRA_DRIVE_D", board.path() + "/d"}};
    return RunKovraBinary(launch);
  }
  TempDir board;
};

TEST_F(GameZipRoadTest, MovedListedAndDescribed) {
  if (::access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip is not installed";
  Outcome run = Sort({"/BATCH"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string line = "GAME.ZIP        moved to D:\\FILES\\GAMES\\ with 3 matches!";
  EXPECT_EQ(run.out, "\nKovra, V1.0 - sorts uploads into the board's file areas\n" + line + "\n");
  EXPECT_EQ(run.err,
            "kovra: 1 entry: 1 moved, 0 retained, 0 left in the upload areas, 0 not found, 0 "
            "failed\n");
  std::string log = board.Read("kovra.log");
  // The log starts with a header of 67 bytes: CR LF (2), 20 dashes and a blank (21), the date and
  // a blank (11), the time and a blank (9), 20 dashes, and two CR LF (4). What follows is the
  // decision, the same line as on the console.
  EXPECT_EQ(log.substr(67), line + "\r\n");
  EXPECT_FALSE(board.Exists("c/UP/GAME.ZIP"));
  EXPECT_TRUE(board.Exists("d/FILES/GAMES/GAME.ZIP"));
  std::string info = "Uploaded By: Jane Miller";
  info.resize(41, ' ');
  // The description is filled again to 41 columns. "An arcade shooter game with" takes in "fifty
  // levels!", its three marks cut to one, and is then exactly 41 characters long, so "of fun"
  // starts the next line. The uploader line keeps a line of its own at the end.
  EXPECT_EQ(
      board.Read("d/FILES/GAMES/FILES.LST"),
      Record(Head("GAME.ZIP     23456  11-30-26") + "An arcade shooter game with fifty levels!") +
          Record(Head("") + "of fun") + Record(Head("") + info));
  // The upload list stays as an empty file once its only entry has moved.
  EXPECT_EQ(board.Read("c/UP/FILES.LST"), "");
  EXPECT_TRUE(board.Exists("c/UP/kovra.bak"));
  // FILE_ID.DIZ holds the refilled description without the uploader line. The checks after it show
  // that adding it left GAME.EXE readable and the archive sound.
  int status = -1;
  EXPECT_EQ(Shell("unzip -p " + board.path() + "/d/FILES/GAMES/GAME.ZIP FILE_ID.DIZ", &status),
            "An arcade shooter game with fifty levels!\r\nof fun\r\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Shell("unzip -p " + board.path() + "/d/FILES/GAMES/GAME.ZIP GAME.EXE"), "MZ game");
  Shell("unzip -tq " + board.path() + "/d/FILES/GAMES/GAME.ZIP >/dev/null", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(GameZipRoadTest, UnmappedDriveIsToldOnce) {
  // Built by hand rather than through Sort, which would map drive D: as well.
  Launch launch{board.path(), {"/BATCH"}};
  launch.env = {{"KOVRA_DRIVE_C", board.path() + "/c"}};
  Outcome run = RunKovraBinary(launch);
  // Position 0 means the warning comes first on stderr. The next check searches from the end of
  // that line on, so a second mention of the drive anywhere later fails it.
  EXPECT_EQ(run.err.find("kovra: drive D: is not mapped; set KOVRA_DRIVE_D"), 0u) << run.err;
  EXPECT_EQ(run.err.find("KOVRA_DRIVE_D", run.err.find('\n')), std::string::npos) << run.err;
  EXPECT_TRUE(board.Exists("c/UP/GAME.ZIP"));
}

// True while `pid` is blocked reading its standard input.
bool ReadingStandardInput(int pid) {
  // Linux shows here the number of the system call a process is blocked in, followed by its
  // arguments in hexadecimal; file descriptor 0 reads "0x0". For a process that is not blocked the
  // file says "running", which does not parse as a number and gives false, as does a file that
  // cannot be opened.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fd;
  if (!(in >> number >> fd)) return false;
  return number == SYS_read && fd == "0x0";
}

// Sends the stop once the run waits for Enter, so it lands inside an entry, never before it.
void StopWhileWaiting(int pid) {
  // Polls every 10 ms, for about 10 seconds at most. The signal is sent even if the wait was never
  // seen, so a run that does not read its input is stopped too and the test fails instead of
  // hanging.
  for (int i = 0; i < 1000 && !ReadingStandardInput(pid); ++i) ::usleep(10 * 1000);
  ::kill(pid, SIGTERM);
}

TEST_F(GameZipRoadTest, SignalStopsAtTheNextPoll) {
  // A second entry gives the stop something to leave undone: LATER.ZIP would match as well, so
  // finding it still in c/UP shows that the run ended before it.
  board.Write("c/UP/FILES.LST",
              board.Read("c/UP/FILES.LST") +
                  Lines({Head("LATER.ZIP") + "Another arcade game, sorted later"}));
  board.Write("c/UP/LATER.ZIP", "later");
  // Read after LATER.ZIP was added, because stopped.old must hold the full list as the run found
  // it, the entry already moved included.
  const std::string list = board.Read("c/UP/FILES.LST");
  Launch launch{board.path(), {"/BATCH", "/SLOO"}};
  launch.env = {{"KOVRA_DRIVE_C", board.path() + "/c"}, {"KOVRA_DRIVE_D", board.path() + "/d"}};
  // Setting this gives the child a pipe as standard input. RunOnce keeps the writing end open
  // until the child has ended, so the read blocks instead of meeting the end of the input. It also
  // keeps RunKovraBinary from planning first.
  launch.whileRunning = StopWhileWaiting;
  Outcome run = RunKovraBinary(launch);
  // Kovra's own exit status after an orderly stop. Had SIGTERM killed the process, RunOnce would
  // report 128 + 15 = 143.
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_NE(run.out.find("You stopped the routine while working in C:\\UP\\ You will\n"),
            std::string::npos)
      << run.out;
  // The entry in hand was finished before the stop was taken.
  EXPECT_TRUE(board.Exists("d/FILES/GAMES/GAME.ZIP"));
  // Nothing was written back, so there is no list to become stopped.new.
  EXPECT_FALSE(board.Exists("c/UP/stopped.new"));
  EXPECT_EQ(board.Read("c/UP/stopped.old"), list);
  EXPECT_TRUE(board.Exists("c/UP/LATER.ZIP"));
}

TEST(SampleBoardE2eTest, SortsAsTheKeywordsSay) {
  TempDir dir;
  std::filesystem::copy(std::string(KOVRA_SOURCE_DIR) + "/examples/board", dir.path(),
                        std::filesystem::copy_options::recursive);
  Launch launch{dir.path(), {"/BATCH"}};
  launch.env = {{"KOVRA_DRIVE_C", dir.path() + "/c"}, {"KOVRA_DRIVE_D", dir.path() + "/d"}};
  Outcome run = RunKovraBinary(launch);
  EXPECT_EQ(run.status, 0) << run.err;
  // One line sums the run up for a scheduled run's mail.
  EXPECT_EQ(run.err,
            "kovra: 15 entries: 8 moved, 1 retained, 5 left in the upload areas, 1 not found, 0 "
            "failed\n");
  EXPECT_EQ(run.out,
            "\nKovra, V1.0 - sorts uploads into the board's file areas\n"
            "GAME.ZIP        moved to D:\\FILES\\GAMES\\ with 4 matches!\n"
            "TERM.ARJ        moved to D:\\FILES\\COMM\\ with 4 matches!\n"
            "DISKUTIL.LZH    moved to D:\\FILES\\UTILS\\ with 3 matches!\n"
            "VGAPAINT.PAK    moved to D:\\FILES\\GRAPHICS\\ with 6 matches!\n"
            "MODPLAY.ZIP     moved to D:\\FILES\\MUSIC\\ with 4 matches!\n"
            "README.TXT      moved to D:\\FILES\\DOCS\\ with 5 matches!\n"
            "Insufficient matches to move C:\\UPLOAD\\TIE.ZIP\n"
            "Insufficient matches to move C:\\UPLOAD\\MYSTERY.ZIP\n"
            "MISSING.ZIP    Not found in directory C:\\UPLOAD\\!\n"
            "DUPE.ZIP       already exist in D:\\FILES\\UTILS\\\n"
            "Insufficient matches to move C:\\UPLOAD\\STARFALL.ZIP\n"
            "CHECKMAT.ZIP    moved to D:\\FILES\\GAMES\\ with 3 matches!\n"
            "BBSLIST.ZIP     retained in C:\\NEWUP\\ with 3 matches!\n"
            "SPACEWAR.ARJ    moved to D:\\FILES\\GAMES\\ with 3 matches!\n"
            "Insufficient matches to move C:\\NEWUP\\NOTHING.ZIP\n");
  // Every rewritten archive tests clean with the reader of its kind.
  for (const auto& [reader, archive] : std::vector<std::pair<std::string, std::string>>{
           {"unzip -tq", "d/FILES/GAMES/GAME.ZIP"},
           {"unzip -tq", "c/UPLOAD/TIE.ZIP"},
           {"arj t", "d/FILES/COMM/TERM.ARJ"},
           {"lhasa t", "d/FILES/UTILS/DISKUTIL.LZH"},
           {"lsar -t", "d/FILES/GRAPHICS/VGAPAINT.PAK"}}) {
    // Only the exit status counts, as the reader's output is thrown away. A reader that is not
    // installed fails here too, since the shell then returns 127. TIE.ZIP is tested although it
    // stayed in the upload area.
    int status = -1;
    Shell(reader + " " + dir.path() + "/" + archive + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << reader << " " << archive;
  }
  // sed drops the three lines lhasa prints ahead of the member's text. Both lines of the
  // description are spread with extra blanks to exactly 41 columns.
  EXPECT_EQ(Shell("lhasa p " + dir.path() + "/d/FILES/UTILS/DISKUTIL.LZH file_id.diz | sed 1,3d"),
            "Disk  utility: backup, file manager and a\r\n"
            "memory   map   tool.   *   New  release *\r\n");
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// A damaged archive is still sorted by its description. It moves with its bytes unchanged, the
// console tells that it got no FILE_ID.DIZ, and the status stays 0.
TEST(DamagedArchiveE2eTest, LeftAsTheyWereWhileTheRunGoesOn) {
  if (::access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip is not installed";
  TempDir board;
  board.Write("KOVRA.CFG",
              Lines({"#UP", "#UP\\FILES.LST", "GAMES", "GAMES\\FILES.LST", "GAMES.KEY"}));
  board.Write("GAMES.KEY", Lines({"GAME"}));
  std::filesystem::create_directories(board.path() + "/GAMES");
  // The last two are built with an explicit length because they contain zero bytes, at which a
  // plain string literal would end.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"TEXT.ZIP", "This is not an archive at all.\r\n"},
      {"EMPTY.ARJ", ""},
      {"SHORT.LZH", std::string("\x1d\x00-lh0-\x05\x00\x00\x00", 11)},
      {"JUNK.PAK", std::string("\x1a\x02JUNK\x00\x00", 8)}};
  std::vector<std::string> list;
  for (const auto& [name, bytes] : damaged) {
    board.Write("UP/" + name, bytes);
    list.push_back(Head(name) + "A game in a damaged archive");
  }
  board.Write("work/GAME.EXE", "MZ");
  Shell("cd " + board.path() + "/work && zip -q -X ../UP/GOOD.ZIP GAME.EXE");
  // Last in the list, so it is reached only if none of the four damaged ones ended the run.
  list.push_back(Head("GOOD.ZIP") + "A game in a sound archive");
  board.Write("UP/FILES.LST", Lines(list));
  Outcome run = RunKovraBinary(Launch(board.path(), {"/BATCH"}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const auto& [name, bytes] : damaged) {
    EXPECT_EQ(board.Read("GAMES/" + name), bytes) << name;
    std::string padded = name;
    padded.resize(15, ' ');
    EXPECT_NE(run.out.find(padded + "has no new FILE_ID.DIZ: "), std::string::npos) << run.out;
  }
  EXPECT_EQ(Shell("unzip -p " + board.path() + "/GAMES/GOOD.ZIP FILE_ID.DIZ"),
            "A game in a sound archive\r\n");
  // The title, five moves and one line for each archive that could take no description.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 11);
  // Adding a description must leave nothing behind in the area, neither after success nor after
  // failure: 4 damaged archives, GOOD.ZIP and FILES.LST make 6.
  std::vector<std::string> leftovers;
  for (const auto& e : std::filesystem::directory_iterator(board.path() + "/GAMES"))
    leftovers.push_back(e.path().filename().string());
  EXPECT_EQ(leftovers.size(), 6u);  // five archives and the list, no temporary file
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// Each batch outcome of a placement on the real binary: UP is the upload area, UTILS a file
// area with the keywords DISK and BACKUP, and the third area shares the upload directory.
struct BinaryOutcome {
  // Also the last part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::string description;
  bool alreadyInUtils;
  // The one line expected below the title, and word for word the one line of the log after its
  // header.
  std::string message;
  std::string upList;     // bytes of UP\FILES.LST after the run
  std::string utilsList;  // bytes of UTILS\FILES.LST, "" when it does not exist
  std::string localList;  // bytes of UP\LOCAL.LST, "" when it does not exist
  // Where TOOL.ZIP must be after the run, relative to the board.
  std::string fileAt;
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const BinaryOutcome& c, std::ostream* os) {
  *os << c.name;
}

const std::string kTool = Head("TOOL.ZIP     1234  12-01-26");

class BinaryOutcomeTest : public ::testing::TestWithParam<BinaryOutcome> {};

TEST_P(BinaryOutcomeTest, ListsLogAndConsoleByteForByte) {
  const BinaryOutcome& c = GetParam();
  TempDir board;
  // UP appears twice: as the upload area with FILES.LST, and as a file area with LOCAL.LST and the
  // keyword SYSOP. An upload that matches there has nowhere to move and is told as retained.
  board.Write("KOVRA.CFG", Lines({"#UP", "#UP\\FILES.LST", "UTILS", "UTILS\\FILES.LST", "UTILS.KEY",
                                  "UP", "UP\\LOCAL.LST", "SYSOP.KEY"}));
  board.Write("UTILS.KEY", Lines({"DISK", "BACKUP"}));
  board.Write("SYSOP.KEY", Lines({"SYSOP"}));
  std::filesystem::create_directories(board.path() + "/UTILS");
  board.Write("UP/FILES.LST", Lines({kTool + c.description, Head("") + "second line"}));
  // Not an archive, yet one message line is all that is expected: with these options the run does
  // not report a missing FILE_ID.DIZ, and the two description lines stay as they were typed.
  board.Write("UP/TOOL.ZIP", "not really an archive");
  if (c.alreadyInUtils) board.Write("UTILS/TOOL.ZIP", "older");
  Outcome run = RunKovraBinary(Launch(board.path(), {"/BATCH", "/R-", "/Z-"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\nKovra, V1.0 - sorts uploads into the board's file areas\n" + c.message + "\n");
  EXPECT_EQ(board.Read("kovra.log").substr(67), c.message + "\r\n");
  EXPECT_EQ(board.Read("UP/FILES.LST"), c.upList);
  // A list that was not made counts as empty, so "" in a case means that nothing was entered
  // there.
  EXPECT_EQ(board.Exists("UTILS/FILES.LST") ? board.Read("UTILS/FILES.LST") : "", c.utilsList);
  EXPECT_EQ(board.Exists("UP/LOCAL.LST") ? board.Read("UP/LOCAL.LST") : "", c.localList);
  EXPECT_EQ(board.Read(c.fileAt), "not really an archive");
  // In all four cases the backup is the list as it was written above, without the padding that
  // Record gives to lines the sort writes.
  EXPECT_EQ(board.Read("UP/kovra.bak"), Lines({kTool + c.description, Head("") + "second line"}));
}

// The entry as it must appear in whichever list ends up with it. An entry written back to the
// upload list is padded to 76 columns as well.
std::string Entry(const std::string& description) {
  return Record(kTool + description) + Record(Head("") + "second line");
}

// In each case exactly one of the three lists holds the entry. "Disk backup" hits DISK and BACKUP,
// hence 2 matches; "For the sysop" hits SYSOP alone, hence 1.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BinaryOutcomeTest,
    ::testing::Values(BinaryOutcome{"Moved", "Disk backup", false,
                                    "TOOL.ZIP        moved to UTILS\\ with 2 matches!", "",
                                    Entry("Disk backup"), "", "UTILS/TOOL.ZIP"},
                      BinaryOutcome{"Retained", "For the sysop", false,
                                    "TOOL.ZIP        retained in UP\\ with 1 matches!", "", "",
                                    Entry("For the sysop"), "UP/TOOL.ZIP"},
                      BinaryOutcome{"AlreadyThere", "Disk backup", true,
                                    "TOOL.ZIP       already exist in UTILS\\", Entry("Disk backup"),
                                    "", "", "UP/TOOL.ZIP"},
                      BinaryOutcome{"Insufficient", "Nothing to match", false,
                                    "Insufficient matches to move UP\\TOOL.ZIP",
                                    Entry("Nothing to match"), "", "", "UP/TOOL.ZIP"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// Only the list is written, none of the files it names. /TEST makes them up, and it also keeps
// RunKovraBinary from planning first, so the binary runs once.
TEST(TestOptionE2eTest, MakesUpMissingUploadsOfEveryKind) {
  TempDir board;
  board.Write("KOVRA.CFG",
              Lines({"#UP", "#UP\\FILES.LST", "GAMES", "GAMES\\FILES.LST", "GAMES.KEY"}));
  board.Write("GAMES.KEY", Lines({"GAME"}));
  std::filesystem::create_directories(board.path() + "/GAMES");
  std::filesystem::create_directories(board.path() + "/UP");
  const std::vector<std::string> names = {"A.ZIP", "B.ARJ", "C.LZH", "D.PAK", "E.TXT"};
  std::vector<std::string> list;
  for (const std::string& name : names) list.push_back(Head(name) + "A made-up game upload");
  board.Write("UP/FILES.LST", Lines(list));
  Outcome run = RunKovraBinary(Launch(board.path(), {"/BATCH", "/TEST"}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string& name : names)
    EXPECT_NE(run.out.find(PaddedE2eName(name) + " moved to GAMES\\ with 1 matches!"),
              std::string::npos)
        << run.out;
  const std::string dir = board.path() + "/GAMES/";
  // The text file itself consists of the made-up content. In the archives checked below the same
  // bytes are a member called tmp.dat, next to the description the sort added.
  EXPECT_EQ(board.Read("GAMES/E.TXT"), "xxx\r\n");
  EXPECT_EQ(Shell("unzip -p " + dir + "A.ZIP tmp.dat"), "xxx\r\n");
  EXPECT_EQ(Shell("unzip -p " + dir + "A.ZIP FILE_ID.DIZ"), "A made-up game upload\r\n");
  // Each made-up archive must satisfy an independent reader of its format, not just Kovra's own
  // code.
  for (const std::string& reader :
       {"arj t " + dir + "B.ARJ", "lhasa t " + dir + "C.LZH", "lsar -t " + dir + "D.PAK"}) {
    int status = -1;
    Shell(reader + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << reader;
  }
  EXPECT_EQ(Shell("lhasa p " + dir + "C.LZH tmp.dat | sed 1,3d"), "xxx\r\n");
}

}  // namespace
}  // namespace kovra
