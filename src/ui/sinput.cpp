/*
 * Passes the caller's field, by reference, straight on to MInput's editor.
 */
#include "ui/sinput.h"

namespace kovra {

void SInput(std::string& text, int& length, int classMask, int attr, int& exitKey,
            ScreenServices& services) {
  MInput(text, length, classMask, attr, exitKey, services);
}

}  // namespace kovra
