#pragma once

#include <string_view>

#include "ui/screenservices.h"

namespace kovra {

// A framed window whose inside (rows top-bottom, columns left-right) is cleared to blanks in
// MakeAttr(foreground, background). Frame styles: 1 single, 2 double, 3 double sides and single
// lines, 4 single sides and double lines. A title that fits stands in brackets on the top border
// in `titleColour`. Hides the text cursor.
void DrawWindow(int top, int left, int bottom, int right, int style, int foreground, int background,
                int titleColour, std::string_view title, ScreenServices& services);

}  // namespace kovra
