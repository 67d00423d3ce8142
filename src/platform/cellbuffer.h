#pragma once

#include <array>
#include <string_view>

#include "ui/screen.h"

namespace kovra {

// One cell of the PC text screen: a code page 437 character and its attribute byte (bits 0-3
// foreground, 4-6 background, 7 blink).
struct Cell {
  unsigned char character = ' ';
  unsigned char attribute = 0x07;
  bool operator==(const Cell&) const = default;
};

// The 80 x 25 text screen in memory, laid out as the PC lays out its video memory. Writes only
// change cells; a terminal shows them when asked.
class CellBuffer : public Screen {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;

  // Text that runs past column 80 goes on at column 1 of the next row, as in video memory; what
  // would fall before the first cell or after the last one is left out.
  void PutText(std::string_view text, int row, int column, int attribute) override;

  // Rows and columns count from 1 and must lie on the screen.
  const Cell& At(int row, int column) const;

 private:
  std::array<Cell, static_cast<size_t>(kRows) * kColumns> cells_{};
};

}  // namespace kovra
