#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "platform/keydecoder.h"
#include "platform/keysource.h"

namespace kovra {

struct KeyboardHooks {
  std::function<void()> beforeWait;  // shows the screen: the operator sees what he answers
  std::function<void()> resized;     // the window changed size
};

// How long a lone Esc waits for the rest of a sequence before it counts as the Esc key.
constexpr int kEscDelayMs = 50;

// Keys from a terminal's input, read with blocking waits and decoded by KeyDecoder. The end of
// the input counts as a hangup: SIGHUP is raised, so the run stops as it does when the terminal
// goes away.
class TerminalKeySource : public KeySource {
 public:
  TerminalKeySource(int fd, KeyDecoder decoder, KeyboardHooks hooks);

  std::optional<int> PollKey() override;
  int WaitKey() override;
  void FlushKeys() override;

 private:
  enum class Wake { kInput, kTimeout, kSignal };
  Wake WaitForInput(int timeoutMs);
  bool InputReady();
  void ReadInput();
  void ExpireIfDue();
  int MillisecondsToExpiry();
  void HandleResize();
  void Queue(const std::vector<int>& codes);

  int fd_;
  KeyDecoder decoder_;
  KeyboardHooks hooks_;
  std::deque<int> queue_;
  int64_t lastByteMs_ = 0;
  bool ended_ = false;
};

}  // namespace kovra
