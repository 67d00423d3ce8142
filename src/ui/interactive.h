#pragma once

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/keysource.h"
#include "platform/terminal.h"
#include "platform/ticks.h"
#include "ui/cellbuffer.h"
#include "ui/panesview.h"
#include "ui/screenservices.h"

namespace kovra {

// Keys as the interactive run reads them. Ctrl-C is the operator's stop wherever it is typed: a
// field being edited ends as with Esc, as it does for the stop signal, and the stop waits for the
// run's next poll.
class StopKeyWatch : public KeySource {
 public:
  explicit StopKeyWatch(KeySource& keys) : keys_(keys) {}

  std::optional<int> PollKey() override { return keys_.PollKey(); }
  int WaitKey() override;
  void FlushKeys() override { keys_.FlushKeys(); }

  // The stop typed into a field, or else at most one key typed ahead: true when it is Ctrl-C.
  bool TakeStopKey();

 private:
  KeySource& keys_;
  bool stopTyped_ = false;
};

// The interactive run on a terminal: the five windows and the set-up questions, the panes as the
// run fills them, the operator's answers, and the terminal given back at the end. Nothing is
// written outside the screen while it is up: warnings are kept and printed on standard error
// once the terminal is given back.
class InteractiveView : public PanesView {
 public:
  InteractiveView(const RunFacts& facts, CellBuffer& cells, Terminal& terminal, TickSource& ticks,
                  Console& console);
  ~InteractiveView() override;

  void Text(std::string_view line) override;
  void Title(std::string_view title) override;
  void Warning(std::string_view text) override;
  bool WaitForEnter() override;
  void Refresh() override;
  void Stopped(const std::vector<std::string>& lines) override;
  void Aborted(std::string_view message, std::string_view cause) override;

  void DrawScreen() override;
  SetUpSettings SetUp(const SetUpSettings& asked) override;
  AreaAnswer AskArea() override;
  bool StopKeyTyped() override { return keys_.TakeStopKey(); }
  void Finished() override;

 private:
  struct KeptLine {
    bool error;  // standard error, else standard output
    std::string text;
  };

  void ListAreas();
  void ListSources();
  AreaAnswer EditAnswer(int column);
  std::string Ask(const std::string& question, int column, std::string_view keys);
  bool AskYesNo(const std::string& question, int column);
  int AskNumber(const std::string& question, int column, int unchanged);
  void ShowKeys(std::string_view hint);
  std::string AreaPromptKeys() const;
  void GiveBack(TerminalClose how);
  void PrintKept();

  CellBuffer& cells_;
  Terminal& terminal_;
  Console& console_;
  StopKeyWatch keys_;
  ScreenServices services_;
  std::vector<KeptLine> kept_;
  bool open_ = true;
};

// The settings the set-up questions read: an answer holding N (either case) is off, any other
// answer on; a number is the digits at the start of the answer after one leading blank, 0 when
// there are none.
bool YesAnswer(std::string_view answer);
int NumberAnswer(std::string_view answer);

}  // namespace kovra
