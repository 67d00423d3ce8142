#pragma once

#include <string>

#include "ui/minput.h"

namespace kovra {

// The field editor as the rest of the program calls it.
void SInput(std::string& text, int& length, int classMask, int attr, int& exitKey,
            ScreenServices& services);

}  // namespace kovra
