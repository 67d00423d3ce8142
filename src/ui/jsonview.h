#pragma once

#include <string>
#include <vector>

#include "run/jsonreport.h"
#include "ui/batchview.h"

namespace kovra {

// The view of a plan with /JSON: standard output carries only JSON, one object per decision and
// then one for the summary, which also holds the notices about areas and the warnings, told on
// standard error as ever.
class JsonPlanView : public BatchView {
 public:
  explicit JsonPlanView(Console& console) : BatchView(console, true), console_(console) {}

  void Title(std::string_view) override {}
  void Report(std::string_view, int) override {}
  void Notice(std::string_view text) override { notices_.emplace_back(text); }
  void Warning(std::string_view text) override;
  void Aborted(std::string_view message, std::string_view cause) override;
  void Explained(const MatchExplanation&) override {}
  void Decided(const Decision& decision) override;
  void Summarised(const PlanSummary& summary) override;

 private:
  Console& console_;
  std::vector<std::string> notices_;
  std::vector<std::string> warnings_;
  JsonStrings strings_;
};

}  // namespace kovra
