#include "ui/jsonview.h"

#include "run/jsonreport.h"

namespace kovra {

void JsonPlanView::Aborted(std::string_view message, std::string_view cause) {
  console_.ErrorLine(ErrorStreamLine(message));
  console_.ErrorLine(ErrorStreamLine(cause));
}

void JsonPlanView::Decided(const Decision& decision) {
  console_.DataLine(DecisionJson(decision, nullptr));
}

void JsonPlanView::Summarised(const PlanSummary& summary) {
  console_.DataLine(SummaryJson(summary, notices_));
}

}  // namespace kovra
