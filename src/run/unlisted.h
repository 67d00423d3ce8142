#pragma once

// Uploads that no entry of their area's list names (copied in by hand, by FTP, by another node):
// each gets an entry of its own in the list before the area is sorted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "run/runstate.h"

namespace kovra {

// Where a list writes the facts of its entries (columns counted from 0), as its entries show.
struct FactsLayout {
  enum class DateOrder { MonthDayYear, DayMonthYear, YearMonthDay };
  size_t sizeStart = 15;  // where a left-aligned size begins
  size_t sizeEnd = 20;    // the column after a right-aligned size
  bool sizeLeft = false;
  bool sizeGrouped = false;  // 1,234,567
  size_t dateStart = 22;
  DateOrder order = DateOrder::MonthDayYear;
  char separator = '-';
  bool longYear = false;  // 12-25-2026 rather than 12-25-26
};

// Learns a list's layout from the first lines of its entries, the latest entry that shows a size
// and a date deciding. A list without one keeps the layout above.
class LayoutLearner {
 public:
  void See(std::string_view firstLine);
  FactsLayout Layout() const;

 private:
  FactsLayout layout_;
  bool seen_ = false;
  size_t lastSizeStart_ = 0, lastSizeEnd_ = 0;
  bool alignmentKnown_ = false;
  bool dayFirstSeen_ = false;
};

// The facts of a file in `layout`: its name, its size and its date.
std::string FactsOf(const FactsLayout& layout, std::string_view name, uint64_t size,
                    const LocalDateTime& date);

// The lines of a new entry: the facts, then the description from column 35, wrapped at 41
// columns onto continuation lines.
std::vector<std::string> NewEntryLines(const std::string& facts, std::string_view description);

// Whether `name` can stand in a list as a DOS file name: eight characters at most, a dot and
// three at most, of the characters DOS allows, and no device name. Letters of either case.
bool IsDosFileName(std::string_view name);

// The description that the new entry of the upload at `uploadHost` gets: with /DIZ, the text of
// the archive's FILE_ID.DIZ on one line (the entry wraps it), else none.
std::string DescriptionOfUnlistedUpload(Run& run, const std::string& uploadHost);

// Before source area k (whose list exists) is sorted: every upload of its directory that no entry
// names gets an entry appended to the list, recorded in the area's journal first. False when the
// list could not be made durable with them: then the area is not sorted in this run.
bool AddUnlistedUploads(Run& run, int k);

}  // namespace kovra
