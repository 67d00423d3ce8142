/*
 * Plays scripted keys to the field editor SInput on a fake screen and checks what it leaves
 * behind. Key handling goes through one table: a row gives a starting text and keys, and a single
 * test body compares text, length, exit key, cursor and bells. The cursor is sampled by the onWait
 * hook during the edit, since the editor puts position and shape back before it returns. Separate
 * tests cover the cells on screen, the restored cursor, a taller character cell, an empty text and
 * the beep.
 */
#include "ui/minput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keycodes.h"
#include "support/screenfakes.h"
#include "ui/sinput.h"

namespace kovra {
namespace {

using namespace keys;
using testing::FakeScreen;
using testing::RowAttrs;
using testing::RowText;

// The field's first cell; expected columns are 33 plus an offset into the text, so 36 means offset
// 3.
constexpr int kRow = 23;
constexpr int kColumn = 33;
// A sum of class bits, 32 + 2 + 1. The table shows it taking letters, digits and blanks but
// refusing '-' and '~'.
constexpr int kLetterDigitBlank = 35;
constexpr int kOvertype = 3;  // start line of the lower half of an 8-line cell
constexpr int kInsert = 0;

// Rows fill this by position, so a new field belongs at the end with a default. The last three
// have defaults, and a row that needs none of them stops after cursorStart.
struct EditCase {
  // Becomes part of the test's name through the lambda that closes the table, so it must be unique
  // and use only letters, digits and underscores.
  const char* name;
  std::string text;  // on entry; as wide as the field
  // Count of leading positions that hold content, which can be less than the width. Text "abc"
  // with length 1 comes back as "a  ": what lies past the length is dropped.
  int length;
  // A refused key changes nothing and rings no bell: with mask 2, the keys a, 4, blank, 2 give "42
  // " and cursor 35. Even mask 255 takes 'z' but not '{'.
  int classMask;
  // Played after any bursts, and must end with a key that closes the field. Ctrl-Q uses up the key
  // after it, even Enter, so that row needs a second Enter.
  std::vector<int> keys;
  std::string result;
  int resultLength;
  int exitKey;
  // The cursor may stand one position past the text but not past the last cell: End on "abc     "
  // lands on 36, on a full "abc" it stops at 35. With a single character, as in "a  ", End leaves
  // it at 33.
  int cursorColumn;  // where the cursor stood while the editor waited for the last key
  int cursorStart;   // and its start line then
  int bells = 0;
  // Waiting before SInput is called and flushed by it, so x, a, Enter here neither fill nor close
  // the field.
  std::vector<int> typedAhead = {};
  // Played before keys: typed-ahead x, bursts {a, b} and {c}, then d and Enter from keys give
  // "abcd". Only the x is lost.
  std::vector<std::vector<int>> bursts = {};  // each arrives whole while the field waits
};

// googletest finds this through argument-dependent lookup, so it must stay in the namespace of
// EditCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) {
  *os << c.name;
}

struct Snapshot {
  CursorPosition position;
  CursorInfo info;
};

// Holds no state; the test body builds a new FakeScreen for each row, so no key or cursor setting
// carries over.
class FieldEditorTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(FieldEditorTest, KeysGiveTextLengthExitKeyAndCursor) {
  const EditCase& c = GetParam();
  FakeScreen s;
  s.keys.script.assign(c.keys.begin(), c.keys.end());
  s.keys.typedAhead.assign(c.typedAhead.begin(), c.typedAhead.end());
  s.keys.bursts.assign(c.bursts.begin(), c.bursts.end());
  Snapshot atLastWait{};
  // Each wait overwrites the sample, so the last one remains. When a, b and Enter arrive in one
  // burst the expected column is 35, so the hook has to run between the handling of b and of
  // Enter.
  s.keys.onWait = [&] { atLastWait = {s.cursor.GetCursorPosition(), s.cursor.GetCursorInfo()}; };
  // SInput takes no coordinates: the field opens where the cursor stands, so this must come before
  // the call.
  s.cursor.SetCursorPosition(kRow, kColumn);

  std::string text = c.text;
  int length = c.length;
  int exitKey = -1;
  SInput(text, length, c.classMask, kInputAttr, exitKey, s.services);

