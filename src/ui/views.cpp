#include "ui/views.h"

#include "platform/env.h"
#include "platform/terminal.h"
#include "ui/batchview.h"
#include "ui/interactive.h"
#include "ui/jsonview.h"

namespace kovra {

namespace {

// What the interactive view runs on, owned for the length of the run: made before the view, and
// given up after it, so the terminal outlives the view that gives it back.
struct TerminalParts {
  std::unique_ptr<CellBuffer> cells;
  std::unique_ptr<Terminal> terminal;
  std::unique_ptr<TickSource> ticks;
};

class OwningInteractiveView : private TerminalParts, public InteractiveView {
 public:
  OwningInteractiveView(const RunFacts& facts, TerminalParts parts, Console& console)
      : TerminalParts(std::move(parts)),
        InteractiveView(facts, *cells, *terminal, *ticks, console) {}
};

// One line that says what the screen needs and where else to turn.
std::string NoScreen(const std::string& why) {
  const bool sizeSaid = why.find("80 x 25") != std::string::npos;
  return why + (sizeSaid ? "" : "; the interactive screen needs a terminal of at least 80 x 25") +
         "; start Kovra with /BATCH to sort unattended";
}

}  // namespace

std::unique_ptr<RunView> RealViewFactory::MakeBatchView() {
  return std::make_unique<BatchView>(console_);
}

std::unique_ptr<RunView> RealViewFactory::MakePlanView() {
  return std::make_unique<BatchView>(console_, true);
}

std::unique_ptr<RunView> RealViewFactory::MakeJsonPlanView() {
  return std::make_unique<JsonPlanView>(console_);
}

std::unique_ptr<RunView> RealViewFactory::MakeInteractiveView(const RunFacts& facts,
                                                              std::string& whyNot) {
  TerminalParts parts;
  parts.cells = std::make_unique<CellBuffer>();
  TerminalOpening opening = OpenTerminal(*parts.cells, TerminalSetupFromEnv(ProcessEnv));
  if (!opening.terminal) {
    whyNot = NoScreen(opening.whyNot);
    return nullptr;
  }
  parts.terminal = std::move(opening.terminal);
  parts.ticks = MakeMonotonicTicks();
  return std::make_unique<OwningInteractiveView>(facts, std::move(parts), console_);
}

}  // namespace kovra
