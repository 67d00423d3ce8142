// The interactive run over a cell buffer and scripted keys: the start's screen, the set-up
// questions, controlling mode, the operator's stop and the terminal given back at the end.
#include "ui/interactive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/cp437.h"
#include "platform/keycodes.h"
#include "run/driver.h"
#include "run/listformat.h"
#include "run/report.h"
#include "run/viewfacts.h"
#include "support/fakes.h"
#include "support/lines.h"
#include "support/screenfakes.h"
#include "support/sortboard.h"

namespace kovra {
namespace {

using testing::ConsoleLine;
using testing::First;
using testing::Lines;
using testing::More;
using testing::Records;
using testing::ScriptedKeys;

// Stands in for the real terminal: keys come from a script, the cursor is only tracked, and
// presents, bells and closes are recorded. Each hook runs after its call has been counted, so a
// hook that reads presents or bells already sees the current call included.
class FakeTerminal : public Terminal {
 public:
  ScriptedKeys keys;
  TrackedCursor cursor;
  int presents = 0;
  int bells = 0;
  std::vector<TerminalClose> closes;
  // All three may stay empty; the methods test them before calling. Tests use them to look at the
  // screen, or to change the world, at an exact moment inside Sort.
  std::function<void()> onPresent, onBell, onClose;

