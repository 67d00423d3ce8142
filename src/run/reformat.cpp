#include "run/reformat.h"

#include <algorithm>
#include <cstddef>

namespace kovra {

namespace {

constexpr std::size_t kLineWidth = 41;
constexpr std::size_t kTextColumn = 34;  // the text of every line starts after this many columns
constexpr std::size_t kMaxDescriptionLines = 19;
constexpr std::size_t kMaxInfoLineNumber = 18;
constexpr std::size_t kMinJustified = 26;

// Punctuation whose runs collapse to one character.
constexpr std::string_view kRepeatSet = "-><=_.*+|\\/&^%$#@!~:;}]";
// What a description may not start with.
constexpr std::string_view kLeadSet = " -><=_.*+|\\/&^%$#@!~:;}][\"";
static_assert(kRepeatSet.size() == 23 && kLeadSet.size() == 26);

// The repeatable marks as a table: Clean asks for every byte of every description.
struct RepeatTable {
  bool marks[256] = {};
  constexpr RepeatTable() {
    for (char c : kRepeatSet) marks[static_cast<unsigned char>(c)] = true;
  }
};
constexpr RepeatTable kRepeatTable;

bool IsRepeatMark(char c) {
  return kRepeatTable.marks[static_cast<unsigned char>(c)];
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Where the line starting at `start` ends: the last blank less than 42 columns on, with the end of
// the text counting as a blank so that a missing final blank loses no word. npos when the first
// word alone is longer than a line.
std::size_t FindLineEnd(std::string_view text, std::size_t start) {
  std::size_t lineEnd = std::string_view::npos;
  for (std::size_t from = start; from < text.size();) {
    const std::size_t blank = std::min(text.find(' ', from), text.size());
    if (blank - start > kLineWidth) break;
    lineEnd = blank;
    from = blank + 1;
  }
  return lineEnd;
}

// Cuts the word at `start` into full-width pieces; returns where the next line starts.
std::size_t CutLongWord(std::string_view text, std::size_t start,
                        std::vector<std::string_view>& lines) {
  const std::size_t wordEnd = std::min(text.find(' ', start), text.size());
  for (std::size_t piece = start; piece < wordEnd; piece += kLineWidth) {
    lines.push_back(text.substr(piece, std::min(kLineWidth, wordEnd - piece)));
  }
  return wordEnd + 1;
}

// Wrap, as views into `text`: the lines are copied once, into the entry's own lines.
void WrapViews(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lineEnd = FindLineEnd(text, start);
    if (lineEnd == std::string_view::npos) {
      start = CutLongWord(text, start, lines);
      continue;
    }
    lines.push_back(text.substr(start, lineEnd - start));
    start = lineEnd + 1;
  }
}

// Justify, appended to `out`.
void AppendJustified(std::string& out, std::string_view line) {
  if (line.size() < kMinJustified || line.size() >= kLineWidth) {
    out += line;
    return;
  }
  const auto gaps = static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
  const std::size_t startExtra = kLineWidth - line.size();
  const std::size_t share = (startExtra > 2 && gaps > 0) ? startExtra / gaps : 0;
  // While the shares alone fall short, each gap takes one blank more until the extra runs out.
  const bool remainder = gaps * share < startExtra;
  std::size_t extra = startExtra;
  // The justified line is at most a line wide: it is written byte by byte into room made once.
  const std::size_t start = out.size();
  out.resize(start + kLineWidth);
  char* to = out.data() + start;
  // Each blank is followed by the blanks that its gap takes.
  for (const char c : line) {
    *to++ = c;
    if (c != ' ' || extra == 0) continue;
    std::size_t added = share > 0 ? std::min(share, extra) : 1;
    if (share > 0 && remainder && extra > added) ++added;
    to = std::fill_n(to, added, ' ');
    extra -= added;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

// Line `n` of the lines being made, emptied: the string an earlier entry left there when there
// is one, so that its room is used again.
std::string& NewLine(std::vector<std::string>& lines, std::size_t n) {
  if (n < lines.size()) {
    lines[n].clear();
  } else {
    lines.emplace_back();
  }
  lines[n].reserve(kTextColumn + kLineWidth);
  return lines[n];
}

// Info piece `index`, padded to a full line, appended to `out`.
void AppendInfoPiece(std::string& out, std::string_view infoText, std::size_t index) {
  const std::size_t offset = index * kLineWidth;
  const std::string_view piece =
      offset < infoText.size() ? infoText.substr(offset, kLineWidth) : std::string_view();
  out += piece;
  out.append(kLineWidth - piece.size(), ' ');
}

constexpr std::size_t kLongestDosName = 12;

// Digits, with the marks of sizes and dates around them.
bool LooksLikeFact(std::string_view word) {
  bool digit = false;
  for (const char c : word) {
    if (IsDigit(c)) {
      digit = true;
    } else if (std::string_view("-/.,:[]()KMGBkmgb").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::string_view EntryFacts(std::string_view firstLine) {
  if (firstLine.size() <= kTextColumn) return firstLine;
  const std::size_t nameLength = std::min(firstLine.find(' '), firstLine.size());
  const bool crossing = firstLine[kTextColumn - 1] != ' ' && firstLine[kTextColumn] != ' ';
  // A DOS name with the columns kept: the facts are what the columns hold.
  if (!crossing && nameLength <= kLongestDosName) return firstLine.substr(0, kTextColumn);
  std::size_t end =
      crossing ? std::min(firstLine.find(' ', kTextColumn), firstLine.size()) : kTextColumn;
  for (;;) {
    const std::size_t start = firstLine.find_first_not_of(' ', end);
    if (start == std::string_view::npos) break;
    const std::size_t stop = std::min(firstLine.find(' ', start), firstLine.size());
    if (!LooksLikeFact(firstLine.substr(start, stop - start))) break;
    end = stop;
  }
  return firstLine.substr(0, end);
}

bool FactsStandAlone(std::string_view entryHead) {
  return entryHead.size() > kTextColumn;
}

namespace {

void CleanInto(std::string_view description, std::string& result) {
  // Written by index into a string of the description's length: the text only ever shrinks.
  result.resize(description.size());
  std::size_t kept = 0;
  char previous = ' ';
  char beforePrevious = '.';
  for (const char c : description) {
    const auto code = static_cast<unsigned char>(c);
    if (code <= 27 || code >= 125) continue;
    if (c == previous) {
      if (c == ' ') continue;
      const bool tripled = c == beforePrevious && !IsDigit(c);
      if (tripled || IsRepeatMark(c)) {
        beforePrevious = previous;
        continue;
      }
    }
    result[kept++] = c;
    beforePrevious = previous;
    previous = c;
  }
  result.resize(kept);
}

}  // namespace

std::string Clean(std::string_view description) {
  std::string result;
  CleanInto(description, result);
  return result;
}

std::string_view Strip(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kLeadSet);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::vector<std::string> Wrap(std::string_view text) {
  std::vector<std::string_view> views;
  WrapViews(text, views);
  return {views.begin(), views.end()};
}

std::string Justify(std::string_view line) {
  std::string result;
  AppendJustified(result, line);
  return result;
}

int ReformatDescriptionInto(std::vector<std::string>& lines, std::string_view description,
                            std::string_view infoText, int infoLineCount,
                            std::string_view entryHead) {
  const bool factsAlone = FactsStandAlone(entryHead);
  if (factsAlone) {
    // The first line's text from column 35 begins with the facts' overflow; it is no description.
    std::string_view overflow = entryHead.substr(kTextColumn);
    overflow.remove_prefix(std::min(overflow.find_first_not_of(' '), overflow.size()));
    if (description.substr(0, overflow.size()) == overflow) {
      description.remove_prefix(overflow.size());
      description.remove_prefix(std::min(description.find_first_not_of(' '), description.size()));
    }
  }
  // Kept from entry to entry: every entry of a reformatting run comes through here.
  thread_local std::string cleaned;
  thread_local std::vector<std::string_view> wrapped;
  CleanInto(description, cleaned);
  WrapViews(Strip(cleaned), wrapped);
  const std::size_t stored = std::min(wrapped.size(), kMaxDescriptionLines - (factsAlone ? 1 : 0));

  std::size_t n = 0;
  std::string& first = NewLine(lines, 0);
  if (factsAlone) {
    first = entryHead;
  } else {
    // Line 1 carries the file name even when no description is left.
    first = entryHead.substr(0, kTextColumn);
    first.resize(kTextColumn, ' ');
    if (stored > 0) AppendJustified(first, wrapped[n++]);
  }
  std::size_t made = 1;
  for (; n < stored; ++n) {
    // A description line: the blank columns before the text, then the text justified.
    std::string& line = NewLine(lines, made++);
    line.append(kTextColumn, ' ');
    AppendJustified(line, wrapped[n]);
  }
  // Info pieces follow whatever is stored so far, the last one allowed on line 18.
  for (int k = 0; k < infoLineCount && made < kMaxInfoLineNumber; ++k) {
    std::string& line = NewLine(lines, made++);
    line.append(kTextColumn, ' ');
    AppendInfoPiece(line, infoText, static_cast<std::size_t>(k));
  }
  lines.resize(made);
  return static_cast<int>(stored);
}

ReformatResult ReformatDescription(std::string_view description, std::string_view infoText,
                                   int infoLineCount, std::string_view entryHead) {
  ReformatResult result;
  result.descriptionLineCount =
      ReformatDescriptionInto(result.lines, description, infoText, infoLineCount, entryHead);
  return result;
}

}  // namespace kovra
