#include "ui/cellbuffer.h"

#include <cassert>

namespace kovra {

void CellBuffer::PutText(std::string_view text, int row, int column, int attribute) {
  // 64-bit offsets: no row or column a caller passes can overflow into the buffer.
  const long long size = static_cast<long long>(cells_.size());
  long long offset =
      (static_cast<long long>(row) - 1) * kColumns + (static_cast<long long>(column) - 1);
  const auto attr = static_cast<unsigned char>(attribute & 0xFF);
  for (char c : text) {
    if (offset >= size) return;
    if (offset >= 0) cells_[static_cast<size_t>(offset)] = {static_cast<unsigned char>(c), attr};
    ++offset;
  }
}

const Cell& CellBuffer::At(int row, int column) const {
  assert(row >= 1 && row <= kRows && column >= 1 && column <= kColumns);
  return cells_[static_cast<size_t>(row - 1) * kColumns + static_cast<size_t>(column - 1)];
}

}  // namespace kovra