  void Present() override {
    ++presents;
    if (onPresent) onPresent();
  }
  KeySource& Keys() override { return keys; }
  void Close(TerminalClose how) override {
    closes.push_back(how);
    if (onClose) onClose();
  }
  void Bell() override {
    ++bells;
    if (onBell) onBell();
  }
  CursorInfo GetCursorInfo() override { return cursor.GetCursorInfo(); }
  CursorPosition GetCursorPosition() override { return cursor.GetCursorPosition(); }
  void SetCursorPosition(int row, int column) override { cursor.SetCursorPosition(row, column); }
  void SetCursorShape(int visible, int startLine, int endLine) override {
    cursor.SetCursorShape(visible, startLine, endLine);
  }
};

// The operator types `text` and ends it with `end`, one key per wait.
void Type(ScriptedKeys& keys, const std::string& text, int end = keys::kEnter) {
  // The script holds key codes as ints, so the cast keeps a character above 0x7F positive where
  // plain char is signed.
  for (char c : text) keys.script.push_back(static_cast<unsigned char>(c));
  keys.script.push_back(end);
}

// Gives one line per question, in the order the questions come. An empty answer still costs one
// key, its Enter, so six empty answers script six keys. Tests that count waits rely on this.
void AnswerSetUp(ScriptedKeys& keys, const std::vector<std::string>& answers) {
  for (const std::string& answer : answers) Type(keys, answer);
}

// A row as it shows, with the cells of a field that are still empty (code 0) as '_'.
std::string Shown(const CellBuffer& cells, int row) {
  std::string bytes = testing::RowText(cells, row);
  // Code 0 has to be replaced before the conversion to UTF-8, so that an unfilled answer cell can
  // be told from a typed or drawn blank.
  std::replace(bytes.begin(), bytes.end(), '\0', '_');
  // The result is UTF-8, in which a frame glyph takes three bytes. Byte offsets and screen columns
  // therefore differ: after the left border, column 2 starts at byte 3 and column 3 at byte 4,
  // which is why the tests below cut rows with substr(3, ...) or substr(4, ...).
  return Cp437ToUtf8(bytes);
}

// Each attribute of the screen as a letter: a/A/n the AreaPane (frame, directory, number),
// d the DescriptionPane, f/F the FileInfoLine (frame, text), s/p the SourcePane (frame and
// marks, directories), k the StatusLine's frame and the answer fields, q StatusAttr, '.' what
// nothing wrote.
const std::map<int, char> kLegend = {{0x29, 'a'}, {0x2F, 'A'}, {0x20, 'n'}, {0x4F, 'd'},
                                     {0x1A, 'f'}, {0x1F, 'F'}, {0x5F, 's'}, {0x50, 'p'},
                                     {0x3F, 'k'}, {0x30, 'q'}, {0x07, '.'}};

// Gives one letter per cell, so index column - 1 is the cell's colour. Unlike the text from Shown,
// no glyph takes more than one byte here.
std::string Colours(const CellBuffer& cells, int row) {
  return testing::RowAttrs(cells, row, 1, CellBuffer::kColumns, kLegend);
}

// Both vectors are indexed by row - 1. A default-made picture is empty, and the tests use that to
// tell whether a snapshot has been taken yet.
struct Picture {
  std::vector<std::string> text;     // rows 1-25
  std::vector<std::string> colours;  // rows 1-25
};

// Copies the whole screen into strings, so a moment caught in a hook can be compared after the run
// has gone on and changed the cells.
Picture Snapshot(const CellBuffer& cells) {
  Picture p;
  for (int row = 1; row <= CellBuffer::kRows; ++row) {
    p.text.push_back(Shown(cells, row));
    p.colours.push_back(Colours(cells, row));
  }
  return p;
}

// Takes a string rather than a char because a frame glyph is several bytes long in UTF-8; n counts
// glyphs, which is also the number of cells.
std::string Rep(const std::string& glyph, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += glyph;
  return text;
}

std::string Blanks(size_t n) {
  return std::string(n, ' ');
}

std::string Letters(char letter, size_t n) {
  return std::string(n, letter);
}

// Covers columns 36-80: 1 + 43 + 1 = 45 cells. Together with the 35 cells of kPaneInside, columns
// 1-35, it fills the 80 columns of a row.
const std::string kDescriptionSide = "│" + Blanks(43) + "│";
const std::string kPaneInside = "║" + Blanks(33) + "║";

// The five windows as they stand before anything is written into them.
Picture Windows() {
  // Rows are pushed from top to bottom, so the order of the statements is the layout: the area
  // pane on rows 1-11, the file info on 12-14, the source pane on 15-21, the status line on 22-24
  // and row 25 left free. Texts and colours are pushed separately and must both end at 25 entries.
  Picture p;
  p.text = {"╔[Destination File Area]" + Rep("═", 10) + "╗┌[Discription]" + Rep("─", 30) + "┐"};
  // Adds up to 80 cells: 2 of frame, 21 for the title between its brackets, 12 of frame up to
  // column 35, and 45 for the description pane, whose title has the same colour as its frame.
  p.colours = {"aa" + Letters('A', 21) + Letters('a', 12) + Letters('d', 45)};
  for (int row = 2; row <= 10; ++row) p.text.push_back(kPaneInside + kDescriptionSide);
  p.text.push_back("╚" + Rep("═", 33) + "╝" + kDescriptionSide);
  p.text.push_back("╓[File Info]" + Rep("─", 22) + "╖" + kDescriptionSide);
  p.text.push_back(kPaneInside + kDescriptionSide);
  p.text.push_back("╙" + Rep("─", 33) + "╜" + kDescriptionSide);
  p.text.push_back("╓[Source File Area]" + Rep("─", 15) + "╖" + kDescriptionSide);
  for (int row = 16; row <= 20; ++row) p.text.push_back(kPaneInside + kDescriptionSide);
  p.text.push_back("╙" + Rep("─", 33) + "╜└" + Rep("─", 43) + "┘");
  p.text.push_back("╒[Kovra]" + Rep("═", 71) + "╕");
  p.text.push_back("│" + Blanks(78) + "│");
  p.text.push_back("╘" + Rep("═", 78) + "╛");
  p.text.push_back(Blanks(80));
  for (int row = 2; row <= 11; ++row) p.colours.push_back(Letters('a', 35) + Letters('d', 45));
  p.colours.push_back("ff" + Letters('F', 9) + Letters('f', 24) + Letters('d', 45));
  for (int row = 13; row <= 14; ++row) p.colours.push_back(Letters('f', 35) + Letters('d', 45));
  for (int row = 15; row <= 21; ++row) p.colours.push_back(Letters('s', 35) + Letters('d', 45));
  for (int row = 22; row <= 24; ++row) p.colours.push_back(Letters('k', 80));
  // Row 25 lies below all five windows, so drawing them leaves it with the attribute of cells that
  // nothing wrote.
  p.colours.push_back(Letters('.', 80));
  return p;
}

void ExpectPicture(const Picture& shown, const Picture& expected, const std::string& when) {
  // Goes by the expected rows and indexes the shown picture with the same numbers, so the snapshot
  // has to exist before it is compared. Text and colours are checked separately, which lets a
  // failure tell a wrong character from a wrong attribute.
  for (size_t row = 0; row < expected.text.size(); ++row) {
    EXPECT_EQ(shown.text[row], expected.text[row]) << when << ", row " << row + 1;
    EXPECT_EQ(shown.colours[row], expected.colours[row]) << when << ", row " << row + 1;
  }
}

// An area line of the AreaPane as it is listed: the number, the directory, and a directory longer
// than the pane running on over its border into the DescriptionPane.
void ListedArea(Picture& p, int area, const std::string& directory) {
  // Area numbers start at 1 and index 0 is the pane's title row, so the area number is the index
  // as it stands: area 1 is on row 2.
  const size_t row = static_cast<size_t>(area);
  const size_t n = directory.size();
  std::string text = "║" + LastDigits(area, 2) + " " + directory;
  if (n <= 30) {
    p.text[row] = text + Blanks(30 - n) + "║" + kDescriptionSide;
    p.colours[row] = "annn" + Letters('A', n) + Letters('a', 31 - n) + Letters('d', 45);
  } else {
    // A long directory overwrites both inner borders. With 39 characters it ends in column 43,
    // then come 80 - 4 - 39 - 1 = 36 blanks and the description pane's right border in column 80.
    p.text[row] = text + Blanks(80 - 4 - n - 1) + "│";
    p.colours[row] = "annn" + Letters('A', n) + Letters('d', 80 - 4 - n);
  }
}

// The same line once its columns 2-31 are blanked.
void BlankedArea(Picture& p, int area, const std::string& directory) {
  const size_t row = static_cast<size_t>(area);
  const size_t n = directory.size();
  // Blanking columns 2-31 removes 27 characters of a directory that starts in column 5. Up to that
  // length nothing of it is left, and the 30 blanked cells keep the number's colour while columns
  // 32-35 stay in the frame's.
  if (n <= 27) {
    p.text[row] = "║" + Blanks(33) + "║" + kDescriptionSide;
    p.colours[row] = "a" + Letters('n', 30) + "aaaa" + Letters('d', 45);
  } else {
    // Lengths 28 to 30 would leave a remainder inside an unbroken border, a picture neither branch
    // builds. The assertion only returns from this helper, which works because the helper returns
    // void.
    ASSERT_GT(n, 30u) << "no case of this length";
    // Only what lay beyond column 31 survives. Of a 39-character directory the last 12 characters
    // stay, in columns 32-43, so the line still starts with its border and 30 blanks.
    p.text[row] = "║" + Blanks(30) + directory.substr(27) + Blanks(80 - 4 - n - 1) + "│";
    p.colours[row] = "a" + Letters('n', 30) + Letters('A', n - 27) + Letters('d', 80 - 4 - n);
  }
}

void ListedSource(Picture& p, int area, const std::string& directory) {
  // The source pane's title is on row 15, index 14, so source area 1 comes on row 16, index 15.
  const size_t row = static_cast<size_t>(area) + 14;
  const size_t n = directory.size() + 3;
  p.text[row] =
      "║" + LastDigits(area, 2) + " " + directory + "*.*" + Blanks(30 - n) + "║" + kDescriptionSide;
  p.colours[row] = "ssss" + Letters('p', n) + Letters('s', 31 - n) + Letters('d', 45);
}

// Row 25 as it shows a key hint: one blank, the hint, blanks to column 80.
std::string KeysRow(const std::string& hint) {
  // Padding first and cutting afterwards gives exactly 80 cells for a hint of up to 79 characters.
  // The hints are plain ASCII, so here bytes and cells agree.
  return (" " + hint + Blanks(80)).substr(0, 80);
}

// Agrees with the answers in SetUpReadingTest: an n in either case means no, even after another
// character as in "yN", while "x" or an empty line means yes.
const std::string kYesNoKeys =
    "Enter/Esc: take the answer  N: no  anything else or nothing: yes  Ctrl-C: stop";
const std::string kNumberKeys =
    "Enter/Esc: take the answer  Nothing typed: the number in [ ]  Ctrl-C: stop";
const std::string kSortingKeys = "Ctrl-C: stop the run";

// A board for the interactive run: the in-memory platform with a terminal of doubles.
struct InteractiveBoard : testing::SortBoard {
  InteractiveBoard() {
    // Replaces the way the board makes its interactive view, so that Sort draws into this board's
    // own cells and terminal. These outlive the view, which lets a test read the final screen
    // after Sort has returned. The lambda holds this, so a board must not be copied or moved once
    // it is built.
    views.interactive = [this](const RunFacts& facts) {
      return std::make_unique<InteractiveView>(facts, cells, terminal, ticks, console);
    };
  }
  CellBuffer cells;
  FakeTerminal terminal;
  testing::FakeTicks ticks;
};

// Twelve areas in all, the ninth with a directory longer than the pane and the eleventh the
// upload directory.
const std::vector<std::string> kTwelveAreas = {
    "AREA01\\", "AREA02\\", "AREA03\\",
    "AREA04\\", "AREA05\\", "AREA06\\",
    "AREA07\\", "AREA08\\", "FILES\\ARCHIVES\\OLD\\NINETEEN-NINETY-TWO\\",
    "AREA10\\", "UP\\",     "AREA12\\"};

void UseTwelveAreas(InteractiveBoard& b) {
  // The upload area comes first, as two lines marked with #: its directory and its list. Each
  // destination then takes three lines: directory, list and key file.
  std::vector<std::string> config = {"#UP", "#UP\\FILES.LST"};
  for (const std::string& dir : kTwelveAreas) {
    std::string host = dir.substr(0, dir.size() - 1);
    std::replace(host.begin(), host.end(), '\\', '/');
    // Adds each parent before the directory itself. For the ninth area that means FILES,
    // FILES/ARCHIVES and FILES/ARCHIVES/OLD before the full path; a directory without a slash
    // skips the loop.
    for (size_t at = host.find('/'); at != std::string::npos; at = host.find('/', at + 1))
      b.host.AddDirectory(host.substr(0, at));
    b.host.AddDirectory(host);
    // The directory goes into the configuration without its last backslash, while the screen is
    // still expected to show it with one.
    config.push_back(dir.substr(0, dir.size() - 1));
    config.push_back(dir + "AREA.LST");
    config.push_back("KEYS\\SYSOP.KEY");
  }
  b.host.AddFile("KOVRA.CFG", Lines(config));
}

struct StartCase {
  const char* name;
  std::vector<std::string> areas;  // the destination directories, as KOVRA.CFG gives them
};

// GoogleTest finds this overload by its name and uses it to print the parameter, so a failing case
// shows its name instead of raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class InteractiveStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(InteractiveStartTest, WindowsThenAreasThenQuestionsThenClearedPanes) {
  InteractiveBoard b;
  const std::vector<std::string>& areas = GetParam().areas;
  // The three-area case keeps the configuration the board starts with, so its list in the
  // instantiation below has to spell out those same areas.
  if (areas.size() == 12) UseTwelveAreas(b);
  // The configuration is read twice: for the board's lock, then for the run.
  Picture atConfiguration, atFirstQuestion, afterSetUp;
  bool asked = false;
  b.host.hook = [&](const std::string& op, const std::string& path) {
    // Each open before the first question overwrites the snapshot, so the last one is kept, which
    // is the read made for the run itself.
    if (!asked && op == "open" && path == "KOVRA.CFG") atConfiguration = Snapshot(b.cells);
  };
  CursorPosition questionCursor;
  b.terminal.keys.onWait = [&] {
    if (asked) return;
    asked = true;
    // The hook runs at the first wait, before any key has been handed over, so the answer field is
    // still empty.
    atFirstQuestion = Snapshot(b.cells);
    questionCursor = b.terminal.cursor.GetCursorPosition();
  };
  CursorInfo cursorAfterSetUp;
  b.terminal.onPresent = [&] {
    // Takes the first present after the first question and no later one. That present is expected
    // to come when all six questions are over and the panes have been cleared.
    if (!asked || !afterSetUp.text.empty()) return;
    afterSetUp = Snapshot(b.cells);
    cursorAfterSetUp = b.terminal.cursor.GetCursorInfo();
  };
  AnswerSetUp(b.terminal.keys, {"", "", "", "", "", ""});
  EXPECT_EQ(b.Sort({}), kExitNormal);
  ASSERT_FALSE(atConfiguration.text.empty());
  // afterSetUp is taken only once asked is set, and asked is set together with atFirstQuestion, so
  // this check covers that snapshot too.
  ASSERT_FALSE(afterSetUp.text.empty());

