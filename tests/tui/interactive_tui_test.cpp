// The interactive run of the real kovra binary in a private tmux server: the set-up questions
// answered, a small board sorted in controlling mode with one area typed by hand and one entry
// put back with Esc, a run stopped with Ctrl-C, and a start in a window that is too small.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/lines.h"
#include "support/sortboard.h"
#include "support/tempdir.h"
#include "support/tmuxrun.h"

namespace kovra {
namespace {

using testing::First;
using testing::Lines;
using testing::Records;
using testing::TempDir;

// A board with one upload area C:\UP\ and the file areas D:\GAMES\ (keywords GAME and ARCADE)
// and D:\UTILS\ (DISK and BACKUP). The uploads are plain files, so no archive is written.
struct Board {
  explicit Board(const std::vector<std::string>& entries) {
    dir.Write("KOVRA.CFG", Lines({"#C:\\UP", "#C:\\UP\\FILES.LST", "D:\\GAMES",
                                  "D:\\GAMES\\FILES.LST", "C:\\KEYS\\GAMES.KEY", "D:\\UTILS",
                                  "D:\\UTILS\\FILES.LST", "C:\\KEYS\\UTILS.KEY"}));
    dir.Write("c/KEYS/GAMES.KEY", Lines({"GAME", "ARCADE"}));
    dir.Write("c/KEYS/UTILS.KEY", Lines({"DISK", "BACKUP"}));
    dir.Write("c/UP/FILES.LST", Lines(entries));
    for (const std::string& line : entries)
      dir.Write("c/UP/" + line.substr(0, line.find(' ')), "upload");
    std::filesystem::create_directories(dir.path() + "/d/GAMES");
    std::filesystem::create_directories(dir.path() + "/d/UTILS");
  }
  // Every file of the board with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file())
        files[e.path().string().substr(dir.path().size() + 1)] =
            dir.Read(e.path().string().substr(dir.path().size() + 1));
    return files;
  }
  std::string LogDecisions() const {
    std::string log = dir.Read("kovra.log");
    const size_t header = log.find("--------------------\r\n\r\n");
    return header == std::string::npos ? log : log.substr(header + 24);
  }
  TempDir dir;
};

// Kovra on the board in a pane of a tmux server of its own. TERM and LANG are set inside the
// pane's command, since tmux sets TERM itself.
class KovraPane : public testing::TmuxPane {
 public:
  KovraPane(const Board& board, int width, int height, const std::string& term = "xterm-256color")
      : TmuxPane(Command(board.dir.path(), term), width, height) {}

  // The pane's rows, with the colours as SGR sequences when `colours`, and the rows scrolled off
  // it when `history`; wrapped lines joined.
  std::vector<std::string> Screen(bool colours = false, bool history = false) const {
    std::vector<std::string> flags = {"-J"};
    if (colours) flags.push_back("-e");
    if (history) flags.insert(flags.end(), {"-S", "-"});
    return Capture(flags);
  }
  std::string Row(int row) const {
    std::vector<std::string> rows = Screen();
    return row <= static_cast<int>(rows.size()) ? rows[static_cast<size_t>(row - 1)] : "";
  }
  void Send(const std::string& key) const { TmuxPane::Send({key}); }
  // The keys in one send-keys, so that they arrive together as over ssh.
  void SendTogether(const std::vector<std::string>& keys) const { TmuxPane::Send(keys); }

  // Until row `row` holds `text`. Kovra shows a question only once it waits for the answer (it
  // presents the screen then, or at a poll, where no question stands), so a key sent after this
  // is not dropped as typed ahead.
  bool WaitForRow(int row, const std::string& text) {
    return WaitUntil([&] { return Row(row).find(text) != std::string::npos; });
  }

