/*
 * Runs the operator's side of a sort on the terminal: it draws the windows, asks questions on the
 * status row and reads answers through the field editor. Keys pass through StopKeyWatch, which
 * ends a field with Esc on Ctrl-C and holds the stop until the run polls for it. While open_ is
 * true, text and warnings collect in kept_; GiveBack closes the terminal and clears the flag
 * before PrintKept writes them out. Stopped, Aborted, Finished and the destructor all keep that
 * order.
 */
#include "ui/interactive.h"

#include <algorithm>

#include "platform/cp437.h"
#include "platform/keycodes.h"
#include "ui/batchview.h"
#include "ui/editorprims.h"
#include "ui/sinput.h"
#include "ui/window.h"

namespace kovra {

namespace {

constexpr int kStatusRow = 23;
// The row below the windows, which none of them covers: what the keys do at the current prompt.
constexpr int kKeysRow = 25;
// An empty answer turns a yes/no setting on whatever its brackets show; it keeps a number.
constexpr char kYesNoKeys[] =
    "Enter/Esc: take the answer  N: no  anything else or nothing: yes  Ctrl-C: stop";
constexpr char kNumberKeys[] =
    "Enter/Esc: take the answer  Nothing typed: the number in [ ]  Ctrl-C: stop";
constexpr int kBlankAttr = MakeAttr(7, 0);  // as the buffer starts
constexpr char kSortingKeys[] = "Ctrl-C: stop the run";
constexpr char kEnterWaitKeys[] = "Enter: go on  Ctrl-C: stop the run";
constexpr int kAnswerClasses = kLetterClass | kDigitClass | kBlankClass;
// The /SLOO line: typed from column 2 up to the status line's right border.
constexpr int kEnterLineColumn = 2;
constexpr int kEnterLineEnd = 79;

std::string Marker(bool on) {
  return on ? "[Y/n]" : "[y/N]";
}

}  // namespace

// A held stop answers each later wait with Esc without reading a key, so Ctrl-C at the first
// set-up question also ends the five that follow. The flag stays set until TakeStopKey clears it.
int StopKeyWatch::WaitKey() {
  if (stopTyped_) return keys::kEsc;
  int key = keys_.WaitKey();
  if (key != keys::kCtrlC) return key;
  stopTyped_ = true;
  return keys::kEsc;
}

bool StopKeyWatch::TakeStopKey() {
  if (stopTyped_) {
    stopTyped_ = false;
    return true;
  }
  // The polled key is consumed even when it is not Ctrl-C; with no key waiting, the empty optional
  // compares unequal and the result is false.
  std::optional<int> key = keys_.PollKey();
  return key == keys::kCtrlC;
}

bool YesAnswer(std::string_view answer) {
  return answer.find_first_of("Nn") == std::string_view::npos;
}

// The bound on value stops the loop after five significant digits, so a long answer cannot
// overflow: 123456 gives 12345, and 7x gives 7.
int NumberAnswer(std::string_view answer) {
  size_t i = !answer.empty() && answer.front() == ' ' ? 1 : 0;
  int value = 0;
  for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9' && value < 10000; ++i)
    value = value * 10 + (answer[i] - '0');
  return value;
}

// The field editor gets keys_ rather than the terminal's own keys, so Ctrl-C inside a field goes
// through StopKeyWatch. The terminal serves as both cursor and speaker.
InteractiveView::InteractiveView(const RunFacts& facts, CellBuffer& cells, Terminal& terminal,
                                 TickSource& ticks, Console& console)
    : PanesView(cells, facts),
      cells_(cells),
      terminal_(terminal),
      console_(console),
      keys_(terminal.Keys()),
      services_{cells, keys_, terminal, ticks, terminal} {}

// Covers a view dropped before any ending was called; after one, open_ is false and kept_ is
// empty, so both calls do nothing.
InteractiveView::~InteractiveView() {
  GiveBack(TerminalClose::kKeepScreen);
  PrintKept();
}

void InteractiveView::Text(std::string_view line) {
  if (!open_) {
    console_.PlainLine(line);
    return;
  }
  kept_.push_back({false, std::string(line)});
}

// The windows cover the title at once, as they did on the PC: it is not shown.
void InteractiveView::Title(std::string_view) {}

void InteractiveView::Warning(std::string_view text) {
  if (!open_) {
    console_.ErrorLine(ErrorStreamLine(text));
    return;
  }
  kept_.push_back({true, std::string(text)});
}

void InteractiveView::Refresh() {
  if (open_) terminal_.Present();
}

void InteractiveView::DrawScreen() {
  DrawWindow(13, 2, 13, 34, 3, 10, 1, 15, "File Info", services_);
  DrawWindow(16, 2, 20, 34, 3, 15, 5, 15, "Source File Area", services_);
  DrawWindow(2, 2, 10, 34, 2, 9, 2, 15, "Destination File Area", services_);
  DrawWindow(23, 2, 23, 79, 4, 15, 3, 15, "Kovra", services_);
  DrawWindow(2, 37, 20, 79, 1, 15, 4, 15, "Discription", services_);
}

// Area n goes on row n + 1, so the nine areas listed at most fill rows 2 to 10 of their window;
// area 7 shows as 07 on row 8.
void InteractiveView::ListAreas() {
  for (int area = 1; area <= ListedAreaCount(facts()); ++area) {
    const int row = area + 1;
    screen().PutText(LastDigits(area, 2) + " ", row, 2, kAreaNumberAttr);
    screen().PutText(facts().FileAreaDirectory(area), row, 5, kAreaPathAttr);
  }
}

void InteractiveView::ListSources() {
  const int listed = std::min(facts().SourceAreaCount(), 5);
  for (int k = 1; k <= listed; ++k) {
    const int row = k + 15;
    screen().PutText(LastDigits(k, 2) + " ", row, 2, kSourceMarkAttr);
    screen().PutText(std::string(facts().SourceDirectory(k)) + "*.*", row, 5, kSourcePathAttr);
  }
}

// A two-character answer at `column` of the status row.
AreaAnswer InteractiveView::EditAnswer(int column) {
  AreaAnswer answer{"  ", 0, 0};
  // The field opens at the text cursor, so the cursor must be placed first; its width of two comes
  // from the two blanks in the text.
  services_.cursor.SetCursorPosition(kStatusRow, column);
  SInput(answer.text, answer.length, kAnswerClasses, kInputAttr, answer.exitKey, services_);
  return answer;
}

// The hint in the status line's colours across the whole row, or the row as it was at the start
// when the hint is empty.
void InteractiveView::ShowKeys(std::string_view hint) {
  std::string row = hint.empty() ? std::string() : " " + std::string(hint);
  row.resize(TextCells::kColumns, ' ');
  screen().PutText(row, kKeysRow, 1, hint.empty() ? kBlankAttr : kStatusAttr);
}

// What an empty answer does depends on the default area.
std::string InteractiveView::AreaPromptKeys() const {
  const int area = facts().DefaultArea();
  std::string empty = "Empty or Esc: keep it in the uploads";
  if (area > 0 && area <= facts().FileAreaCount()) {
    empty = "Empty: area " + std::to_string(area) + "  Esc: keep in uploads";
  } else if (area > 0) {
    empty = "Empty: ask again  Esc: keep in uploads";  // the default names no area
  }
  return "Enter: to the area typed  " + empty + "  Ctrl-C: stop";
}

// Blanks the row first so that a longer question leaves no tail. The editor pads the text with
// blanks, so only the occupied length is returned: 5 typed alone comes back as "5", nothing typed
// as an empty string. The exit key is dropped, so Enter and Esc count alike.
std::string InteractiveView::Ask(const std::string& question, int column, std::string_view keys) {
  ShowKeys(keys);
  screen().PutText(std::string(76, ' '), kStatusRow, 3, kStatusAttr);
  screen().PutText(question, kStatusRow, 3, kStatusAttr);
  AreaAnswer answer = EditAnswer(column);
  return answer.text.substr(0, static_cast<size_t>(answer.length));
}

bool InteractiveView::AskYesNo(const std::string& question, int column) {
  return YesAnswer(Ask(question, column, kYesNoKeys));
}

// A typed blank is not an empty answer: it yields 0, not the unchanged number.
int InteractiveView::AskNumber(const std::string& question, int column, int unchanged) {
  std::string answer = Ask(question, column, kNumberKeys);
  return answer.empty() ? unchanged : NumberAnswer(answer);
}

// The answer columns are fixed: each lies just after its question as shown with a one-digit
// default area.
SetUpSettings InteractiveView::SetUp(const SetUpSettings& asked) {
  SetUpSettings o = asked;
  ListAreas();
  ListSources();
  o.controlling = AskYesNo("Will you be CONTROLLING [Y/n]:", 33);
  o.defaultArea = AskNumber("Enter default file area #[" + std::to_string(o.defaultArea) + "]:", 32,
                            o.defaultArea);
  o.exactMatch = AskYesNo("Use EXACT matches " + Marker(o.exactMatch) + ":", 27);
  o.lowestLimit = 1;
  o.lowestLimit = AskNumber("What is the lowest limit for a match [1]:", 44, 1);
  o.reformat = AskYesNo("Do you want DIZ's Reformatted " + Marker(o.reformat) + ":", 39);
  o.rewriteDiz = AskYesNo("Rewrite the DIZ's to the files " + Marker(o.rewriteDiz) + ":", 40);
  screen().PutText(std::string(76, ' '), kStatusRow, 3, kStatusAttr);
  ShowKeys(kSortingKeys);
  // Clears the list for the leading areas, which NewLeader writes in these rows; the 30 blanks
  // stop at column 31, short of the placed counts at column 32.
  for (int row = 2; row <= ListedAreaCount(facts()) + 1; ++row)
    screen().PutText(std::string(30, ' '), row, 2, kAreaNumberAttr);
  return o;
}

// Lists the areas again because EntryShown blanks their rows. Unlike Ask, it returns the exit key
// as well, so the caller can tell Esc from an empty Enter.
AreaAnswer InteractiveView::AskArea() {
  ListAreas();
  screen().PutText("Enter a file area for this file?" + std::string(38, ' '), kStatusRow, 3,
                   kInputAttr);
  ShowKeys(AreaPromptKeys());
  services_.speaker.Bell();
  AreaAnswer answer = EditAnswer(36);
  ShowKeys(kSortingKeys);
  return answer;
}

// The typed line is shown and then discarded: the status row is put back as it was.
bool InteractiveView::WaitForEnter() {
  std::vector<Cell> saved;
  for (int column = kEnterLineColumn; column <= kEnterLineEnd; ++column)
    saved.push_back(cells_.At(kStatusRow, column));
  const CursorInfo cursor = services_.cursor.GetCursorInfo();
  services_.cursor.SetCursorShape(1, cursor.lastLine - 1, cursor.lastLine);
  ShowKeys(kEnterWaitKeys);
  int column = kEnterLineColumn;
  int key = 0;
  // Typing moves column up to 80, one past the last cell, where further characters are ignored but
  // Backspace still works.
  for (;;) {
    services_.cursor.SetCursorPosition(kStatusRow, column);
    key = keys_.WaitKey();
    if (key == keys::kEnter || key == keys::kEsc) break;
    if (key == keys::kBackspace && column > kEnterLineColumn) {
      --column;
      screen().PutText(" ", kStatusRow, column, kStatusAttr);
    } else if (key >= ' ' && key <= 0xFF && column <= kEnterLineEnd) {
      screen().PutText(std::string(1, static_cast<char>(key)), kStatusRow, column++, kStatusAttr);
    }
  }
  for (size_t i = 0; i < saved.size(); ++i)
    screen().PutText(std::string(1, static_cast<char>(saved[i].character)), kStatusRow,
                     kEnterLineColumn + static_cast<int>(i), saved[i].attribute);
  services_.cursor.SetCursorShape(cursor.visible, cursor.startLine, cursor.endLine);
  ShowKeys(kSortingKeys);
  // Ctrl-C reaches the loop as Esc, so it gives false here and the stop stays held for
  // TakeStopKey.
  return key == keys::kEnter;
}

// Only the first call acts, so the first ending decides whether the screen is kept or cleared.
void InteractiveView::GiveBack(TerminalClose how) {
  if (!open_) return;
  ShowKeys({});  // the kept screen shows no hint for keys that do nothing any more
  open_ = false;
  terminal_.Close(how);
}

void InteractiveView::PrintKept() {
  for (const KeptLine& line : kept_) {
    if (line.error) {
      console_.ErrorLine(ErrorStreamLine(line.text));
    } else {
      console_.PlainLine(line.text);
    }
  }
  kept_.clear();
}

void InteractiveView::Stopped(const std::vector<std::string>& lines) {
  GiveBack(TerminalClose::kClear);
  console_.PrintLine("");
  for (const std::string& line : lines) console_.PrintLine(line);
  PrintKept();
}

// The colour is set to green before the kept lines so that they do not come out red; the cause
// goes last, to standard error.
void InteractiveView::Aborted(std::string_view message, std::string_view cause) {
  GiveBack(TerminalClose::kKeepScreen);
  console_.SetColour(kRed, kBlack);
  console_.PrintLine(message);
  console_.SetColour(kGreen, kBlack);
  PrintKept();
  console_.ErrorLine(ErrorStreamLine(cause));
}

void InteractiveView::Finished() {
  GiveBack(TerminalClose::kKeepScreen);
  PrintKept();
}

}  // namespace kovra
