#pragma once

#include "run/runview.h"
#include "ui/screen.h"

namespace kovra {

// The panes of the interactive screen as the run fills them: the source marks and counts, the
// file's first line and description, the leading areas, the status and notice lines. What needs
// the terminal itself (waiting for Enter, the stop, warnings kept for later) is left to the
// interactive view built on this one.
class PanesView : public RunView {
 public:
  PanesView(Screen& screen, const RunFacts& facts) : screen_(screen), facts_(facts) {}

  void Report(std::string_view text, int colour) override;
  void Notice(std::string_view text) override;
  void SourceAreaStarted(int k) override;
  void EntryShown(int k) override;
  void DescriptionLine(int lineNumber, std::string_view line) override;
  void LinesMade(const std::vector<std::string>& lines) override;
  void NewLeader(int leader, int area, int count) override;
  void PlacedCountShown(int area) override;

 protected:
  Screen& screen() { return screen_; }
  const RunFacts& facts() const { return facts_; }

 private:
  Screen& screen_;
  const RunFacts& facts_;
};

// The number of destination areas the AreaPane lists: at most nine.
int ListedAreaCount(const RunFacts& facts);

}  // namespace kovra