 private:
  static std::string Command(const std::string& b, const std::string& term) {
    return "cd " + b + " && exec env TERM=" + term + " LANG=C.UTF-8 KOVRA_DRIVE_C=" + b +
           "/c KOVRA_DRIVE_D=" + b + "/d " + KOVRA_BINARY;
  }
};

// The PC attribute of each cell of a `capture-pane -e` row, as a letter of `legend` ('?' for
// others); a blank is '_', since only its background shows. Colours carry on from one row to the
// next, as tmux writes them.
std::vector<std::string> Attributes(const std::vector<std::string>& rows,
                                    const std::map<int, char>& legend) {
  static const int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  int fg = 7, bg = 0;
  auto apply = [&](int p) {
    if (p == 0) fg = 7, bg = 0;
    if (p >= 30 && p <= 37) fg = kAnsiToPc[p - 30];
    if (p >= 90 && p <= 97) fg = kAnsiToPc[p - 90] + 8;
    if (p == 39) fg = 7;
    if (p >= 40 && p <= 47) bg = kAnsiToPc[p - 40];
    if (p == 49) bg = 0;
  };
  std::vector<std::string> out;
  for (const std::string& row : rows) {
    std::string letters;
    for (size_t i = 0; i < row.size();) {
      if (row[i] == '\x1b' && i + 1 < row.size() && row[i + 1] == '[') {
        const size_t end = row.find('m', i);
        std::istringstream in(row.substr(i + 2, end - i - 2));
        bool any = false;
        for (std::string p; std::getline(in, p, ';'); any = true)
          apply(p.empty() ? 0 : std::stoi(p));
        if (!any) apply(0);
        i = end + 1;
        continue;
      }
      const auto lead = static_cast<unsigned char>(row[i]);
      auto it = legend.find(bg << 4 | fg);
      letters += row[i] == ' ' ? '_' : it == legend.end() ? '?' : it->second;
      i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    out.push_back(letters);
  }
  return out;
}

const std::string kTopBorder = "╔[Destination File Area]══════════╗┌[Discription]";
const std::string kPrompt = "Enter a file area for this file?";

// Answers the six questions: controlling, no default area, exact matches, the limit 1, entries
// kept as they were read, and FILE_ID.DIZ rewritten (which plain files do not get).
void AnswerSetUp(KovraPane& pane) {
  // Row 25 says what an answer does: a yes/no question, or a number.
  const char* yesNo =
      " Enter/Esc: take the answer  N: no  anything else or nothing: yes  Ctrl-C: stop";
  const char* number =
      " Enter/Esc: take the answer  Nothing typed: the number in [ ]  Ctrl-C: stop";
  const std::tuple<const char*, const char*, const char*> questions[] = {
      {"Will you be CONTROLLING [Y/n]:", "", yesNo},
      {"Enter default file area #[0]:", "", number},
      {"Use EXACT matches [Y/n]:", "", yesNo},
      {"What is the lowest limit for a match [1]:", "", number},
      {"Do you want DIZ's Reformatted [Y/n]:", "n", yesNo},
      {"Rewrite the DIZ's to the files [Y/n]:", "", yesNo}};
  for (const auto& [question, answer, keys] : questions) {
    ASSERT_TRUE(pane.WaitForRow(23, question)) << pane.Row(23);
    std::string hint = pane.Row(25);
    hint.erase(hint.find_last_not_of(' ') + 1);  // the coloured blanks after the hint
    EXPECT_EQ(hint, keys);
    if (*answer != '\0') {
      pane.Send(answer);
      ASSERT_TRUE(pane.WaitForRow(23, std::string(question) + answer)) << pane.Row(23);
    }
    pane.Send("Enter");
  }
}

// Waits for the area prompt of `name`: its first line in the FileInfoLine, the question asked.
void WaitForPrompt(KovraPane& pane, const std::string& name) {
  ASSERT_TRUE(pane.WaitUntil([&] {
    std::vector<std::string> rows = pane.Screen();
    return rows.size() >= 23 && rows[12].find("║ " + name + " ") == 0 &&
           rows[22].find(kPrompt) != std::string::npos;
  })) << pane.Row(13)
      << "\n"
      << pane.Row(23);
}

const std::string kGame = First("GAME.TXT      1200  12-01-26", "Arcade game");
const std::string kOdd = First("ODD.TXT        300  12-02-26", "Odd thing");
const std::string kEsc = First("ESC.TXT        400  12-03-26", "Odd thing");

TEST(InteractiveInTmuxTest, SortsInControllingModeAndKeepsTheFinalScreen) {
  Board board({kGame, kOdd, kEsc});
  KovraPane pane(board, 80, 25);
  AnswerSetUp(pane);
  WaitForPrompt(pane, "ODD.TXT");
  // Row 25, below the windows, says what the keys do here, in the status line's colours.
  const std::string hint =
      " Enter: to the area typed  Empty or Esc: keep it in the uploads  Ctrl-C: stop";
  EXPECT_EQ(pane.Row(25).substr(0, hint.size()), hint);
  std::vector<std::string> shown = Attributes(pane.Screen(true), {{0x30, 'q'}});
  ASSERT_GE(shown.size(), 25u);
  std::string hintColours;
  for (char c : hint) hintColours += c == ' ' ? '_' : 'q';
  EXPECT_EQ(shown[24].substr(0, hint.size()), hintColours);
  pane.SendTogether({"2", "Enter"});  // a whole answer at once
  WaitForPrompt(pane, "ESC.TXT");
  pane.Send("Escape");
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.ending(), "exit 0");

  EXPECT_EQ(board.LogDecisions(),
            "GAME.TXT        moved to D:\\GAMES\\ with 2 matches!\r\n"
            "ODD.TXT         moved to D:\\UTILS\\ by manual choice!\r\n");
  std::map<std::string, std::string> files = board.Files();
  EXPECT_EQ(files["d/GAMES/FILES.LST"], Records({kGame}));
  EXPECT_EQ(files["d/UTILS/FILES.LST"], Records({kOdd}));
  EXPECT_EQ(files["c/UP/FILES.LST"], Records({kEsc}));
  EXPECT_EQ(files.count("d/GAMES/GAME.TXT") + files.count("d/UTILS/ODD.TXT") +
                files.count("c/UP/ESC.TXT"),
            3u);
  EXPECT_EQ(files.count("c/UP/GAME.TXT") + files.count("c/UP/ODD.TXT"), 0u);

  // The final screen stays on the normal screen, colours and all, and nothing follows it.
  EXPECT_EQ(pane.Format("#{alternate_on}"), "0");
  // Where the kept screen starts: tmux's own line about the dead pane may scroll it up by one.
  std::vector<std::string> rows = pane.Screen(false, true);
  size_t top = rows.size();
  while (top > 0 && rows[top - 1].rfind(kTopBorder, 0) != 0) --top;
  ASSERT_GT(top, 0u) << "no final screen";
  rows.erase(rows.begin(), rows.begin() + static_cast<long>(top - 1));
  ASSERT_GE(rows.size(), 24u);
  const std::string blanks21(21, ' ');
  const std::pair<size_t, std::string> starts[] = {
      {0, kTopBorder},
      {1, "║01 D:\\GAMES\\" + blanks21 + "║│ Odd thing" + std::string(33, ' ') + "│"},
      {2, "║02 D:\\UTILS\\" + blanks21 + "║│"},
      {12, "║ " + kEsc.substr(0, 32) + "║│"},
      {15, "║01 C:\\UP\\*.*" + std::string(18, ' ') + "003║│"},
      {21, "╒[Kovra]═"},
      {22, "│ " + kPrompt + std::string(45, ' ') + "│"},
      {23, "╘═"},
  };
  for (const auto& [row, start] : starts)
    EXPECT_EQ(rows[row].substr(0, start.size()), start) << "row " << row + 1;
  // Below the final screen only the line that sums the run up.
  for (size_t row = 24; row < rows.size(); ++row) {
    if (rows[row].find("kovra") == std::string::npos) continue;
    EXPECT_EQ(rows[row].rfind("kovra: 3 entries: 2 moved, 0 retained, 1 left in the upload", 0), 0u)
        << rows[row];
  }

  const std::map<int, char> legend = {{0x29, 'a'}, {0x2F, 'A'}, {0x20, 'n'}, {0x3F, 'k'},
                                      {0x30, 'q'}, {0x5F, 's'}, {0x50, 'p'}, {0x1F, 'F'}};
  std::vector<std::string> colours = Attributes(pane.Screen(true, true), legend);
  ASSERT_GE(colours.size(), top + 23);
  colours.erase(colours.begin(), colours.begin() + static_cast<long>(top - 1));
  std::string prompt;
  for (char c : kPrompt) prompt += c == ' ' ? '_' : 'k';
  const std::pair<size_t, std::string> colourStarts[] = {
      {0, "aaAAAAAAAAAAA_AAAA_AAAAaaaaaaaaaaaa"},
      {1, "ann_" + std::string(9, 'A') + "_"},
      {12, "?_" + std::string(7, 'F') + "___"},
      {15, "sss_" + std::string(9, 's') + "_"},  // the area is still the one worked on
      {22, "k_" + prompt + "_"},
  };
  for (const auto& [row, start] : colourStarts)
    EXPECT_EQ(colours[row].substr(0, start.size()), start) << "row " << row + 1;
}

TEST(InteractiveInTmuxTest, CtrlCAtThePromptStopsTheRun) {
  const std::string next = First("NEXT.TXT       500  12-04-26", "Odd thing");
  Board board({kOdd, next});
  KovraPane pane(board, 80, 25);
  AnswerSetUp(pane);
  WaitForPrompt(pane, "ODD.TXT");
  pane.Send("C-c");
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.ending(), "exit 130");

