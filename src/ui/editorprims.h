#pragma once

#include <string_view>

#include "platform/ticks.h"

namespace kovra {

// Character classes of typed input, one bit each.
enum CharClass : int {
  kLetterClass = 1,
  kDigitClass = 2,
  kOtherPrintableClass = 4,
  kControlClass = 8,
  kHighClass = 16,  // codes 128-255
  kBlankClass = 32,
};

int CharClassOf(unsigned char c);

// The 1-based position of the first character of `s` whose class is in the low byte of `mask`,
// or 0 when there is none.
int FindCharClass(std::string_view s, int mask);

// Returns after `count` changes of the tick number; at once for 0 or less.
void TickPause(TickSource& ticks, int count);

}  // namespace kovra
