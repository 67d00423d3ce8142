#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/cursor.h"
#include "platform/env.h"
#include "platform/keysource.h"
#include "platform/speaker.h"
#include "platform/textcells.h"

namespace kovra {

enum class TerminalClose {
  kClear,       // the operator's stop: the terminal is given back cleared
  kKeepScreen,  // the normal end: the final screen stays visible on the normal screen
};

// A terminal showing one cell buffer. The cursor set through TextCursor, and the cells, reach the
// terminal only when Present() is called (the key source does so before it waits). It is given
// back as it was when closed, when destroyed, and when the program dies by a signal.
class Terminal : public TextCursor, public Speaker {
 public:
  // Sends what changed since the last time; nothing when nothing did.
  virtual void Present() = 0;
  // Keys typed on this terminal; WaitKey presents the screen first.
  virtual KeySource& Keys() = 0;
  virtual void Close(TerminalClose how) = 0;
};

struct TerminalSetup {
  int inputFd = 0;
  int outputFd = 1;
  std::optional<std::string> type;  // TERM
  bool noColour = false;            // NO_COLOR set: the same layout without colour
};

// Standard input and output, TERM and NO_COLOR.
TerminalSetup TerminalSetupFromEnv(const EnvLookup& env);

struct TerminalOpening {
  std::unique_ptr<Terminal> terminal;
  std::string whyNot;  // when there is no terminal: a sentence for the operator
};

// Takes over the terminal, unless input or output is not one, it is smaller than 80 x 25 or its
// type is unknown. Only one terminal can be open at a time.
TerminalOpening OpenTerminal(const TextCells& screen, const TerminalSetup& setup);

}  // namespace kovra