  const std::vector<std::string> stop = {
      "You stopped the routine while working in C:\\UP\\ You will",
      "need to edit STOPPED.NEW and STOPPED.OLD in this directory. FILES.LST",
      "may have been deleted!"};
  // The stop's lines on the cleared normal screen, after an empty line, and that the next run
  // puts the stop files back; tmux's own line about the dead pane may scroll them up by one.
  std::vector<std::string> rows = pane.Screen(false, true);
  auto at = std::find(rows.begin(), rows.end(), stop[0]);
  ASSERT_TRUE(at != rows.begin() && rows.end() - at >= 4) << "no stop lines";
  EXPECT_EQ(*(at - 1), "");
  EXPECT_EQ(std::vector<std::string>(at, at + 3), stop);
  EXPECT_EQ(at[3], "The next run of Kovra merges STOPPED.NEW and STOPPED.OLD back by itself.");
  for (const std::string& row : rows) EXPECT_EQ(row.find("Destination"), std::string::npos) << row;
  EXPECT_EQ(board.LogDecisions(), "\r\n" + stop[0] + "\r\n" + stop[1] + "\r\n" + stop[2] + "\r\n");
  std::map<std::string, std::string> files = board.Files();
  EXPECT_EQ(files["c/UP/stopped.new"], Records({kOdd}));
  EXPECT_EQ(files["c/UP/stopped.old"], Lines({kOdd, next}));
  EXPECT_EQ(files.count("c/UP/FILES.LST"), 0u);
  EXPECT_EQ(files.count("c/UP/ODD.TXT") + files.count("c/UP/NEXT.TXT"), 2u);
}