  EXPECT_EQ(text, c.result);
  EXPECT_EQ(length, c.resultLength);
  EXPECT_EQ(exitKey, c.exitKey);
  EXPECT_EQ(atLastWait.position, (CursorPosition{kRow, c.cursorColumn}));
  EXPECT_EQ(atLastWait.info, (CursorInfo{1, c.cursorStart, 7, 7}));
  EXPECT_EQ(s.speaker.bells, c.bells);
  // Keys and edit must match exactly: ranOut tells of an editor that wanted more keys, while
  // leftovers in script or bursts mean that it closed too early.
  EXPECT_FALSE(s.keys.ranOut);
  EXPECT_TRUE(s.keys.script.empty());
  EXPECT_TRUE(s.keys.bursts.empty());
  EXPECT_EQ(s.keys.flushes, 1);  // keys typed ahead are dropped once, as the field opens
}

const int kA = 'a', kB = 'b', kC = 'c', kX = 'x';

// Some rows traced. Overtype: a, b, c in a two-wide field gives "ac", because the cursor stays on
// the last cell and c replaces b. Insert: Right, Ins, X on "abc   " gives "aXbc  ", length 4,
// cursor 33 + 2 = 35; in a full field the key is dropped silently. Backspace with the cursor on
// the b of "ab" removes a, leaving "b " and cursor 33. Ctrl-Right from the start of "ab cd" lands
// on c, column 36.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldEditorTest,
    ::testing::Values(
        // Typing, overtype and insert.
        EditCase{"DigitThenEnter", "  ", 0, 35, {'7', kEnter}, "7 ", 1, 13, 34, kOvertype},
        EditCase{"OvertypeReplacesTheLastCharacter",
                 "  ",
                 0,
                 35,
                 {kA, kB, kC, kEnter},
                 "ac",
                 2,
                 13,
                 34,
                 kOvertype},
        EditCase{"InsertInAFullFieldIgnoresWithoutASound",
                 "ab",
                 2,
                 35,
                 {kIns, kX, kEnter},
                 "ab",
                 2,
                 13,
                 33,
                 kInsert},
        EditCase{"InsertHomeXPushesTheTextRight",
                 "  ",
                 0,
                 35,
                 {kA, kIns, kHome, kX, kEnter},
                 "xa",
                 2,
                 13,
                 34,
                 kInsert},
        EditCase{"InsertInTheMiddle",
                 "abc   ",
                 3,
                 35,
                 {kRight, kIns, 'X', kEnter},
                 "aXbc  ",
                 4,
                 13,
                 35,
                 kInsert},
        EditCase{"CtrlVTogglesInsertAndBack",
                 "ab",
                 2,
                 35,
                 {kCtrlV, kCtrlV, kX, kEnter},
                 "xb",
                 2,
                 13,
                 34,
                 kOvertype},
        EditCase{"OnlyLeadingLengthPositionsAreContent",
                 "abc",
                 1,
                 35,
                 {kEnter},
                 "a  ",
                 1,
                 13,
                 33,
                 kOvertype},
        // The class filter and keys that can never be typed.
        EditCase{"MaskRefusesMinusAndTildeTakesBlank",
                 "  ",
                 0,
                 35,
                 {'-', '~', ' ', kEnter},
                 "  ",
                 1,
                 13,
                 34,
                 kOvertype},
        EditCase{
            "DigitsOnly", "   ", 0, 2, {kA, '4', ' ', '2', kEnter}, "42 ", 2, 13, 35, kOvertype},
        EditCase{"AboveZAndControlsNeverTyped",
                 "  ",
                 0,
                 255,
                 {'{', '|', '}', '~', 0x82, kCtrlC, 0x7F, kF1, kUp, kEnter},
                 "  ",
                 0,
                 13,
                 33,
                 kOvertype},
        EditCase{"CodeZBoundary", "  ", 0, 255, {'z', kEnter}, "z ", 1, 13, 34, kOvertype},
        // Ending the edit.
        EditCase{"EscOnAnUntouchedField", "  ", 0, 35, {kEsc}, "  ", 0, 27, 33, kOvertype},
        EditCase{"TabBeepsAndTheEditGoesOn",
                 "  ",
                 0,
                 35,
                 {kTab, kA, kEnter},
                 "a ",
                 1,
                 13,
                 34,
                 kOvertype,
                 1},
        EditCase{"KeysTypedAheadNeverReachTheField",
                 "  ",
                 0,
                 35,
                 {kEnter},
                 "  ",
                 0,
                 13,
                 33,
                 kOvertype,
                 0,
                 {kX, kA, kEnter}},
        // Keys that come while the field is open are all typed, however they arrive.
        EditCase{"AWholeAnswerInOneReadIsTyped",
                 "   ",
                 0,
                 35,
                 {},
                 "ab ",
                 2,
                 13,
                 35,
                 kOvertype,
                 0,
                 {},
                 {{kA, kB, kEnter}}},
        EditCase{"BurstsAfterTypedAheadKeysAndSingleKeys",
                 "    ",
                 0,
                 35,
                 {'d', kEnter},
                 "abcd",
                 4,
                 13,
                 36,
                 kOvertype,
                 0,
                 {kX},
                 {{kA, kB}, {kC}}},
        // Ctrl-Q commands.
        EditCase{"CtrlQEnterDoesNothing",
                 "  ",
                 0,
                 35,
                 {kCtrlQ, kEnter, kEnter},
                 "  ",
                 0,
                 13,
                 33,
                 kOvertype},
        EditCase{
            "CtrlQOtherKeyIsUsedUp", "  ", 0, 35, {kCtrlQ, kX, kEnter}, "  ", 0, 13, 33, kOvertype},
        EditCase{"CtrlQLowerSGoesHome",
                 "ab",
                 2,
                 35,
                 {kRight, kCtrlQ, 's', kEnter},
                 "ab",
                 2,
                 13,
                 33,
                 kOvertype},
        EditCase{"CtrlQCtrlSGoesHome",
                 "ab",
                 2,
                 35,
                 {kRight, kCtrlQ, kCtrlS, kEnter},
                 "ab",
                 2,
                 13,
                 33,
                 kOvertype},
        EditCase{
            "CtrlQDAsEnd", "abc   ", 3, 35, {kCtrlQ, 'D', kEnter}, "abc   ", 3, 13, 36, kOvertype},
        EditCase{"CtrlQCtrlDAsEnd",
                 "abc   ",
                 3,
                 35,
                 {kCtrlQ, kCtrlD, kEnter},
                 "abc   ",
                 3,
                 13,
                 36,
                 kOvertype},
        EditCase{"CtrlQYAsCtrlEnd", "ab", 2, 35, {kCtrlQ, 'y', kEnter}, "  ", 0, 13, 33, kOvertype},
        EditCase{"CtrlQCtrlYAsCtrlEnd",
                 "abcd",
                 4,
                 35,
                 {kRight, kCtrlQ, kCtrlY, kEnter},
                 "a   ",
                 1,
                 13,
                 34,
                 kOvertype},
        // Moving by character.
        EditCase{"RightInAnEmptyFieldMovesOnceOnly",
                 "  ",
                 0,
                 35,
                 {kRight, kRight, kEnter},
                 "  ",
                 0,
                 13,
                 34,
                 kOvertype},
        EditCase{"RightStopsAfterTheText",
                 "a    ",
                 1,
                 35,
                 {kCtrlD, kCtrlD, kCtrlD, kEnter},
                 "a    ",
                 1,
                 13,
                 34,
                 kOvertype},
        EditCase{"LeftAndCtrlS",
                 "abc",
                 3,
                 35,
                 {kRight, kRight, kLeft, kCtrlS, kCtrlS, kEnter},
                 "abc",
                 3,
                 13,
                 33,
                 kOvertype},
        EditCase{"EndAfterASingleCharacterStays",
                 "a  ",
                 1,
                 35,
                 {kEnd, kEnter},
                 "a  ",
                 1,
                 13,
                 33,
                 kOvertype},
        EditCase{"EndAfterTwoCharactersGoesToTheLast",
                 "ab ",
                 2,
                 35,
                 {kEnd, kEnter},
                 "ab ",
                 2,
                 13,
                 35,
                 kOvertype},
        EditCase{
            "EndInAWideField", "abc     ", 3, 35, {kEnd, kEnter}, "abc     ", 3, 13, 36, kOvertype},
        EditCase{"HomeFromTheEnd",
                 "abc     ",
                 3,
                 35,
                 {kEnd, kHome, kEnter},
                 "abc     ",
                 3,
                 13,
                 33,
                 kOvertype},
        // Deleting.
        EditCase{"BackspaceAtTheStartDoesNothing",
                 "ab",
                 2,
                 35,
                 {kBackspace, kEnter},
                 "ab",
                 2,
                 13,
                 33,
                 kOvertype},
        EditCase{"BackspaceDeletesToTheLeft",
                 "abcd  ",
                 4,
                 35,
                 {kEnd, kBackspace, kEnter},
                 "abc   ",
                 3,
                 13,
                 36,
                 kOvertype},
        EditCase{"BackspaceInAFullField",
                 "ab",
                 2,
                 35,
                 {kRight, kBackspace, kEnter},
                 "b ",
                 1,
                 13,
                 33,
                 kOvertype},
        EditCase{"DelOnAnEmptyPositionDoesNothing",
                 "a ",
                 1,
                 35,
                 {kRight, kDel, kEnter},
                 "a ",
                 1,
                 13,
                 34,
                 kOvertype},
        EditCase{
            "DelClosesUp", "abcd  ", 4, 35, {kRight, kDel, kEnter}, "acd   ", 3, 13, 34, kOvertype},
        EditCase{"CtrlGAsDelOnTheLastPosition",
                 "abc",
                 3,
                 35,
                 {kEnd, kCtrlG, kEnter},
                 "ab ",
                 2,
                 13,
                 35,
                 kOvertype},
        EditCase{"CtrlEndEmptiesAFullField",
                 "ab",
                 2,
                 35,
                 {kCtrlEnd, kEnter},
                 "  ",
                 0,
                 13,
                 33,
                 kOvertype},
        EditCase{"CtrlEndDeletesFromTheCursor",
                 "abcd  ",
                 4,
                 35,
                 {kRight, kRight, kCtrlEnd, kEnter},
                 "ab    ",
                 2,
                 13,
                 35,
                 kOvertype},
        EditCase{"CtrlEndAfterTheTextDoesNothing",
                 "ab    ",
                 2,
                 35,
                 {kEnd, kCtrlEnd, kEnter},
                 "ab    ",
                 2,
                 13,
                 35,
                 kOvertype},
        // Moving by word; an empty position is no blank.
        EditCase{"WordRightToTheNextWord",
                 "ab cd",
                 5,
                 35,
                 {kCtrlRight, kEnter},
                 "ab cd",
                 5,
                 13,
                 36,
                 kOvertype},
        EditCase{"WordLeftFromCToA",
                 "ab cd",
                 5,
                 35,
                 {kCtrlF, kCtrlLeft, kEnter},
                 "ab cd",
                 5,
                 13,
                 33,
                 kOvertype},
        EditCase{"WordLeftFromDToC",
                 "ab cd",
                 5,
                 35,
                 {kEnd, kCtrlA, kEnter},
                 "ab cd",
                 5,
                 13,
                 36,
                 kOvertype},
        EditCase{"WordRightInTheLastWordStays",
                 "ab cd   ",
                 5,
                 35,
                 {kCtrlRight, kCtrlRight, kEnter},
                 "ab cd   ",
                 5,
                 13,
                 36,
                 kOvertype},
        EditCase{"WordRightOverSeveralBlanks",
                 "a   b ",
                 5,
                 35,
                 {kCtrlF, kEnter},
                 "a   b ",
                 5,
                 13,
                 37,
                 kOvertype},
        EditCase{"WordRightFromABlank",
                 "a  b",
                 4,
                 35,
                 {kRight, kCtrlRight, kEnter},
                 "a  b",
                 4,
                 13,
                 36,
                 kOvertype},
        EditCase{"WordLeftNeverStopsOnLeadingBlanks",
                 "  ab",
                 4,
                 35,
                 {kEnd, kCtrlLeft, kCtrlLeft, kEnter},
                 "  ab",
                 4,
                 13,
                 35,
                 kOvertype},
        EditCase{"WordLeftAtTheStartStays",
                 "ab",
                 2,
                 35,
                 {kCtrlLeft, kEnter},
                 "ab",
                 2,
                 13,
                 33,
                 kOvertype}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FieldEditorDisplayTest, EmptyPositionsShowCode0DuringTheEditAndBlanksAfter) {
  FakeScreen s;
  // The five # cover columns 32 to 36, one more than the field on either side, so a write outside
  // columns 33 to 35 would show.
  s.cells.PutText("#####", kRow, kColumn - 1, 0x07);
  s.cursor.SetCursorPosition(kRow, kColumn);
  s.keys.script = {'a', kEnter};
  std::vector<std::string> shown;
  s.keys.onWait = [&] { shown.push_back(RowText(s.cells, kRow, kColumn - 1, kColumn + 3)); };
  std::string text = "   ";
  int length = 0, exitKey = 0;
  SInput(text, length, kLetterDigitBlank, kInputAttr, exitKey, s.services);

  ASSERT_EQ(shown.size(), 2u);
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // zero character.
  EXPECT_EQ(shown[0], std::string("#\0\0\0#", 5));
  EXPECT_EQ(shown[1], std::string("#a\0\0#", 5));
  EXPECT_EQ(RowText(s.cells, kRow, kColumn - 1, kColumn + 3), "#a  #");
  EXPECT_EQ(RowAttrs(s.cells, kRow, kColumn - 1, kColumn + 3, {{0x07, '.'}, {kInputAttr, 'i'}}),
            ".iii.");
}

// The blank in the third position lies past length 2, so it counts as empty and not as a typed
// blank; the editor must go by length, not by the characters.
TEST(FieldEditorDisplayTest, ALastPositionThatIsEmptyShowsCode0) {
  FakeScreen s;
  s.cursor.SetCursorPosition(kRow, kColumn);
  std::string seen;
  s.keys.onWait = [&] { seen = RowText(s.cells, kRow, kColumn, kColumn + 2); };
  std::string text = "ab ";
  int length = 2, exitKey = 0;
  s.keys.script = {kEnter};
  SInput(text, length, kLetterDigitBlank, kInputAttr, exitKey, s.services);
  EXPECT_EQ(seen, std::string("ab\0", 3));
}

TEST(FieldEditorCursorTest, GivesTheCursorBackOnTheFirstCellWithItsFormerShape) {
  FakeScreen s;
  s.cursor.SetCursorPosition(kRow, kColumn);
  // A hidden cursor whose shape differs from both editing shapes. The keys move it to column 34
  // and switch to insert, so everything about it has to be put back.
  s.cursor.SetCursorShape(0, 6, 7);
  s.keys.script = {kA, kIns, kEnter};
  std::string text = "  ";
  int length = 0, exitKey = 0;
  SInput(text, length, kLetterDigitBlank, kInputAttr, exitKey, s.services);
  EXPECT_EQ(s.cursor.GetCursorPosition(), (CursorPosition{kRow, kColumn}));
  EXPECT_EQ(s.cursor.GetCursorInfo(), (CursorInfo{0, 6, 7, 7}));
}

// A cursor in a 14-line cell, as on a monochrome adapter.
class TallCellCursor : public TrackedCursor {
 public:
  // Keeps the tracked shape and replaces only the cell's last line; lines count from 0, so 13
  // means 14 lines.
  CursorInfo GetCursorInfo() override {
    CursorInfo info = TrackedCursor::GetCursorInfo();
    info.lastLine = 13;
    return info;
  }
};

TEST(FieldEditorCursorTest, OvertypeCoversTheLowerHalfOfTheCell) {
  FakeScreen s;
  TallCellCursor cursor;
  // The same fakes with this cursor in place of s.cursor, which takes no part in the edit; the
  // hook must therefore read cursor.
  ScreenServices services{s.cells, s.keys, cursor, s.ticks, s.speaker};
  std::vector<CursorInfo> shapes;
  s.keys.onWait = [&] { shapes.push_back(cursor.GetCursorInfo()); };
  s.keys.script = {kIns, kEnter};
  std::string text = "  ";
  int length = 0, exitKey = 0;
  SInput(text, length, kLetterDigitBlank, kInputAttr, exitKey, services);
  ASSERT_EQ(shapes.size(), 2u);
  // The overtype start line matches half the last line, rounded down: 13 / 2 = 6 here and 7 / 2 =
  // 3 in the table's 8-line cell.
  EXPECT_EQ(shapes[0], (CursorInfo{1, 6, 13, 13}));
  EXPECT_EQ(shapes[1], (CursorInfo{1, 0, 13, 13}));
}

// The text's width is the field's width, so an empty string leaves nothing to edit: length keeps
// even a value of 3, and exitKey is set to 0. The table's cases register under
// Cases/FieldEditorTest, so this plain TEST is a suite of its own.
TEST(FieldEditorTest, EmptyTextReturnsAtOnceAndDrawsNothing) {
  FakeScreen s;
  s.cursor.SetCursorPosition(kRow, kColumn);
  s.keys.script = {kA, kEnter};
  std::string text;
  int length = 3, exitKey = 99;
  SInput(text, length, kLetterDigitBlank, kInputAttr, exitKey, s.services);
  EXPECT_EQ(exitKey, 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(s.keys.waits, 0);
  EXPECT_EQ(RowAttrs(s.cells, kRow, 1, 80, {{0x07, '.'}}), std::string(80, '.'));
}

TEST(FieldBeepTest, RingsOnceWhileThreeTicksPass) {
  FakeScreen s;
  FieldBeep(s.services);
  EXPECT_EQ(s.speaker.bells, 1);
  // The test does not set the clock, so 1003 depends on the fake's starting value as well as on
  // the ticks the beep waits.
  EXPECT_EQ(s.ticks.now, 1003);
}

}  // namespace
}  // namespace kovra
