#pragma once

#include "platform/cursor.h"
#include "platform/keysource.h"
#include "platform/speaker.h"
#include "platform/ticks.h"
#include "ui/screen.h"

namespace kovra {

// What the windows and the field editor draw on and read from; the real terminal in a run,
// doubles in tests.
struct ScreenServices {
  Screen& screen;
  KeySource& keys;
  TextCursor& cursor;
  TickSource& ticks;
  Speaker& speaker;
};

}  // namespace kovra
