/*
 * Checks how text written to the cell buffer lands in its cells: which bytes and attributes are
 * stored, how text runs on from row to row, and what is cut off at the screen's edges. Each test
 * writes to a fresh buffer, then reads it back, either as a stretch of one row or as a list of the
 * cells that differ from a blank screen. That list also exposes stray writes elsewhere.
 */
#include "ui/cellbuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/screenfakes.h"

namespace kovra {
namespace {

using testing::RowAttrs;
using testing::RowText;

// Every cell that no longer holds the fresh screen's blank in light grey, as "row:column".
std::vector<std::string> ChangedCells(const CellBuffer& cells) {
  std::vector<std::string> changed;
  for (int row = 1; row <= CellBuffer::kRows; ++row) {
    for (int column = 1; column <= CellBuffer::kColumns; ++column) {
      if (!(cells.At(row, column) == Cell{})) {
        changed.push_back(std::to_string(row) + ":" + std::to_string(column));
      }
    }
  }
  return changed;
}

TEST(CellBufferTest, StoresTheBytesUnchangedInTheLowByteOfTheAttribute) {
  CellBuffer cells;
  cells.PutText("old text", 5, 10, 0x4F);
  // The explicit length 5 keeps the leading zero byte from ending the string, and the split
  // literal stops "Ab" being read as more hex digits of \xFF. Columns 10-14 are overwritten, so
  // "ext" of the old text stays in 15-17, and 0x130 is stored as 0x30.
  cells.PutText(std::string("\x00\x07\xFF"
                            "Ab",
                            5),
                5, 10, 0x130);
  EXPECT_EQ(RowText(cells, 5, 9, 18), std::string(" \x00\x07\xFF"
                                                  "Abext ",
                                                  10));
  EXPECT_EQ(RowAttrs(cells, 5, 9, 18, {{0x07, '.'}, {0x30, 'n'}, {0x4F, 'o'}}), ".nnnnnooo.");
}

TEST(CellBufferTest, EmptyTextWritesNothing) {
  CellBuffer cells;
  cells.PutText("", 1, 1, 0x30);
  EXPECT_TRUE(ChangedCells(cells).empty());
}

TEST(CellBufferTest, TextPastColumn80GoesOnAtColumn1OfTheNextRow) {
  CellBuffer cells;
  cells.PutText("0123456789", 1, 75, 0x30);
  EXPECT_EQ(RowText(cells, 1, 75, 80), "012345");
  EXPECT_EQ(RowText(cells, 2, 1, 5), "6789 ");
  EXPECT_EQ(ChangedCells(cells).size(), 10u);
}

struct ClipCase {
  const char* name;
  int length;
  int row;
  int column;
  std::vector<std::string> changed;  // all of them, or the first and the last
  // The full number of changed cells, even where `changed` names just two.
  size_t count;
};

void PrintTo(const ClipCase& c, std::ostream* os) {
  *os << c.name;
}

class PutTextClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(PutTextClipTest, NeverWritesOutsideTheScreen) {
  const ClipCase& c = GetParam();
  CellBuffer cells;
  cells.PutText(std::string(static_cast<size_t>(c.length), 'x'), c.row, c.column, 0x30);
  std::vector<std::string> changed = ChangedCells(cells);
  ASSERT_EQ(changed.size(), c.count);
  // The scan runs row by row, so front and back are the first and last cells in screen order. The
  // guard also leaves an empty list alone.
  if (c.count > 2) changed = {changed.front(), changed.back()};
  EXPECT_EQ(changed, c.changed);
}

// Positions count on linearly across rows: 85 characters from row 0 spend 80 above the screen and
// put 5 in row 1, and column 0 of row 2 is 1:80.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutTextClipTest,
    ::testing::Values(ClipCase{"StopsAtTheLastCell", 6, 25, 78, {"25:78", "25:80"}, 3},
                      ClipCase{"LastCellAlone", 1, 25, 80, {"25:80"}, 1},
                      ClipCase{"RowBelowTheScreen", 5, 26, 1, {}, 0},
                      ClipCase{"ColumnPastTheLastCell", 5, 25, 81, {}, 0},
                      ClipCase{"RowAboveTheScreen", 10, 0, 1, {}, 0},
                      ClipCase{"RowAboveRunningIntoRow1", 85, 0, 1, {"1:1", "1:5"}, 5},
                      ClipCase{"ColumnBefore1LandsInTheRowAbove", 2, 2, 0, {"1:80", "2:1"}, 2},
                      ClipCase{"NegativeColumnOnRow1", 3, 1, -1, {"1:1"}, 1},
                      ClipCase{"WholeScreenAndMore", 3000, 1, 1, {"1:1", "25:80"}, 2000},
                      ClipCase{"HugeRow", 5, INT_MAX, INT_MAX, {}, 0},
                      ClipCase{"HugeNegativeRow", 5, INT_MIN, INT_MIN, {}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovra
