#pragma once

#include <array>
#include <string_view>

#include "platform/textcells.h"
#include "ui/screen.h"

namespace kovra {

// The 80 x 25 text screen in memory, laid out as the PC lays out its video memory. Writes only
// change cells; a terminal shows them when asked.
class CellBuffer : public Screen, public TextCells {
 public:
  // Text that runs past column 80 goes on at column 1 of the next row, as in video memory; what
  // would fall before the first cell or after the last one is left out.
  void PutText(std::string_view text, int row, int column, int attribute) override;

  // Rows and columns count from 1 and must lie on the screen.
  const Cell& At(int row, int column) const override;

 private:
  std::array<Cell, static_cast<size_t>(kRows) * kColumns> cells_{};
};

}  // namespace kovra
