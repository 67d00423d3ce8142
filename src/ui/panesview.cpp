#include "ui/panesview.h"

#include <algorithm>

#include "run/runstate.h"

namespace kovra {

namespace {

std::string Columns(std::string_view line, size_t first, size_t count) {
  if (first >= line.size()) return "";
  return std::string(line.substr(first, count));
}

}  // namespace

int ListedAreaCount(const Run& run) {
  return std::min(static_cast<int>(run.dests.size()), 9);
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
    screen_.PutText(run_.Source(area).directory + "*.*", area + 15, 5, attr);
  };
  line(k, kSourceMarkAttr);
  int previous = k == 1 ? static_cast<int>(run_.sources.size()) : k - 1;
  if (previous != k) line(previous, kSourcePathAttr);
}

void PanesView::EntryShown(int k) {
  const std::string& first = run_.entry.lines.front();
  for (int row = 2; row <= 20; ++row)
    screen_.PutText(std::string(41, ' '), row, 38, kDescriptionAttr);
  for (int row = 2; row <= ListedAreaCount(run_) + 1; ++row)
    screen_.PutText(std::string(30, ' '), row, 2, kAreaNumberAttr);
  screen_.PutText(LastDigits(run_.Source(k).handledCount, 3), k + 15, 32, kSourcePathAttr);
  screen_.PutText(Columns(first, 0, 32), 13, 3, kFileInfoAttr);
  if (!run_.options.reformat) screen_.PutText(Columns(first, 34, 41), 2, 38, kDescriptionAttr);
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
  const std::string& directory = run_.Dest(area).directory;
  screen_.PutText(LastDigits(area, 2) + " ", row, 2, kAreaNumberAttr);
  screen_.PutText(directory, row, 5, kAreaPathAttr);
  screen_.PutText(" " + std::to_string(count), row, static_cast<int>(directory.size()) + 6,
                  kSourceMarkAttr);
}

void PanesView::PlacedCountShown(int area) {
  // Rows below the pane belong to other windows: only the nine listed areas show their count.
  if (area < 1 || area > ListedAreaCount(run_)) return;
  screen_.PutText(LastDigits(run_.Dest(area).placedCount, 3), area + 1, 32, kAreaNumberAttr);
}

}  // namespace kovra
