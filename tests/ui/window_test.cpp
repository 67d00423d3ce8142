/*
 * Draws windows on a fake screen and reads the rows back, once as characters and once as
 * attributes. DrawWindow is given the inside of the window and puts the frame one cell outside it,
 * so the checks read from top - 1 to bottom + 1 and from left - 1 to right + 1. A legend turns
 * attribute bytes into letters, so that frame and title show up as patterns.
 */
#include "ui/window.h"

#include <gtest/gtest.h>

#include <string>

#include "support/screenfakes.h"

namespace kovra {
namespace {

using testing::FakeScreen;
using testing::RowAttrs;
using testing::RowText;

std::string Times(int n, char c) {
  return std::string(static_cast<size_t>(n), c);
}

TEST(DrawWindowTest, FileInfoWindowCharactersAndAttributes) {
  FakeScreen s;
  // The inside is row 13, columns 2 to 34, which puts the frame on rows 12 to 14 and columns 1 to
  // 35. Column 36 and rows 11 and 15 are read to catch drawing beyond it.
  DrawWindow(13, 2, 13, 34, 3, 10, 1, 15, "File Info", s.services);
  const std::map<int, char> legend{{0x1A, 'f'}, {0x1F, 't'}, {0x07, '.'}};

  EXPECT_EQ(RowText(s.cells, 12, 1, 36), "\xD6[File Info]" + Times(22, '\xC4') + "\xB7 ");
  // The brackets have the frame's colour: corner and '[' make "ff", nine title cells follow, then
  // ']', 22 line cells and the corner make 24.
  EXPECT_EQ(RowAttrs(s.cells, 12, 1, 36, legend), "ff" + Times(9, 't') + Times(24, 'f') + ".");
  EXPECT_EQ(RowText(s.cells, 13, 1, 36), "\xBA" + Times(33, ' ') + "\xBA ");
  EXPECT_EQ(RowAttrs(s.cells, 13, 1, 36, legend), Times(35, 'f') + ".");
  EXPECT_EQ(RowText(s.cells, 14, 1, 36), "\xD3" + Times(33, '\xC4') + "\xBD ");
  EXPECT_EQ(RowAttrs(s.cells, 14, 1, 36, legend), Times(35, 'f') + ".");
  EXPECT_EQ(RowAttrs(s.cells, 11, 1, 36, legend), Times(36, '.'));
  EXPECT_EQ(RowAttrs(s.cells, 15, 1, 36, legend), Times(36, '.'));
}

TEST(DrawWindowTest, ClearsTheInsideOfWhatWasThere) {
  FakeScreen s;
  // The fill lies under the frame as well, so a cell that DrawWindow missed would still show x.
  for (int row = 1; row <= 5; ++row) s.cells.PutText(Times(10, 'x'), row, 1, 0x4F);
  DrawWindow(2, 2, 4, 9, 1, 0, 3, 15, "", s.services);
  EXPECT_EQ(RowText(s.cells, 1, 1, 10), "\xDA" + Times(8, '\xC4') + "\xBF");
  for (int row = 2; row <= 4; ++row) {
    EXPECT_EQ(RowText(s.cells, row, 1, 10), "\xB3" + Times(8, ' ') + "\xB3") << "row " << row;
    EXPECT_EQ(RowAttrs(s.cells, row, 1, 10, {{0x30, 'w'}}), Times(10, 'w')) << "row " << row;
  }
  EXPECT_EQ(RowText(s.cells, 5, 1, 10), "\xC0" + Times(8, '\xC4') + "\xD9");
}

struct StyleCase {
  int style;
  std::string top, side, bottom;
};

TEST(DrawWindowTest, EachFrameStyle) {
  const StyleCase cases[] = {
      {1, "\xDA\xC4\xC4\xBF", "\xB3  \xB3", "\xC0\xC4\xC4\xD9"},
      {2, "\xC9\xCD\xCD\xBB", "\xBA  \xBA", "\xC8\xCD\xCD\xBC"},
      {3, "\xD6\xC4\xC4\xB7", "\xBA  \xBA", "\xD3\xC4\xC4\xBD"},
      {4, "\xD5\xCD\xCD\xB8", "\xB3  \xB3", "\xD4\xCD\xCD\xBE"},
  };
  for (const StyleCase& c : cases) {
    // A new screen for each style, so an earlier frame cannot hide a missing one.
    FakeScreen s;
    DrawWindow(2, 2, 2, 3, c.style, 15, 1, 14, "", s.services);
    EXPECT_EQ(RowText(s.cells, 1, 1, 4), c.top) << "style " << c.style;
    EXPECT_EQ(RowText(s.cells, 2, 1, 4), c.side) << "style " << c.style;
    EXPECT_EQ(RowText(s.cells, 3, 1, 4), c.bottom) << "style " << c.style;
  }
}

// An inside 8 wide takes a title of up to 8 - 3 = 5 characters; with 6, title and brackets are
// both left out.
struct TitleCase {
  const char* name;
  std::string title;
  std::string top;    // row top - 1, columns left - 1 to right + 1 (inside 8 wide)
  std::string attrs;  // 'f' frame, 't' title
};

void PrintTo(const TitleCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(WindowTitleTest, TitleFitsOrIsLeftOut) {
  const TitleCase& c = GetParam();
  FakeScreen s;
  DrawWindow(5, 11, 6, 18, 2, 9, 2, 15, c.title, s.services);
  EXPECT_EQ(RowText(s.cells, 4, 10, 19), c.top);
  EXPECT_EQ(RowAttrs(s.cells, 4, 10, 19, {{0x29, 'f'}, {0x2F, 't'}}), c.attrs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowTitleTest,
    ::testing::Values(
        TitleCase{"ExactlyWidthLessThree", "ABCDE", "\xC9[ABCDE]\xCD\xBB", "fftttttfff"},
        TitleCase{"OneLongerIsLeftOutWithItsBrackets", "ABCDEF", "\xC9" + Times(8, '\xCD') + "\xBB",
                  Times(10, 'f')},
        TitleCase{"EmptyLeavesTheBorderUnbroken", "", "\xC9" + Times(8, '\xCD') + "\xBB",
                  Times(10, 'f')},
        TitleCase{"OneCharacter", "x", "\xC9[x]" + Times(5, '\xCD') + "\xBB", "fftfffffff"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DrawWindowTest, HidesTheCursorAndKeepsItsShape) {
  FakeScreen s;
  s.cursor.SetCursorShape(1, 0, 7);
  DrawWindow(2, 2, 2, 3, 1, 15, 1, 14, "", s.services);
  EXPECT_EQ(s.cursor.GetCursorInfo(), (CursorInfo{0, 0, 7, 7}));
}

}  // namespace
}  // namespace kovra