  // One picture is carried through all three moments. Each step edits only the rows that should
  // have changed, so a row that changes unexpectedly shows up as a difference.
  Picture expected = Windows();
  ExpectPicture(atConfiguration, expected, "while the configuration is read");

  // The pane has nine inner rows, 2 to 10, so of twelve areas the last three are not listed.
  const size_t listed = std::min<size_t>(areas.size(), 9);
  for (size_t i = 0; i < listed; ++i) ListedArea(expected, static_cast<int>(i) + 1, areas[i]);
  ListedSource(expected, 1, "UP\\");
  // The question is 30 characters long and starts in column 3, so its two answer cells are columns
  // 33 and 34, where the cursor is expected. The 45 blanks and the border bring the row to 80
  // cells.
  expected.text[22] = "│ Will you be CONTROLLING [Y/n]:__" + Blanks(45) + "│";
  expected.colours[22] = "kk" + Letters('q', 30) + "kk" + Letters('q', 44) + "kk";
  expected.text[24] = KeysRow(kYesNoKeys);
  expected.colours[24] = Letters('q', 80);
  ExpectPicture(atFirstQuestion, expected, "at the first question");
  EXPECT_EQ(questionCursor, (CursorPosition{23, 33}));

  for (size_t i = 0; i < listed; ++i) BlankedArea(expected, static_cast<int>(i) + 1, areas[i]);
  // Once the questions are over, the answer cells take the status colour like the text around
  // them, while columns 2 and 79 keep the frame's colour.
  expected.text[22] = "│" + Blanks(78) + "│";
  expected.colours[22] = "kk" + Letters('q', 76) + "kk";
  // Only the text of row 25 changes; its colours stay as they were set for the first question.
  expected.text[24] = KeysRow(kSortingKeys);
  ExpectPicture(afterSetUp, expected, "after the set-up");
  EXPECT_EQ(cursorAfterSetUp.visible, 0);
}

INSTANTIATE_TEST_SUITE_P(Areas, InteractiveStartTest,
                         ::testing::Values(StartCase{"Three", {"GAMES\\", "UTILS\\", "UP\\"}},
                                           StartCase{"Twelve", kTwelveAreas}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(InteractiveSetUpTest, QuestionsShowTheSettingsAsTheyStand) {
  InteractiveBoard b;
  std::vector<std::pair<std::string, int>> asked;  // the status row and the answer's column
  b.terminal.keys.onWait = [&] {
    // Offset 4 skips the three-byte border and the blank after it, so the text starts in column 3.
    // The 44 characters hold the longest question, 41 characters, with its two answer cells and
    // one blank. Each answer column is 3 plus the question's length: 3 + 41 = 44.
    asked.emplace_back(Shown(b.cells, 23).substr(4, 44),
                       b.terminal.cursor.GetCursorPosition().column);
  };
  AnswerSetUp(b.terminal.keys, {"", "", "", "", "", ""});
  // The switches give every setting but controlling a value, to see which of them the questions
  // show. The capital letter marks the setting as it stands, so the three switched off read [y/N],
  // and area 12 appears in its brackets. The lowest limit shows [1] although /L5 was given.
  EXPECT_EQ(b.Sort({"/E-", "/F12", "/L5", "/R-", "/Z-"}), kExitNormal);
  const std::vector<std::pair<std::string, int>> expected = {
      {"Will you be CONTROLLING [Y/n]:__" + Blanks(12), 33},
      {"Enter default file area #[12]__" + Blanks(13), 32},
      {"Use EXACT matches [y/N]:__" + Blanks(18), 27},
      {"What is the lowest limit for a match [1]:__" + Blanks(1), 44},
      {"Do you want DIZ's Reformatted [y/N]:__" + Blanks(6), 39},
      {"Rewrite the DIZ's to the files [y/N]:__" + Blanks(5), 40},
  };
  // Comparing the whole list also proves that there was one wait per question: empty answers are
  // single keys, and nothing after the set-up asked for another.
  EXPECT_EQ(asked, expected);
}

struct ReadingCase {
  int question;  // 1 to 6
  std::string answer;
  SetUpSettings before;  // as the command line left them
  int value;             // the setting the question sets, afterwards (booleans as 0 and 1)
};

void PrintTo(const ReadingCase& c, std::ostream* os) {
  *os << "question " << c.question << " \"" << c.answer << "\"";
}

// One flag sets all three yes/no settings that the command line can leave, so a case can start
// from the opposite of the value its answer should give.
SetUpSettings Before(int defaultArea, int lowestLimit, bool on) {
  SetUpSettings o;
  o.defaultArea = defaultArea;
  o.lowestLimit = lowestLimit;
  o.exactMatch = o.reformat = o.rewriteDiz = on;
  return o;
}

// The six settings, in the order of the questions.
std::vector<int> Settings(const SetUpSettings& o) {
  // The order matters: the reading test finds the setting under test at index question - 1.
  return {o.controlling, o.defaultArea, o.exactMatch, o.lowestLimit, o.reformat, o.rewriteDiz};
}

class SetUpReadingTest : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(SetUpReadingTest, AnswerSetsItsSetting) {
  const ReadingCase& c = GetParam();
  testing::FakeBoard board;
  // The run is put together by hand, with one source and one destination, and the view is called
  // directly. This shows what SetUp returns without a sort acting on it; SetUpEffectTest covers
  // the way through the sort.
  kovra::Run run(board.platform);
  SourceArea up;
  up.directory = "UP\\";
  up.listFile = "UP\\FILES.LST";
  up.listDirectory = "UP\\";
  run.sources = {up};
  run.dests = {DestArea{"GAMES\\", "", "GAMES\\FILES.LST", "GAMES.KEY", {}, 0}};
  CellBuffer cells;
  FakeTerminal terminal;
  testing::FakeTicks ticks;
  const RunStateFacts facts(run);
  InteractiveView view(facts, cells, terminal, ticks, board.console);
  std::vector<std::string> answers(6);
  answers[static_cast<size_t>(c.question - 1)] = c.answer;
  AnswerSetUp(terminal.keys, answers);
  // The screen is drawn before the questions, the same order the start test checks in a full run.
  view.DrawScreen();
  const SetUpSettings answered = view.SetUp(c.before);

  // Empty answers turn every yes/no setting on, keep the default area and give the limit 1.
  std::vector<int> expected = {1, c.before.defaultArea, 1, 1, 1, 1};
  // Example: question 2 answered with "7" from a default area of 4. The base is 1, 4, 1, 1, 1, 1
  // and index 1 becomes 7, so the case also proves that the other five settings were left to their
  // empty answers.
  expected[static_cast<size_t>(c.question - 1)] = c.value;
  EXPECT_EQ(Settings(answered), expected);
  // SetUp must not read beyond the six scripted lines, even after an answer such as "ab" that is
  // no number.
  EXPECT_FALSE(terminal.keys.ranOut);
}

// The cases pin down how answers are read. Numbers skip leading blanks and stop at the first other
// character: " 5" and "5a" give 5, "ab" and "a5" give 0. An empty answer keeps the default area,
// as 4 stays 4, but sets the lowest limit to 1 even where it was 5. Turning a yes/no setting off
// takes an n.
INSTANTIATE_TEST_SUITE_P(
    Answers, SetUpReadingTest,
    ::testing::Values(
        ReadingCase{1, "", Before(0, 1, true), 1}, ReadingCase{1, "n", Before(0, 1, true), 0},
        ReadingCase{1, "N", Before(0, 1, true), 0}, ReadingCase{1, "no", Before(0, 1, true), 0},
        ReadingCase{1, " n", Before(0, 1, true), 0}, ReadingCase{1, "Y", Before(0, 1, true), 1},
        ReadingCase{1, "x", Before(0, 1, true), 1}, ReadingCase{2, "", Before(4, 1, true), 4},
        ReadingCase{2, "7", Before(4, 1, true), 7}, ReadingCase{2, "12", Before(0, 1, true), 12},
        ReadingCase{2, " 5", Before(0, 1, true), 5}, ReadingCase{2, "5a", Before(0, 1, true), 5},
        ReadingCase{2, "ab", Before(4, 1, true), 0}, ReadingCase{2, "a5", Before(4, 1, true), 0},
        ReadingCase{2, "0", Before(4, 1, true), 0}, ReadingCase{3, "", Before(0, 1, false), 1},
        ReadingCase{3, "n", Before(0, 1, true), 0}, ReadingCase{3, "yN", Before(0, 1, false), 0},
        ReadingCase{4, "", Before(0, 5, true), 1}, ReadingCase{4, "3", Before(0, 5, true), 3},
        ReadingCase{4, "99", Before(0, 1, true), 99}, ReadingCase{4, "x", Before(0, 5, true), 0},
        ReadingCase{5, "", Before(0, 1, false), 1}, ReadingCase{5, "nO", Before(0, 1, true), 0},
        ReadingCase{6, "", Before(0, 1, false), 1}, ReadingCase{6, "n", Before(0, 1, true), 0},
        ReadingCase{6, "y", Before(0, 1, false), 1}));

// The answers reach the sort: each case answers one setting against what the command line left,
// and the run shows that the answer, not the command line, was used.
struct SetUpEffectCase {
  const char* name;
  // Six answers in the order of the questions. The first is "n" in all cases, so the run does not
  // stop to ask about uploads that match nothing.
  std::vector<std::string> answers;
  std::vector<std::string> entry;  // the upload list's entry, first line first
  std::string log;
  std::vector<std::string> games;  // GAMES/FILES.LST afterwards
  size_t dizWrites;
};

void PrintTo(const SetUpEffectCase& c, std::ostream* os) {
  *os << c.name;
}

class SetUpEffectTest : public ::testing::TestWithParam<SetUpEffectCase> {};

TEST_P(SetUpEffectTest, TheRunSortsWithTheAnswers) {
  const SetUpEffectCase& c = GetParam();
  InteractiveBoard b;
  b.host.AddFile("UP/FILES.LST", Lines(c.entry));
  // The upload's name is taken from the entry's first line, so the list and the file on the board
  // cannot disagree.
  b.Upload(FileNameOf(c.entry.front()));
  AnswerSetUp(b.terminal.keys, c.answers);
  EXPECT_EQ(b.Sort({}), kExitNormal);
  EXPECT_EQ(b.LogAfterHeader(), c.log);
  // An empty list of expected entries means that GAMES/FILES.LST must not exist at all, which
  // ListOr reports as "(none)".
  EXPECT_EQ(b.ListOr("GAMES/FILES.LST"), c.games.empty() ? "(none)" : Records(c.games));
  EXPECT_EQ(b.archives.dizWrites.size(), c.dizWrites);
  EXPECT_FALSE(b.terminal.keys.ranOut);
}

// The last two cases use the same entry with answers 5 and 6 swapped. Without reformatting, the
// two lines stay apart and one FILE_ID.DIZ is written; with it they become the single line "Arcade
// game" and none is written. In the second case a limit of 2 holds back an upload that falls short
// of it, so nothing is listed in GAMES.
INSTANTIATE_TEST_SUITE_P(
    Settings, SetUpEffectTest,
    ::testing::Values(SetUpEffectCase{"NotExact",
                                      {"n", "", "n", "", "n", "n"},
                                      {First("GAMER.ZIP", "Gamers choice")},
                                      "GAMER.ZIP       moved to GAMES\\ with 1 matches!\r\n",
                                      {First("GAMER.ZIP", "Gamers choice")},
                                      0},
                      SetUpEffectCase{"LowestLimitTwo",
                                      {"n", "", "", "2", "n", "n"},
                                      {First("ONE.ZIP", "Arcade thing")},
                                      "Insufficient matches to move UP\\ONE.ZIP\r\n",
                                      {},
                                      0},
                      SetUpEffectCase{"KeptAsWrittenWithDiz",
                                      {"n", "", "", "", "n", ""},
                                      {First("GAME.ZIP", "Arcade"), More("game")},
                                      "GAME.ZIP        moved to GAMES\\ with 2 matches!\r\n",
                                      {First("GAME.ZIP", "Arcade"), More("game")},
                                      1},
                      SetUpEffectCase{"ReformattedWithoutDiz",
                                      {"n", "", "", "", "", "n"},
                                      {First("GAME.ZIP", "Arcade"), More("game")},
                                      "GAME.ZIP        moved to GAMES\\ with 2 matches!\r\n",
                                      {First("GAME.ZIP", "Arcade game")},
                                      0}),
    [](const auto& p) { return std::string(p.param.name); });

// Uploads whose keywords hit no area, so a controlling run asks the operator for each one.
void UploadUnmatched(InteractiveBoard& b, const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  for (const std::string& name : names) {
    entries.push_back(First(name, "Odd thing"));
    b.Upload(name);
  }
  // The names keep their order in the list, and the run takes the uploads in that order, so
  // scripted answers can be matched to files by position.
  b.host.AddFile("UP/FILES.LST", Lines(entries));
}

// The controlling set-up with entries kept as they are and no FILE_ID.DIZ.
const std::vector<std::string> kControlling = {"", "", "", "", "n", "n"};

TEST(ControllingTest, EveryAnswerAtThePrompt) {
  InteractiveBoard b;
  std::vector<std::string> entries = {First("GAME.ZIP", "Arcade game")};
  for (const char* name : {"ODD.ZIP", "ESC.ZIP", "OWN.ZIP", "FAR.ZIP", "NONE.ZIP"})
    entries.push_back(First(name, "Odd thing"));
  b.host.AddFile("UP/FILES.LST", Lines(entries));
  for (const char* name : {"GAME.ZIP", "ODD.ZIP", "ESC.ZIP", "OWN.ZIP", "FAR.ZIP", "NONE.ZIP"})
    b.Upload(name);
  ScriptedKeys& keys = b.terminal.keys;
  AnswerSetUp(keys, kControlling);
  Type(keys, "2");                    // ODD.ZIP to UTILS
  keys.script.push_back(keys::kEsc);  // ESC.ZIP back to the upload list
  Type(keys, "3");                    // OWN.ZIP: the upload directory's own area
  Type(keys, "9");                    // FAR.ZIP: no area 9, asked again,
  Type(keys, "0");                    // no area 0 either,
  Type(keys, "1");                    // then GAMES
  Type(keys, "");                     // NONE.ZIP: nothing typed and no default area

  std::vector<std::string> asked;  // the file in hand at each prompt
  // The bell rings once per question, including a question that is repeated, so FAR.ZIP with its
  // two refused answers appears three times. Row 13 shows the file name from column 3; a
  // seven-character name is followed by a blank within the eight cells.
  b.terminal.onBell = [&] { asked.push_back(Shown(b.cells, 13).substr(4, 8)); };
  Picture atPrompt;
  CursorPosition promptCursor;
  keys.onWait = [&] {
    // Set-up waits come before any bell and are skipped. The first prompt also waits for the Enter
    // after "2", still with one bell, so the second test keeps the picture from before the first
    // key.
    if (b.terminal.bells != 1 || !atPrompt.text.empty()) return;
    atPrompt = Snapshot(b.cells);
    promptCursor = b.terminal.cursor.GetCursorPosition();
  };
  EXPECT_EQ(b.Sort({}), kExitNormal);

  EXPECT_EQ(asked, (std::vector<std::string>{"ODD.ZIP ", "ESC.ZIP ", "OWN.ZIP ", "FAR.ZIP ",
                                             "FAR.ZIP ", "FAR.ZIP ", "NONE.ZIP"}));
  ASSERT_FALSE(atPrompt.text.empty());
  // The question with its blank takes 33 cells from column 3, so the two answer cells are columns
  // 36 and 37.
  EXPECT_EQ(atPrompt.text[22], "│ Enter a file area for this file? __" + Blanks(42) + "│");
  EXPECT_EQ(atPrompt.colours[22], "kk" + Letters('k', 70) + Letters('q', 7) + "k");
  const std::string games = "║01 GAMES\\" + Blanks(24) + "║";
  const std::string up = "║03 UP\\" + Blanks(27) + "║";
  // The areas, blanked after the set-up, are listed again for the prompt. GAME.ZIP has already
  // gone to GAMES by now, yet the line shows no count.
  EXPECT_EQ(atPrompt.text[1].substr(0, games.size()), games);
  EXPECT_EQ(atPrompt.text[3].substr(0, up.size()), up);
  // After the directory the cells keep the number's colour, left over from the blanking of columns
  // 2-31. At the start of the run they still had the frame's colour.
  EXPECT_EQ(atPrompt.colours[3].substr(0, 10), "annnAAAnnn");
  EXPECT_EQ(promptCursor, (CursorPosition{23, 36}));

  // Only files that moved are logged. ESC.ZIP, OWN.ZIP and NONE.ZIP stay in the upload directory
  // without a line.
  EXPECT_EQ(b.LogAfterHeader(),
            "GAME.ZIP        moved to GAMES\\ with 2 matches!\r\n"
            "ODD.ZIP         moved to UTILS\\ by manual choice!\r\n"
            "FAR.ZIP         moved to GAMES\\ by manual choice!\r\n");
  EXPECT_EQ(b.host.Bytes("GAMES/FILES.LST"), Records({entries[0], entries[4]}));
  EXPECT_EQ(b.host.Bytes("UTILS/FILES.LST"), Records({entries[1]}));
  // Kept entries stay in their old order, whether they were kept by Esc, by choosing the upload
  // directory itself, or by an empty answer without a default area.
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({entries[2], entries[3], entries[5]}));
  EXPECT_TRUE(b.host.Has("UTILS/ODD.ZIP"));
  EXPECT_TRUE(b.host.Has("GAMES/FAR.ZIP"));
  EXPECT_TRUE(b.host.Has("UP/OWN.ZIP"));
  // The own area's count stands on its line until the end.
  EXPECT_EQ(Shown(b.cells, 4), "║03 UP\\" + Blanks(24) + "001║" + kDescriptionSide);
  EXPECT_EQ(Colours(b.cells, 4), "annnAAA" + Letters('n', 27) + "a" + Letters('d', 45));
  EXPECT_EQ(b.terminal.closes, std::vector<TerminalClose>{TerminalClose::kKeepScreen});
  EXPECT_FALSE(keys.ranOut);
}

TEST(ControllingTest, AnAreaAboveNineIsChosenWithoutItsCountOnTheScreen) {
  InteractiveBoard b;
  UseTwelveAreas(b);
  UploadUnmatched(b, {"ODD.ZIP"});
  AnswerSetUp(b.terminal.keys, kControlling);
  // Area 11 is the upload directory, so the file stays where it is, as with area 3 on the smaller
  // board, but here the area has no line in the pane.
  Type(b.terminal.keys, "11");
  Picture before;
  b.terminal.onBell = [&] { before = Snapshot(b.cells); };
  EXPECT_EQ(b.Sort({}), kExitNormal);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({First("ODD.ZIP", "Odd thing")}));
  EXPECT_EQ(b.host.Bytes("kovra.log").find("ODD.ZIP"), std::string::npos);
  Picture after = Snapshot(b.cells);
  // Compares rows 1-22 with the picture at the prompt. Counting by area number would put area 11
  // on row 12, the title of the file info window, so any stray count shows up here. The status
  // line and the key hint below are left out because they do change.
  for (size_t row = 0; row < 22; ++row) {
    EXPECT_EQ(after.text[row], before.text[row]) << "row " << row + 1;
    EXPECT_EQ(after.colours[row], before.colours[row]) << "row " << row + 1;
  }
}

TEST(ControllingTest, UploadPlacedByHandPassesTheUploadCheckFirst) {
  InteractiveBoard b;
  UploadUnmatched(b, {"ODD.ZIP"});
  // The check command is taken from the environment, and the scripted outcome below makes it end
  // with exit status 1, as a check that refuses the file.
  b.env["KOVRA_CHECK"] = "scan";
  b.commands.answer = [](const std::vector<std::string>&) {
    return CommandOutcome{CommandOutcome::End::Exited, 1, "ODD.ZIP: FOUND\n"};
  };
  AnswerSetUp(b.terminal.keys, kControlling);
  Type(b.terminal.keys, "2");
  // A refused upload does not stop the run, but it changes the exit code. The assertions below
  // show one call with the full path, the reason in the log, and the entry and file left in place.
  EXPECT_EQ(b.Sort({}), kExitFailures);
  ASSERT_EQ(b.commands.calls.size(), 1u);
  EXPECT_EQ(b.commands.calls[0].argv, (std::vector<std::string>{"scan", "/board/UP/ODD.ZIP"}));
  EXPECT_EQ(b.LogAfterHeader(),
            "ODD.ZIP         failed the upload check, left in UP\\: ODD.ZIP: FOUND\r\n"
            "  the KOVRA_CHECK command 'scan' failed on /board/UP/ODD.ZIP: it ended with exit "
            "status 1; it said: ODD.ZIP: FOUND\r\n");
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({First("ODD.ZIP", "Odd thing")}));
  EXPECT_FALSE(b.host.Has("UTILS/ODD.ZIP"));
}

TEST(ControllingTest, EmptyAnswerTakesTheDefaultAreaWhichMustNameAnArea) {
  InteractiveBoard b;
  UploadUnmatched(b, {"ODD.ZIP"});
  // Area 7 is accepted as the default during the set-up although the board has three areas; it
  // only matters once an empty answer at a prompt tries to use it.
  AnswerSetUp(b.terminal.keys, {"", "7", "", "", "n", "n"});
  Type(b.terminal.keys, "");                     // area 7, which the board does not have
  b.terminal.keys.script.push_back(keys::kEsc);  // asked again
  std::vector<std::string> errorsAtClose;
  // Copies the warnings at the moment the terminal closes, to prove that none was written while
  // the windows were still on the screen.
  b.terminal.onClose = [&] { errorsAtClose = b.console.Warnings(); };
  EXPECT_EQ(b.Sort({"/R-"}), kExitNormal);
  // The empty answer led to no area, so the question came a second time and rang again.
  EXPECT_EQ(b.terminal.bells, 2);
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({First("ODD.ZIP", "Odd thing")}));
  EXPECT_EQ(b.LogAfterHeader(), "");
  // The warning waits until the terminal is given back.
  EXPECT_TRUE(errorsAtClose.empty());
  EXPECT_EQ(b.console.Warnings(),
            std::vector<std::string>{"kovra: the default area 7 names no file area (there are "
                                     "3); no file is placed by default"});
  EXPECT_TRUE(b.console.lines.empty());
}

