// The reformatter on any entry: the fuzzed bytes are an entry's lines (its first line, then
// continuation lines), gathered into the description, the info pieces and the head as the list
// scan gathers them. Afterwards:
//   - line 1 is the head in columns 1-34, every other line starts with 34 blanks, none is longer
//     than 75 characters;
//   - at most 19 description lines, then as many info pieces as fit up to line 18, verbatim and
//     in order;
//   - the description lines hold the cleaned, stripped text with only blanks changed, and none of
//     the characters that cleaning drops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "run/listformat.h"
#include "run/reformat.h"
#include "run/scan.h"

namespace {

constexpr size_t kTextColumn = 34;
constexpr size_t kWidth = 41;

struct Gathered {
  std::string head;
  std::string description;
  std::string info;
  int infoCount = 0;
};

std::string Trim(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

std::string_view From35(std::string_view line, size_t count = std::string_view::npos) {
  return line.size() > kTextColumn ? line.substr(kTextColumn, count) : std::string_view();
}

Gathered Gather(const std::vector<std::string>& lines) {
  Gathered g;
  g.head = lines.front().substr(0, kTextColumn);
  g.description = Trim(From35(lines.front())) + " ";
  for (size_t n = 1; n < lines.size(); ++n) {
    if (kovra::IsInfoLine(lines[n])) {
      std::string piece(From35(lines[n], kWidth));
      piece.resize(kWidth, ' ');
      g.info += piece;
      ++g.infoCount;
    } else {
      g.description += Trim(From35(lines[n])) + " ";
    }
  }
  g.description.erase(0, std::min(g.description.find_first_not_of(' '), g.description.size()));
  return g;
}

// The bytes split into lines at CR LF, a lone CR or a lone LF; continuation lines get their two
// leading blanks.
std::vector<std::string> EntryLines(std::string_view bytes) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\r' && c != '\n') {
      lines.back() += c;
      continue;
    }
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    lines.emplace_back("  ");
  }
  return lines;
}

std::string NonBlanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

void CheckLines(const Gathered& g, const kovra::ReformatResult& r) {
  FUZZ_CHECK(!r.lines.empty() && r.lines.size() <= 19);
  FUZZ_CHECK(r.descriptionLineCount >= 0 && r.descriptionLineCount <= 19);
  const auto described = static_cast<size_t>(r.descriptionLineCount);
  FUZZ_CHECK(described <= r.lines.size());
  std::string head = g.head;
  head.resize(kTextColumn, ' ');
  FUZZ_CHECK(r.lines.front().starts_with(head));
  for (size_t n = 0; n < r.lines.size(); ++n) {
    FUZZ_CHECK(r.lines[n].size() >= kTextColumn && r.lines[n].size() <= kTextColumn + kWidth);
    if (n > 0) FUZZ_CHECK(r.lines[n].starts_with(std::string(kTextColumn, ' ')));
  }
  // Info pieces follow the description lines (or the head line when there are none), as many as
  // fit up to line 18.
  const size_t firstInfo = std::max<size_t>(described, 1);
  const size_t pieces = r.lines.size() - firstInfo;
  const size_t room = firstInfo < 18 ? 18 - firstInfo : 0;
  FUZZ_CHECK(pieces == std::min(static_cast<size_t>(g.infoCount), room));
  for (size_t k = 0; k < pieces; ++k)
    FUZZ_CHECK(r.lines[firstInfo + k].substr(kTextColumn) == g.info.substr(k * kWidth, kWidth));
}

void CheckText(const Gathered& g, const kovra::ReformatResult& r) {
  std::string text;
  for (int n = 0; n < r.descriptionLineCount; ++n) {
    std::string_view line = From35(r.lines[static_cast<size_t>(n)]);
    FUZZ_CHECK(!line.empty() && line.front() != ' ' && line.back() != ' ');
    for (char c : line) {
      const auto code = static_cast<unsigned char>(c);
      FUZZ_CHECK(code > 27 && code < 125);
    }
    text += line;
  }
  const std::string cleaned = NonBlanks(kovra::Strip(kovra::Clean(g.description)));
  if (r.descriptionLineCount < 19) {
    FUZZ_CHECK(NonBlanks(text) == cleaned);
  } else {
    FUZZ_CHECK(cleaned.starts_with(NonBlanks(text)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines =
      EntryLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const Gathered g = Gather(lines);
  const kovra::ReformatResult r =
      kovra::ReformatDescription(g.description, g.info, g.infoCount, g.head);
  CheckLines(g, r);
  CheckText(g, r);
  return 0;
}
