#pragma once

namespace kovra {

// One cell of the PC text screen: a code page 437 character and its attribute byte (bits 0-3
// foreground, 4-6 background, 7 blink).
struct Cell {
  unsigned char character = ' ';
  unsigned char attribute = 0x07;
  bool operator==(const Cell&) const = default;
};

// The 80 x 25 cells a terminal shows, read-only: the screen code owns and writes them.
class TextCells {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;

  virtual ~TextCells() = default;
  // Rows and columns count from 1 and must lie on the screen.
  virtual const Cell& At(int row, int column) const = 0;
};

}  // namespace kovra
