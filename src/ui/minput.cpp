#include "ui/minput.h"

#include "platform/keycodes.h"
#include "ui/editorprims.h"

namespace kovra {

namespace {

constexpr unsigned char kBlank = ' ';

class Field {
 public:
  Field(ScreenServices& io, const std::string& text, int length, int classMask, int attr)
      : io_(io),
        width_(static_cast<int>(text.size())),
        classMask_(classMask),
        attr_(attr),
        start_(io.cursor.GetCursorPosition()),
        saved_(io.cursor.GetCursorInfo()) {
    workText_.resize(text.size(), static_cast<char>(kEmptyMark));
    for (int k = 1; k <= width_ && k <= length; ++k)
      Set(k, static_cast<unsigned char>(text[Index(k)]));
  }

  int Edit();
  void Finish(std::string& text, int& length);

 private:
  unsigned char At(int k) const { return static_cast<unsigned char>(workText_[Index(k)]); }
  void Set(int k, unsigned char c) { workText_[Index(k)] = static_cast<char>(c); }
  static size_t Index(int k) { return static_cast<size_t>(k - 1); }
  bool Occupied(int k) const { return At(k) != kEmptyMark; }
  int FilledCount() const;
  int EndPos() const;
  int CursorLimit() const;
  void Display();
  void Handle(int keyCode);
  void HandleCtrlQ(int keyCode);
  void Type(unsigned char c);
  void DeleteAtCursor();

  // The editing keys, each taking the key that chose it.
  using Action = void (Field::*)(int keyCode);
  struct KeyAction {
    int key;
    Action action;
  };
  static const KeyAction kKeyActions[];
  void EndWithKey(int keyCode) { exitKey_ = keyCode; }
  void Beep(int) { FieldBeep(io_); }
  void ToggleInsert(int) { insertMode_ = !insertMode_; }
  void Backspace(int);
  void Delete(int);
  void Left(int) {
    if (cursor_ > 1) --cursor_;
  }
  void Right(int);
  void Home(int) { cursor_ = 1; }
  void GoEnd(int = 0);
  void WordLeft(int);
  void WordRight(int);
  void DeleteToEnd(int = 0);
  void StartCtrlQ(int) { ctrlQPending_ = true; }

