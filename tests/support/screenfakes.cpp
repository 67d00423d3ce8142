#include "support/screenfakes.h"

namespace kovra::testing {

std::string RowText(const CellBuffer& cells, int row, int first, int last) {
  std::string text;
  for (int column = first; column <= last; ++column) {
    text += static_cast<char>(cells.At(row, column).character);
  }
  return text;
}

std::string RowAttrs(const CellBuffer& cells, int row, int first, int last,
                     const std::map<int, char>& legend) {
  std::string attrs;
  for (int column = first; column <= last; ++column) {
    auto it = legend.find(cells.At(row, column).attribute);
    attrs += it == legend.end() ? '?' : it->second;
  }
  return attrs;
}

}  // namespace kovra::testing
