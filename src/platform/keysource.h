#pragma once

#include <optional>

namespace kovra {

// The keyboard as the field editor and the run's polls read it, in PC key codes (keycodes.h).
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The next key typed, if one is waiting; never waits.
  virtual std::optional<int> PollKey() = 0;
  // Waits for the next key. When the operator's stop signal is up it returns Esc at once and
  // leaves the signal up for the run's next poll.
  virtual int WaitKey() = 0;
  // Drops every key typed ahead.
  virtual void FlushKeys() = 0;
};

}  // namespace kovra