TEST(ControllingTest, EveryAnswerComesBackThroughTheEnterWait) {
  InteractiveBoard b;
  UploadUnmatched(b, {"ODD.ZIP"});
  ScriptedKeys& keys = b.terminal.keys;
  AnswerSetUp(keys, kControlling);
  Type(keys, "ab");  // the /SLOO wait: a line typed and discarded
  Type(keys, "0");   // no area: the wait and the question again
  Type(keys, "");
  Type(keys, "2");  // and the wait once more before the file is placed
  Type(keys, "");
  std::vector<std::string> typed;  // columns 2 to 4 of the status row at each wait
  std::string column2Colour;
  keys.onWait = [&] {
    // Offset 3 is column 2, just after the three-byte border. A discarded line starts there, while
    // the question leaves column 2 blank and starts in column 3, which gives " En".
    typed.push_back(Shown(b.cells, 23).substr(3, 3));
    // Appends one letter per wait, so the string has the same indexes as typed.
    column2Colour += Colours(b.cells, 23)[1];
  };
  EXPECT_EQ(b.Sort({"/SLOO"}), kExitNormal);
  EXPECT_EQ(b.LogAfterHeader(), "ODD.ZIP         moved to UTILS\\ by manual choice!\r\n");
  EXPECT_EQ(b.terminal.bells, 2);
  // Waits 9 to 11 are the /SLOO line, typed from column 2; the 12th is the question.
  ASSERT_EQ(typed.size(), 17u);
  EXPECT_EQ(typed[8], "   ");
  EXPECT_EQ(typed[9], "a  ");
  EXPECT_EQ(typed[10], "ab ");
  EXPECT_EQ(typed[11], " En");
  EXPECT_EQ(column2Colour.substr(8, 4), "kqqk");  // the line discarded, the cell as it was
  EXPECT_FALSE(keys.ranOut);
  EXPECT_EQ(b.clock.slept, 1.0);
}

