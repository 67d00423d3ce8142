/*
 * Draws a framed box by building its top, side and bottom rows as strings and putting them on the
 * screen one row at a time. The frame lies one cell outside the given rectangle, so the caller has
 * to leave room for it.
 */
#include "ui/window.h"

#include <string>

namespace kovra {

namespace {

struct FrameStyle {
  char topLeft, topLine, topRight, side, bottomLeft, bottomLine, bottomRight;
};

constexpr FrameStyle kStyles[] = {
    {'\xDA', '\xC4', '\xBF', '\xB3', '\xC0', '\xC4', '\xD9'},
    {'\xC9', '\xCD', '\xBB', '\xBA', '\xC8', '\xCD', '\xBC'},
    {'\xD6', '\xC4', '\xB7', '\xBA', '\xD3', '\xC4', '\xBD'},
    {'\xD5', '\xCD', '\xB8', '\xB3', '\xD4', '\xCD', '\xBE'},
};

}  // namespace

void DrawWindow(int top, int left, int bottom, int right, int style, int foreground, int background,
                int titleColour, std::string_view title, ScreenServices& services) {
  if (right < left || bottom < top) return;  // no inside: nothing sensible to draw
  CursorInfo cursor = services.cursor.GetCursorInfo();
  services.cursor.SetCursorShape(0, cursor.startLine, cursor.endLine);
  const int attribute = MakeAttr(foreground, background);
  // A style outside 1 to 4, such as 0 or 9, draws as style 1.
  const FrameStyle& s = kStyles[(style >= 1 && style <= 4) ? style - 1 : 0];
  const int width = right - left + 1;
  const auto n = static_cast<size_t>(width);

  std::string topBorder = s.topLeft + std::string(n, s.topLine) + s.topRight;
  const std::string sideRow = s.side + std::string(n, ' ') + s.side;
  const std::string bottomBorder = s.bottomLeft + std::string(n, s.bottomLine) + s.bottomRight;

  // The 5 covers both corners, both brackets and one line character: columns 10 to 19 give a
  // border of 12, so a title of 7 fits and one of 8 is dropped.
  const bool titled = !title.empty() && title.size() + 5 <= topBorder.size();
  if (titled) topBorder.replace(1, title.size() + 2, "[" + std::string(title) + "]");

  services.screen.PutText(topBorder, top - 1, left - 1, attribute);
  // Put over the border again just after the bracket, so that only the letters take titleColour.
  if (titled) services.screen.PutText(title, top - 1, left + 1, MakeAttr(titleColour, background));
  for (int row = top; row <= bottom; ++row)
    services.screen.PutText(sideRow, row, left - 1, attribute);
  services.screen.PutText(bottomBorder, bottom + 1, left - 1, attribute);
}

}  // namespace kovra
