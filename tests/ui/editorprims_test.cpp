/*
 * Tests two helpers: a search for the first character of a text that belongs to a class chosen by
 * a bit mask, and a pause counted in ticks. The search runs through a table of texts, masks and
 * 1-based positions, where 0 means no hit. The pause runs on fake tick sources, so no real time
 * passes.
 */
#include "ui/editorprims.h"

#include <gtest/gtest.h>

#include <string>

#include "support/screenfakes.h"

namespace kovra {
namespace {

struct ClassCase {
  std::string text;
  int mask;
  int position;
};

TEST(FindCharClassTest, FirstCharacterOfAClassInTheMask) {
  const ClassCase cases[] = {
      {" 7", 2, 2},    {" 7", 32, 1},   {"ab", 2, 0},   {"", 255, 0},   {"-", 35, 0},
      {"-", 4, 1},     {"x-9", 2, 3},   {"Zz", 1, 1},   {"\x7F", 8, 1}, {"\x1F", 8, 1},
      {"\x80", 16, 1}, {"\xFF", 16, 1}, {"\x80", 8, 0}, {"~{", 4, 1},   {"a b", 32 + 2, 2},
      {"a", 0x101, 1}, {"a", 0x100, 0}, {"\x7F", 4, 0}, {"@[`{", 1, 0}, {"/:", 2, 0},
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(FindCharClass(c.text, c.mask), c.position)
        << "'" << c.text << "' with mask " << c.mask;
  }
}

TEST(TickPauseTest, ZeroReturnsAtOnce) {
  testing::FakeTicks ticks;
  TickPause(ticks, 0);
  EXPECT_EQ(ticks.sleeps, 0);
  EXPECT_EQ(ticks.now, 1000);
}

// A tick source whose sleeps sometimes end before the tick changes.
class EarlyWakingTicks : public TickSource {
 public:
  int64_t now = 50;
  int sleeps = 0;
  int64_t Tick() override { return now; }
  void SleepUntilTick(int64_t tick) override {
    // Odd sleeps leave the tick alone and even ones move it on, so 50 becomes 51, 52 and 53 after
    // sleeps 2, 4 and 6.
    if (++sleeps % 2 == 0 && tick > now) now = tick;
  }
};

TEST(TickPauseTest, CountsChangesOfTheTickNotWakeUps) {
  EarlyWakingTicks ticks;
  TickPause(ticks, 3);
  EXPECT_EQ(ticks.now, 53);
  EXPECT_EQ(ticks.sleeps, 6);
}

}  // namespace
}  // namespace kovra