// While the run waits for the operator, another process puts the upload's name, in another case,
// into the area it is about to go to: the lookups after the wait see it, and nothing is moved.
struct ChangeWhileWaitingCase {
  std::string upload, description;
  std::vector<std::string> args;
  std::vector<std::string> typed;  // after the set-up
  // The path the other process creates. It differs from the upload's name only in case, so the
  // lookup has to ignore case to find it.
  std::string foreign;
  std::string log;
};

class ChangeWhileWaitingTest : public ::testing::TestWithParam<ChangeWhileWaitingCase> {};

TEST_P(ChangeWhileWaitingTest, TheLookupsAfterTheWaitSeeIt) {
  const ChangeWhileWaitingCase& c = GetParam();
  InteractiveBoard b;
  std::string entry = First(c.upload, c.description);
  b.host.AddFile("UP/FILES.LST", Lines({entry}));
  b.Upload(c.upload);
  ScriptedKeys& keys = b.terminal.keys;
  AnswerSetUp(keys, kControlling);
  // Counted before the later answers are added, so it is the number of waits the set-up uses up.
  const size_t setUpKeys = keys.script.size();
  for (const std::string& answer : c.typed) Type(keys, answer);
  size_t waits = 0;
  keys.onWait = [&] {
    // Each wait takes one key, so the wait after the last set-up key is the first one of the sort
    // itself. The file appears there, after the run has started and before the upload is placed.
    if (++waits == setUpKeys + 1) b.host.AddFileUnseen(c.foreign, "someone else's");
  };
  EXPECT_EQ(b.Sort(c.args), kExitNormal);
  EXPECT_EQ(b.LogAfterHeader(), c.log);
  // The entry is still in the list, the upload is still in its directory, and the other file keeps
  // its contents: nothing was moved or overwritten.
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({entry}));
  EXPECT_TRUE(b.host.Has("UP/" + c.upload));
  EXPECT_EQ(b.host.Bytes(c.foreign), "someone else's");
  EXPECT_FALSE(keys.ranOut);
}

