/*
 * Checks how MakeAttr packs a colour pair into one attribute byte.
 */
#include "ui/screen.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

struct AttrCase {
  int foreground;
  int background;
  int attribute;
};

TEST(MakeAttrTest, PacksForegroundBackgroundAndBlink) {
  // Foreground 30 on 1 gives 0x9E: 30 - 16 = 14 in the low bits, 0x10 for the background, 0x80 for
  // blink.
  const AttrCase cases[] = {
      {15, 4, 0x4F}, {30, 1, 0x9E}, {0, 12, 0xC0}, {0, 3, 0x30},  {15, 3, 0x3F}, {0, 2, 0x20},
      {15, 2, 0x2F}, {0, 5, 0x50},  {15, 5, 0x5F}, {15, 1, 0x1F}, {16, 0, 0x80}, {7, 0, 0x07},
  };
  for (const AttrCase& c : cases) {
    EXPECT_EQ(MakeAttr(c.foreground, c.background), c.attribute)
        << "foreground " << c.foreground << " on " << c.background;
  }
}

}  // namespace
}  // namespace kovra
