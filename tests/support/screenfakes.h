#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/cursor.h"
#include "platform/keysource.h"
#include "platform/speaker.h"
#include "platform/ticks.h"
#include "ui/cellbuffer.h"
#include "ui/screenservices.h"

namespace kovra::testing {

// Keys as an operator types them. `typedAhead` are waiting before anything asks (FlushKeys drops
// them); `script` keys are typed one at a time, each once the program waits for a key. Each of
// `bursts` arrives whole at one wait, before the script's keys, as one read of a terminal brings
// keys that travelled together: the first is read, the rest wait.
class ScriptedKeys : public KeySource {
 public:
  std::deque<int> typedAhead;
  std::deque<int> script;
  std::deque<std::vector<int>> bursts;
  std::function<void()> onWait;  // called as the program starts each wait
  int waits = 0;
  int flushes = 0;
  bool ranOut = false;  // a wait came after the script's last key; it was answered with Esc

  std::optional<int> PollKey() override;
  int WaitKey() override;
  void FlushKeys() override;
};

// A tick that passes only when something sleeps for it.
class FakeTicks : public TickSource {
 public:
  int64_t now = 1000;
  int sleeps = 0;
  int64_t Tick() override { return now; }
  void SleepUntilTick(int64_t tick) override {
    ++sleeps;
    if (tick > now) now = tick;
  }
};

class CountingSpeaker : public Speaker {
 public:
  int bells = 0;
  void Bell() override { ++bells; }
};

// A cell buffer and doubles for everything else the screen pieces use.
struct FakeScreen {
  CellBuffer cells;
  ScriptedKeys keys;
  TrackedCursor cursor;
  FakeTicks ticks;
  CountingSpeaker speaker;
  ScreenServices services{cells, keys, cursor, ticks, speaker};
};

// Columns `first` to `last` of a row, as code page 437 bytes.
std::string RowText(const CellBuffer& cells, int row, int first = 1,
                    int last = CellBuffer::kColumns);

// The attributes of the same cells, each written as its letter in `legend` ('?' if it has none).
std::string RowAttrs(const CellBuffer& cells, int row, int first, int last,
                     const std::map<int, char>& legend);

}  // namespace kovra::testing
