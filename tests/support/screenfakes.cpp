/*
 * Feeds scripted keys to screen code and reads rows of cells back as strings that tests can
 * compare.
 */
#include "support/screenfakes.h"

#include "platform/keycodes.h"

namespace kovra::testing {

std::optional<int> ScriptedKeys::PollKey() {
  if (typedAhead.empty()) return std::nullopt;
  int key = typedAhead.front();
  typedAhead.pop_front();
  return key;
}

// onWait runs before the queues are read, so keys it adds can answer this same wait. With a burst
// {1, 2} and nothing typed ahead, this wait returns 1, and 2 stays in typedAhead until it is read
// or flushed.
int ScriptedKeys::WaitKey() {
  ++waits;
  if (onWait) onWait();
  if (auto key = PollKey()) return *key;
  if (!bursts.empty()) {
    typedAhead.assign(bursts.front().begin(), bursts.front().end());
    bursts.pop_front();
    if (auto key = PollKey()) return *key;
  }
  if (script.empty()) {
    ranOut = true;
    return keys::kEsc;
  }
  int key = script.front();
  script.pop_front();
  return key;
}

void ScriptedKeys::FlushKeys() {
  ++flushes;
  typedAhead.clear();
}

std::string RowText(const CellBuffer& cells, int row, int first, int last) {
  std::string text;
  // Both ends are included, so first 3 and last 5 give three characters.
  for (int column = first; column <= last; ++column) {
    text += static_cast<char>(cells.At(row, column).character);
  }
  return text;
}

std::string RowAttrs(const CellBuffer& cells, int row, int first, int last,
                     const std::map<int, char>& legend) {
  std::string attrs;
  for (int column = first; column <= last; ++column) {
    auto it = legend.find(cells.At(row, column).attribute);
    attrs += it == legend.end() ? '?' : it->second;
  }
  return attrs;
}

}  // namespace kovra::testing
