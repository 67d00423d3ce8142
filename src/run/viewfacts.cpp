/*
 * Answers a view's questions straight from the Run it refers to, so an answer can differ from one
 * call to the next. The Run must outlive this object.
 */
#include "run/viewfacts.h"

#include "run/runstate.h"

namespace kovra {

int RunStateFacts::SourceAreaCount() const {
  return static_cast<int>(run_.sources.size());
}

int RunStateFacts::FileAreaCount() const {
  return static_cast<int>(run_.dests.size());
}

std::string_view RunStateFacts::SourceDirectory(int k) const {
  return run_.Source(k).directory;
}

std::string_view RunStateFacts::FileAreaDirectory(int area) const {
  return run_.Dest(area).directory;
}

int RunStateFacts::HandledCount(int k) const {
  return run_.Source(k).handledCount;
}

int RunStateFacts::PlacedCount(int area) const {
  return run_.Dest(area).placedCount;
}

// Needs an entry with at least one line, as front() on an empty container is undefined.
std::string_view RunStateFacts::EntryFirstLine() const {
  return run_.entry.lines.front();
}

bool RunStateFacts::Reformats() const {
  return run_.options.reformat;
}

int RunStateFacts::DefaultArea() const {
  return run_.options.defaultArea;
}

}  // namespace kovra
