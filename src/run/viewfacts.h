#pragma once

#include "run/runview.h"

namespace kovra {

struct Run;

// The facts a view reads, answered from the run's state as it stands at each question.
class RunStateFacts final : public RunFacts {
 public:
  explicit RunStateFacts(const Run& run) : run_(run) {}

  int SourceAreaCount() const override;
  int FileAreaCount() const override;
  std::string_view SourceDirectory(int k) const override;
  std::string_view FileAreaDirectory(int area) const override;
  int HandledCount(int k) const override;
  int PlacedCount(int area) const override;
  std::string_view EntryFirstLine() const override;
  bool Reformats() const override;
  int DefaultArea() const override;

 private:
  const Run& run_;
};

}  // namespace kovra
