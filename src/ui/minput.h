#pragma once

#include <string>

#include "ui/screenservices.h"

namespace kovra {

// The byte that marks an empty position of the field while it is edited.
constexpr unsigned char kEmptyMark = 0xFF;

// Edits `text` in place on the screen, in a field that starts at the text cursor and is as wide
// as `text`. Positions 1 to `length` start occupied, the rest empty. On return `text` holds the
// field with blanks for empty positions, `length` the number of occupied positions and `exitKey`
// the key that ended the edit (Enter or Esc); an empty `text` returns at once with `exitKey` 0.
// Only characters from the blank to 'z' whose class is in `classMask` can be typed.
void MInput(std::string& text, int& length, int classMask, int attr, int& exitKey,
            ScreenServices& services);

// The refusal beep: two tones, three ticks long.
void FieldBeep(ScreenServices& services);

}  // namespace kovra
