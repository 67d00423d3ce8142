/*
 * Writes each decision as JSON at once and holds notices and warnings for the summary.
 */
#include "ui/jsonview.h"

namespace kovra {

void JsonPlanView::Aborted(std::string_view message, std::string_view cause) {
  console_.ErrorLine(ErrorStreamLine(message));
  console_.ErrorLine(ErrorStreamLine(cause));
}

void JsonPlanView::Warning(std::string_view text) {
  BatchView::Warning(text);
  warnings_.emplace_back(text);
}

void JsonPlanView::Decided(const Decision& decision) {
  console_.DataLine(DecisionJson(decision, nullptr, strings_));
}

// Must come last: notices or warnings added later would miss the object.
void JsonPlanView::Summarised(const PlanSummary& summary) {
  console_.DataLine(SummaryJson(summary, notices_, warnings_));
}

}  // namespace kovra