  ScreenServices& io_;
  std::string workText_;
  int width_;
  int classMask_;
  int attr_;
  CursorPosition start_;
  CursorInfo saved_;
  int cursor_ = 1;
  bool insertMode_ = false;
  bool ctrlQPending_ = false;
  int exitKey_ = 0;
};

int Field::FilledCount() const {
  int count = 0;
  for (int k = 1; k <= width_; ++k) count += Occupied(k) ? 1 : 0;
  return count;
}

int Field::EndPos() const {
  int last = 0;
  for (int k = 1; k <= width_; ++k) {
    if (Occupied(k)) last = k;
  }
  if (last == 0) return 1;
  return last == width_ ? width_ : last + 1;
}

int Field::CursorLimit() const {
  const int endPos = EndPos();
  return (endPos > 1 && endPos < width_) ? endPos - 1 : endPos;
}

// Keys typed ahead of the field, before it opened or while it was drawn, are dropped once; keys
// that come while it is open are all typed, even when several arrive in one read (over ssh a
// fast typist's keys, or pasted text, travel in one packet).
int Field::Edit() {
  Display();
  io_.keys.FlushKeys();
  while (exitKey_ == 0) {
    Handle(io_.keys.WaitKey());
    Display();
  }
  return exitKey_;
}

// Each cell is written on its own; empty positions show as code 0 (a blank cell) until the edit
// ends and blanks take their place.
void Field::Display() {
  const int endPos = EndPos();
  for (int k = 1; k <= width_; ++k) {
    const bool shown = k < endPos || (endPos == width_ && Occupied(k));
    const char c = shown ? static_cast<char>(At(k)) : '\0';
    io_.screen.PutText(std::string(1, c), start_.row, start_.column + k - 1, attr_);
  }
  const int last = saved_.lastLine;
  io_.cursor.SetCursorPosition(start_.row, start_.column + cursor_ - 1);
  io_.cursor.SetCursorShape(1, insertMode_ ? 0 : last - (last + 1) / 2, last);
}

const Field::KeyAction Field::kKeyActions[] = {
    {keys::kEnter, &Field::EndWithKey},
    {keys::kEsc, &Field::EndWithKey},
    {keys::kTab, &Field::Beep},
    {keys::kIns, &Field::ToggleInsert},
    {keys::kCtrlV, &Field::ToggleInsert},
    {keys::kBackspace, &Field::Backspace},
    {keys::kDel, &Field::Delete},
    {keys::kCtrlG, &Field::Delete},
    {keys::kLeft, &Field::Left},
    {keys::kCtrlS, &Field::Left},
    {keys::kRight, &Field::Right},
    {keys::kCtrlD, &Field::Right},
    {keys::kHome, &Field::Home},
    {keys::kEnd, &Field::GoEnd},
    {keys::kCtrlLeft, &Field::WordLeft},
    {keys::kCtrlA, &Field::WordLeft},
    {keys::kCtrlRight, &Field::WordRight},
    {keys::kCtrlF, &Field::WordRight},
    {keys::kCtrlEnd, &Field::DeleteToEnd},
    {keys::kCtrlQ, &Field::StartCtrlQ},
};

void Field::Handle(int keyCode) {
  if (ctrlQPending_) {
    ctrlQPending_ = false;
    HandleCtrlQ(keyCode);
    return;
  }
  for (const KeyAction& entry : kKeyActions) {
    if (entry.key == keyCode) {
      (this->*entry.action)(keyCode);
      return;
    }
  }
  // Other control characters, extended keys and codes above 'z' can never be typed.
  if (keyCode >= ' ' && keyCode <= 'z') Type(static_cast<unsigned char>(keyCode));
}

void Field::Backspace(int) {
  if (cursor_ > 1) {
    --cursor_;
    DeleteAtCursor();
  }
}

void Field::Delete(int) {
  if (Occupied(cursor_)) DeleteAtCursor();
}

void Field::Right(int) {
  if (cursor_ <= CursorLimit() && cursor_ < width_) ++cursor_;
}

void Field::HandleCtrlQ(int keyCode) {
  const int upper = (keyCode >= 'a' && keyCode <= 'z') ? keyCode - 32 : keyCode;
  if (upper == 'S' || upper == keys::kCtrlS) {
    cursor_ = 1;
  } else if (upper == 'D' || upper == keys::kCtrlD) {
    GoEnd();
  } else if (upper == 'Y' || upper == keys::kCtrlY) {
    DeleteToEnd();
  }
}

void Field::Type(unsigned char c) {
  if (insertMode_ && Occupied(width_)) return;  // full: nothing moves out of the field
  if (FindCharClass(std::string(1, static_cast<char>(c)), classMask_) == 0) return;
  if (insertMode_) {
    for (int k = CursorLimit(); k >= cursor_; --k) {
      if (k < width_) Set(k + 1, At(k));
    }
  }
  Set(cursor_, c);
  if (cursor_ < width_) ++cursor_;
}

// The text after the cursor closes up by one position.
void Field::DeleteAtCursor() {
  const int limit = CursorLimit();
  int k = cursor_;
  while (k <= limit && k < width_) {
    Set(k, At(k + 1));
    ++k;
  }
  if (k == width_) Set(width_, kEmptyMark);
}

void Field::DeleteToEnd(int) {
  const int limit = CursorLimit();
  for (int k = cursor_; k <= limit; ++k) Set(k, kEmptyMark);
}

void Field::GoEnd(int) {
  const int limit = CursorLimit();
  if (1 < limit) cursor_ = limit < width_ ? limit + 1 : limit;
}

// An empty position is not a blank, so the text's end counts as part of the last word.
void Field::WordLeft(int) {
  int q = cursor_;
  if (q > 1) {
    --q;
    while (At(q) == kBlank && q > 1) --q;
  }
  while (At(q) != kBlank && q > 1) --q;
  while (At(q) == kBlank && q < width_) ++q;
  cursor_ = q;
}

void Field::WordRight(int) {
  int q = cursor_;
  while (At(q) != kBlank) {
    if (q == width_) {
      q = cursor_;
      break;
    }
    ++q;
  }
  while (At(q) == kBlank && q < width_) ++q;
  cursor_ = q;
}

void Field::Finish(std::string& text, int& length) {
  io_.cursor.SetCursorPosition(start_.row, start_.column);
  io_.cursor.SetCursorShape(saved_.visible, saved_.startLine, saved_.endLine);
  length = FilledCount();
  for (int k = 1; k <= width_; ++k) text[Index(k)] = Occupied(k) ? static_cast<char>(At(k)) : ' ';
  io_.screen.PutText(text, start_.row, start_.column, attr_);
}

}  // namespace

void MInput(std::string& text, int& length, int classMask, int attr, int& exitKey,
            ScreenServices& services) {
  exitKey = 0;
  Field field(services, text, length, classMask, attr);
  if (text.empty()) return;
  exitKey = field.Edit();
  field.Finish(text, length);
}

void FieldBeep(ScreenServices& services) {
  // One bell stands for both tones; the three ticks still pass, as the operator expects.
  services.speaker.Bell();
  TickPause(services.ticks, 2);
  TickPause(services.ticks, 1);
}

}  // namespace kovra
