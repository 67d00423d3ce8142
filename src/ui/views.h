#pragma once

#include "platform/console.h"
#include "run/runview.h"

namespace kovra {

// The views of the real program: the batch console, and the interactive screen.
class RealViewFactory : public ViewFactory {
 public:
  explicit RealViewFactory(Console& console) : console_(console) {}
  std::unique_ptr<RunView> MakeBatchView() override;
  std::unique_ptr<RunView> MakePlanView() override;
  std::unique_ptr<RunView> MakeJsonPlanView() override;
  std::unique_ptr<RunView> MakeInteractiveView(const RunFacts& facts, std::string& whyNot) override;

 private:
  Console& console_;
};

}  // namespace kovra
