/*
 * Checks that a pause of two ticks returns only after the counter has risen by at least two.
 */
#include "platform/ticks.h"

#include <gtest/gtest.h>

#include "ui/editorprims.h"

namespace kovra {
namespace {

TEST(MonotonicTicksTest, PauseLastsUntilTheTicksHaveChanged) {
  auto ticks = MakeMonotonicTicks();
  const int64_t before = ticks->Tick();
  TickPause(*ticks, 2);
  EXPECT_GE(ticks->Tick(), before + 2);
}

}  // namespace
}  // namespace kovra