// The two cases cover both ways in which the run can pause before placing a file: the operator's
// question in the first, the wait for Enter in the second.
INSTANTIATE_TEST_SUITE_P(
    Waits, ChangeWhileWaitingTest,
    ::testing::Values(
        // The question for an upload that matches nothing: answered with UTILS.
        ChangeWhileWaitingCase{"ODD.ZIP",
                               "Odd thing",
                               {},
                               {"2"},
                               "UTILS/odd.zip",
                               "ODD.ZIP        already exist in UTILS\\\r\n"},
        // The /SLOO wait before a matched upload is placed.
        ChangeWhileWaitingCase{"GAME.ZIP",
                               "Arcade game",
                               {"/SLOO"},
                               {""},
                               "GAMES/Game.Zip",
                               "GAME.ZIP       already exist in GAMES\\\r\n"}));

struct KeysCase {
  const char* name;
  std::vector<std::string> setUp;
  std::vector<std::string> args;
  std::vector<std::string> typed;  // after the set-up, each ended with Enter, and then Esc
  // Neighbouring waits with the same hint count as one entry, so questions 5 and 6 share one, and
  // a question repeated with no other hint in between adds nothing.
  std::vector<std::string> hints;  // row 25 as it changes, from the first question to the end
};

void PrintTo(const KeysCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyHintTest : public ::testing::TestWithParam<KeysCase> {};

// Row 25, which no window covers, says what the keys do wherever the run waits, in the status
// line's colours, and is empty on the screen that stays at the end.
TEST_P(KeyHintTest, RowBelowTheWindowsFollowsThePrompt) {
  const KeysCase& c = GetParam();
  InteractiveBoard b;
  UploadUnmatched(b, {"ODD.ZIP"});
  AnswerSetUp(b.terminal.keys, c.setUp);
  for (const std::string& answer : c.typed) Type(b.terminal.keys, answer);
  b.terminal.keys.script.push_back(keys::kEsc);
  std::vector<std::string> hints;
  std::string colours;
  // Looks at every wait, every present and the close, and records row 25 only when it differs from
  // the last entry. The list is thus the sequence of changes, whatever the number of keys typed
  // under each hint.
  auto look = [&] {
    const std::string row = Shown(b.cells, 25);
    if (hints.empty() || hints.back() != row) hints.push_back(row);
    // Blank rows are left out because only the hints have to be in the status colours. The last
    // hint seen is the one checked below.
    if (row != Blanks(80)) colours = Colours(b.cells, 25);
  };
  b.terminal.keys.onWait = look;
  b.terminal.onPresent = look;
  b.terminal.onClose = look;
  EXPECT_EQ(b.Sort(c.args), kExitNormal);
  std::vector<std::string> expected;
  for (const std::string& hint : c.hints)
    expected.push_back(hint.empty() ? Blanks(80) : KeysRow(hint));
  EXPECT_EQ(hints, expected);
  EXPECT_EQ(colours, Letters('q', 80));
  EXPECT_FALSE(b.terminal.keys.ranOut);
}

// In the second case the three empty lines go to the Enter wait, the question and the Enter wait
// again; the Esc that the test adds then answers the repeated question. Its hint offers to ask
// again on an empty answer, while the first case, which has no default area, offers to keep the
// file.
INSTANTIATE_TEST_SUITE_P(
    Prompts, KeyHintTest,
    ::testing::Values(
        KeysCase{
            "NoDefaultArea",
            kControlling,
            {},
            {"0"},
            {kYesNoKeys, kNumberKeys, kYesNoKeys, kNumberKeys, kYesNoKeys, kSortingKeys,
             "Enter: to the area typed  Empty or Esc: keep it in the uploads  Ctrl-C: stop", ""}},
        // A default that names no area: an empty answer only brings the question back.
        KeysCase{"DefaultAreaThatNamesNoAreaAndTheEnterWait",
                 {"", "7", "", "", "n", "n"},
                 {"/SLOO"},
                 {"", "", ""},
                 {kYesNoKeys, kNumberKeys, kYesNoKeys, kNumberKeys, kYesNoKeys, kSortingKeys,
                  "Enter: go on  Ctrl-C: stop the run",
                  "Enter: to the area typed  Empty: ask again  Esc: keep in uploads  Ctrl-C: stop",
                  "Enter: go on  Ctrl-C: stop the run",
                  "Enter: to the area typed  Empty: ask again  Esc: keep in uploads  Ctrl-C: stop",
                  kSortingKeys, ""}}),
    [](const auto& p) { return std::string(p.param.name); });

const char kMergedBack[] =
    "The next run of Kovra merges STOPPED.NEW and STOPPED.OLD back by itself.";

TEST(OperatorStopTest, CtrlCAtThePromptStopsAtTheNextPoll) {
  InteractiveBoard b;
  UploadUnmatched(b, {"ODD.ZIP", "NEXT.ZIP"});
  AnswerSetUp(b.terminal.keys, kControlling);
  b.terminal.keys.script.push_back(keys::kCtrlC);
  std::vector<ConsoleLine> linesAtClose;
  // Copies the console lines at the close. They must be empty there, since the message about the
  // stop belongs on the console after the windows are gone.
  b.terminal.onClose = [&] { linesAtClose = b.console.lines; };
  EXPECT_EQ(b.Sort({}), kExitStopped);
  EXPECT_EQ(b.terminal.bells, 1);
  // A stop clears the screen, unlike a normal end or an abort, which keep it.
  EXPECT_EQ(b.terminal.closes, std::vector<TerminalClose>{TerminalClose::kClear});
  EXPECT_TRUE(linesAtClose.empty());
  const std::vector<ConsoleLine> stop = {
      {"", kGreen, kBlack},
      {"You stopped the routine while working in UP\\ You will", kGreen, kBlack},
      {"need to edit STOPPED.NEW and STOPPED.OLD in this directory. FILES.LST", kGreen, kBlack},
      {"may have been deleted!", kGreen, kBlack},
      {kMergedBack, kGreen, kBlack}};
  EXPECT_EQ(b.console.lines, stop);
  // The upload in hand is kept and finished with before the stop takes effect, so stopped.new
  // holds ODD.ZIP alone. The list as it was, with both entries, is in stopped.old.
  EXPECT_EQ(b.host.Bytes("UP/stopped.new"), Records({First("ODD.ZIP", "Odd thing")}));
  EXPECT_EQ(b.host.Bytes("UP/stopped.old"),
            Lines({First("ODD.ZIP", "Odd thing"), First("NEXT.ZIP", "Odd thing")}));
}

// A stop before the first entry leaves the upload list as stopped.new; the next run puts it back.
TEST(OperatorStopTest, CtrlCAtASetUpQuestionSaysTheNextRunMergesTheStopFiles) {
  InteractiveBoard b;
  UploadUnmatched(b, {"ODD.ZIP"});
  const std::string list = b.host.Bytes("UP/FILES.LST");
  // Enter answers the first question and Ctrl-C comes at the second, so the run stops before the
  // set-up is complete.
  b.terminal.keys.script = {keys::kEnter, keys::kCtrlC};
  EXPECT_EQ(b.Sort({}), kExitStopped);
  const std::vector<ConsoleLine> stop = {
      {"", kGreen, kBlack},
      {"You stopped the routine while working in UP\\ You will", kGreen, kBlack},
      {"need to edit STOPPED.NEW and STOPPED.OLD in this directory. FILES.LST", kGreen, kBlack},
      {"may have been deleted!", kGreen, kBlack},
      {kMergedBack, kGreen, kBlack}};
  EXPECT_EQ(b.console.lines, stop);
  // No entry has been handled yet, so stopped.new is the upload list byte for byte and FILES.LST
  // itself is gone until the next run.
  EXPECT_EQ(b.host.Bytes("UP/stopped.new"), list);
  EXPECT_FALSE(b.host.Has("UP/FILES.LST"));

  b.console.lines.clear();
  // Runs again on the same board, which still holds the stop file of the first run. The entry
  // returns to FILES.LST and stopped.new disappears, as the message promised. No keys are scripted
  // for this run.
  EXPECT_EQ(b.Sort({"/BATCH", "/R-", "/Z-"}), kExitNormal);
  EXPECT_FALSE(b.host.Has("UP/stopped.new"));
  EXPECT_EQ(b.host.Bytes("UP/FILES.LST"), Records({First("ODD.ZIP", "Odd thing")}));
}

TEST(OperatorStopTest, EachPollTakesOneKeyAndDropsAllButCtrlC) {
  InteractiveBoard b;
  UploadUnmatched(b, {"A.ZIP", "B.ZIP", "C.ZIP"});
  AnswerSetUp(b.terminal.keys, {"n", "", "", "", "n", "n"});
  // The second poll is the one before the first entry.
  b.terminal.onPresent = [&] {
    // The poll before A.ZIP takes the x and drops it, leaving Ctrl-C for the next poll. A.ZIP is
    // therefore handled and logged, and the run stops before B.ZIP. If one poll emptied the whole
    // queue, A.ZIP would not appear in the log.
    if (b.terminal.presents == 2) b.terminal.keys.typedAhead = {'x', keys::kCtrlC};
  };
  EXPECT_EQ(b.Sort({}), kExitStopped);
  EXPECT_EQ(b.LogAfterHeader(),
            "Insufficient matches to move UP\\A.ZIP\r\n\r\n"
            "You stopped the routine while working in UP\\ You will\r\n"
            "need to edit STOPPED.NEW and STOPPED.OLD in this directory. FILES.LST\r\n"
            "may have been deleted!\r\n");
}

TEST(RunEndTest, AbortKeepsTheScreenAndSaysSoBelowIt) {
  InteractiveBoard b;
  // Without a configuration the run gives up after the windows are drawn and before any area is
  // listed or question asked.
  b.host.Remove("KOVRA.CFG");
  Picture atClose;
  b.terminal.onClose = [&] { atClose = Snapshot(b.cells); };
  EXPECT_EQ(b.Sort({}), kExitAborted);
  EXPECT_EQ(b.terminal.closes, std::vector<TerminalClose>{TerminalClose::kKeepScreen});
  // The bare windows are all that may be on the screen, with row 25 untouched, so no key hint was
  // shown before the abort.
  ExpectPicture(atClose, Windows(), "when the terminal is given back");
  EXPECT_EQ(b.console.lines,
            (std::vector<ConsoleLine>{{"Excessive errors! Aborting!", kRed, kBlack}}));
  ASSERT_EQ(b.console.Warnings().size(), 1u);
  // rfind with position 0 tests only the start of the warning; the rest of the text may vary
  // without failing the test.
  EXPECT_EQ(b.console.Warnings()[0].rfind("kovra: cannot open KOVRA.CFG", 0), 0u)
      << b.console.Warnings()[0];
}

}  // namespace
}  // namespace kovra
