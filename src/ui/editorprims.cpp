/*
 * Classifies single bytes, finds the first byte of wanted classes, counting from 1 with 0 for
 * none, and waits for a number of tick changes.
 */
#include "ui/editorprims.h"

namespace kovra {

int CharClassOf(unsigned char c) {
  if (c == ' ') return kBlankClass;
  if (c < 0x20 || c == 0x7F) return kControlClass;
  if (c >= 0x80) return kHighClass;
  if (c >= '0' && c <= '9') return kDigitClass;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return kLetterClass;
  return kOtherPrintableClass;
}

int FindCharClass(std::string_view s, int mask) {
  for (size_t i = 0; i < s.size(); ++i) {
    if ((CharClassOf(static_cast<unsigned char>(s[i])) & mask & 0xFF) != 0) {
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

void TickPause(TickSource& ticks, int count) {
  if (count <= 0) return;
  int64_t noted = ticks.Tick();
  for (int changes = 0; changes < count;) {
    ticks.SleepUntilTick(noted + 1);
    const int64_t now = ticks.Tick();
    // Waking without a new tick counts for nothing, and a jump over several ticks counts once.
    if (now != noted) {
      noted = now;
      ++changes;
    }
  }
}

}  // namespace kovra