// Before the first entry: the whole upload list becomes stopped.new, and the last line says what
// the next start does about it.
TEST(InteractiveInTmuxTest, CtrlCAtASetUpQuestionStopsTheRun) {
  Board board({kGame, kOdd});
  const std::string list = board.dir.Read("c/UP/FILES.LST");
  KovraPane pane(board, 80, 25);
  ASSERT_TRUE(pane.WaitForRow(23, "Will you be CONTROLLING [Y/n]:"));
  pane.Send("C-c");
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.ending(), "exit 130");
  const std::vector<std::string> expected = {
      "", "You stopped the routine while working in C:\\UP\\ You will",
      "need to edit STOPPED.NEW and STOPPED.OLD in this directory. FILES.LST",
      "may have been deleted!",
      "The next run of Kovra merges STOPPED.NEW and STOPPED.OLD back by itself."};
  std::vector<std::string> rows = pane.Screen(false, true);
  auto at = std::find(rows.begin(), rows.end(), expected[1]);
  ASSERT_TRUE(at != rows.begin() && rows.end() - at >= 4) << "no stop lines";
  EXPECT_EQ(std::vector<std::string>(at - 1, at + 4), expected);
  EXPECT_EQ(board.Files()["c/UP/stopped.new"], list);
  EXPECT_EQ(board.Files().count("c/UP/FILES.LST"), 0u);
}

TEST(InteractiveInTmuxTest, TooSmallAWindowTouchesNothing) {
  Board board({kGame, kOdd});
  const std::map<std::string, std::string> before = board.Files();
  KovraPane pane(board, 70, 20);
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.ending(), "exit 2");
  std::vector<std::string> rows = pane.Screen(false, true);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0],
            "kovra: the terminal is 70 x 20; the screen needs at least 80 x 25; start Kovra with "
            "/BATCH to sort unattended");
  EXPECT_EQ(board.Files(), before);
}

// A terminal without cursor addressing would show one line of the frame and a question nobody
// can see: it is refused before the board is locked or the log is opened.
TEST(InteractiveInTmuxTest, ATerminalThatCannotPlaceTheCursorTouchesNothing) {
  Board board({kGame, kOdd});
  const std::map<std::string, std::string> before = board.Files();
  KovraPane pane(board, 80, 25, "dumb");
  ASSERT_TRUE(pane.WaitDead());
  EXPECT_EQ(pane.ending(), "exit 2");
  std::vector<std::string> rows = pane.Screen(false, true);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0],
            "kovra: the terminal type \"dumb\" cannot place the cursor; the interactive screen "
            "needs a terminal of at least 80 x 25; start Kovra with /BATCH to sort unattended");
  // Nothing else of Kovra's: at most tmux's own line about the dead pane follows.
  for (size_t row = 1; row < rows.size(); ++row)
    EXPECT_TRUE(rows[row].empty() || rows[row].rfind("Pane is dead", 0) == 0) << rows[row];
  EXPECT_EQ(board.Files(), before);
}

}  // namespace
}  // namespace kovra
