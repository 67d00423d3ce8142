#pragma once

#include <map>
#include <string>

#include "platform/cellbuffer.h"

namespace kovra::testing {

// Columns `first` to `last` of a row, as code page 437 bytes.
std::string RowText(const CellBuffer& cells, int row, int first = 1,
                    int last = CellBuffer::kColumns);

// The attributes of the same cells, each written as its letter in `legend` ('?' if it has none).
std::string RowAttrs(const CellBuffer& cells, int row, int first, int last,
                     const std::map<int, char>& legend);

}  // namespace kovra::testing
