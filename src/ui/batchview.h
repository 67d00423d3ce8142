#pragma once

#include "platform/console.h"
#include "run/runview.h"

namespace kovra {

// The view of a /BATCH run: decisions as coloured console lines, warnings on standard error,
// nothing of the panes.
class BatchView : public RunView {
 public:
  // A plan's view also shows the area notices, which a real run only logs.
  explicit BatchView(Console& console, bool plan = false) : console_(console), plan_(plan) {}

  void Text(std::string_view line) override { console_.PlainLine(line); }
  void Title(std::string_view title) override;
  void Report(std::string_view text, int colour) override;
  void Notice(std::string_view text) override;
  void Warning(std::string_view text) override;
  void SourceAreaStarted(int) override {}
  void EntryShown(int) override {}
  void DescriptionLine(int, std::string_view) override {}
  void LinesMade(const std::vector<std::string>&) override {}
  void NewLeader(int, int, int) override {}
  void PlacedCountShown(int) override {}
  // A plan decides nothing by hand: nobody is waited for.
  bool WaitForEnter() override { return !plan_ && console_.WaitForEnter(); }
  void Refresh() override {}
  void Flush() override { console_.Flush(); }
  void Stopped(const std::vector<std::string>& lines) override;
  void Aborted(std::string_view message, std::string_view cause) override;
  bool Explains() const override { return plan_; }
  void Explained(const MatchExplanation& why) override;
  void Summarised(const PlanSummary& summary) override;

 private:
  Console& console_;
  bool plan_;
  std::string explainedLine_;  // kept for its room
};

// "kovra: " and the text as UTF-8: every line Kovra writes to standard error has this form.
std::string ErrorStreamLine(std::string_view cp437);

}  // namespace kovra
