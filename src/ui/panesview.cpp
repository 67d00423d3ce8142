#include "ui/panesview.h"

#include <algorithm>

namespace kovra {

namespace {

std::string Columns(std::string_view line, size_t first, size_t count) {
  if (first >= line.size()) return "";
  return std::string(line.substr(first, count));
}

}  // namespace

int ListedAreaCount(const RunFacts& facts) {
  return std::min(facts.FileAreaCount(), 9);
}

// The status line is 77 columns wide: a longer message (a reason from an archive) would run over
// the window's frame, so it is cut there; the log and the batch console keep it whole.
void PanesView::Report(std::string_view text, int) {
  screen_.PutText(text.substr(0, 77), 23, 3, kStatusAttr);
}

void PanesView::Notice(std::string_view text) {
  screen_.PutText(text, 22, 2, kStatusAttr);
}

void PanesView::SourceAreaStarted(int k) {
  auto line = [&](int area, int attr) {
    screen_.PutText(std::string(facts_.SourceDirectory(area)) + "*.*", area + 15, 5, attr);
  };
  line(k, kSourceMarkAttr);
  int previous = k == 1 ? facts_.SourceAreaCount() : k - 1;
  if (previous != k) line(previous, kSourcePathAttr);
}

void PanesView::EntryShown(int k) {
  const std::string_view first = facts_.EntryFirstLine();
  for (int row = 2; row <= 20; ++row)
    screen_.PutText(std::string(41, ' '), row, 38, kDescriptionAttr);
  for (int row = 2; row <= ListedAreaCount(facts_) + 1; ++row)
    screen_.PutText(std::string(30, ' '), row, 2, kAreaNumberAttr);
  screen_.PutText(LastDigits(facts_.HandledCount(k), 3), k + 15, 32, kSourcePathAttr);
  screen_.PutText(Columns(first, 0, 32), 13, 3, kFileInfoAttr);
  if (!facts_.Reformats()) screen_.PutText(Columns(first, 34, 41), 2, 38, kDescriptionAttr);
  screen_.PutText(std::string(77, ' '), 23, 3, kStatusAttr);
}

void PanesView::DescriptionLine(int lineNumber, std::string_view line) {
  screen_.PutText(Columns(line, 34, 41), lineNumber + 1, 38, kDescriptionAttr);
}

void PanesView::LinesMade(const std::vector<std::string>& lines) {
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string text = Columns(lines[n], 34, 41);
    text.resize(41, ' ');
    screen_.PutText(text, static_cast<int>(n) + 2, 38, kDescriptionAttr);
  }
}

void PanesView::NewLeader(int leader, int area, int count) {
  int row = (leader - 1) % 9 + 2;
  const std::string_view directory = facts_.FileAreaDirectory(area);
  screen_.PutText(LastDigits(area, 2) + " ", row, 2, kAreaNumberAttr);
  screen_.PutText(directory, row, 5, kAreaPathAttr);
  screen_.PutText(" " + std::to_string(count), row, static_cast<int>(directory.size()) + 6,
                  kSourceMarkAttr);
}

void PanesView::PlacedCountShown(int area) {
  // Rows below the pane belong to other windows: only the nine listed areas show their count.
  if (area < 1 || area > ListedAreaCount(facts_)) return;
  screen_.PutText(LastDigits(facts_.PlacedCount(area), 3), area + 1, 32, kAreaNumberAttr);
}

}  // namespace kovra
