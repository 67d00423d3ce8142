#include "ui/views.h"

#include "ui/batchview.h"

namespace kovra {

std::unique_ptr<RunView> RealViewFactory::MakeBatchView() {
  return std::make_unique<BatchView>(console_);
}

std::unique_ptr<RunView> RealViewFactory::MakePlanView() {
  return std::make_unique<BatchView>(console_, true);
}

std::unique_ptr<RunView> RealViewFactory::MakeInteractiveView(Run&, std::string& whyNot) {
  whyNot = "the interactive screen is not part of this build; start Kovra with /BATCH";
  return nullptr;
}

}  // namespace kovra
