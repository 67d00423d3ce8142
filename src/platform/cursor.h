#pragma once

namespace kovra {

// The text cursor in the PC's terms: visible or not, and the scan lines it covers of a cell
// whose last line is `lastLine`.
struct CursorInfo {
  int visible = 1;
  int startLine = 6;
  int endLine = 7;
  int lastLine = 7;
  bool operator==(const CursorInfo&) const = default;
};

struct CursorPosition {
  int row = 1;
  int column = 1;
  bool operator==(const CursorPosition&) const = default;
};

// A character cell counts as 8 scan lines, as on an EGA or VGA.
constexpr int kCellLastLine = 7;

class TextCursor {
 public:
  virtual ~TextCursor() = default;
  virtual CursorInfo GetCursorInfo() = 0;
  virtual CursorPosition GetCursorPosition() = 0;
  virtual void SetCursorPosition(int row, int column) = 0;
  virtual void SetCursorShape(int visible, int startLine, int endLine) = 0;
};

// The cursor as the program last set it; a terminal shows it when it presents the screen.
// It starts as the PC's usual cursor, visible on the last two lines of the cell.
class TrackedCursor : public TextCursor {
 public:
  CursorInfo GetCursorInfo() override { return info_; }
  CursorPosition GetCursorPosition() override { return position_; }
  void SetCursorPosition(int row, int column) override { position_ = {row, column}; }
  void SetCursorShape(int visible, int startLine, int endLine) override {
    info_.visible = visible;
    info_.startLine = startLine;
    info_.endLine = endLine;
  }

 private:
  CursorInfo info_;
  CursorPosition position_;
};

}  // namespace kovra
