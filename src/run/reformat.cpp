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

bool InSet(std::string_view set, char c) {
  return set.find(c) != std::string_view::npos;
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
std::size_t CutLongWord(std::string_view text, std::size_t start, std::vector<std::string>& lines) {
  const std::size_t wordEnd = std::min(text.find(' ', start), text.size());
  for (std::size_t piece = start; piece < wordEnd; piece += kLineWidth) {
    lines.emplace_back(text.substr(piece, std::min(kLineWidth, wordEnd - piece)));
  }
  return wordEnd + 1;
}

std::string InfoPiece(std::string_view infoText, std::size_t index) {
  const std::size_t offset = index * kLineWidth;
  std::string piece(offset < infoText.size() ? infoText.substr(offset, kLineWidth) : "");
  piece.resize(kLineWidth, ' ');
  return piece;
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

std::string HeadColumns(std::string_view entryHead) {
  std::string head(entryHead.substr(0, kTextColumn));
  head.resize(kTextColumn, ' ');
  return head;
}

// Info pieces follow whatever is stored so far, the last one allowed on line 18.
void AppendInfoPieces(std::string_view infoText, int infoLineCount,
                      std::vector<std::string>& lines) {
  const std::string indent(kTextColumn, ' ');
  for (int k = 0; k < infoLineCount && lines.size() < kMaxInfoLineNumber; ++k) {
    lines.push_back(indent + InfoPiece(infoText, static_cast<std::size_t>(k)));
  }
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

std::string Clean(std::string_view description) {
  std::string result;
  char previous = ' ';
  char beforePrevious = '.';
  for (const char c : description) {
    const auto code = static_cast<unsigned char>(c);
    if ((c == ' ' && previous == ' ') || code <= 27 || code >= 125) continue;
    const bool tripled = c == previous && c == beforePrevious && !IsDigit(c);
    const bool repeated = c == previous && InSet(kRepeatSet, c);
    if (!tripled && !repeated) result.push_back(c);
    beforePrevious = previous;
    previous = c;
  }
  return result;
}

std::string_view Strip(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kLeadSet);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::vector<std::string> Wrap(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lineEnd = FindLineEnd(text, start);
    if (lineEnd == std::string_view::npos) {
      start = CutLongWord(text, start, lines);
      continue;
    }
    lines.emplace_back(text.substr(start, lineEnd - start));
    start = lineEnd + 1;
  }
  return lines;
}

std::string Justify(std::string_view line) {
  if (line.size() < kMinJustified || line.size() >= kLineWidth) return std::string(line);
  const auto gaps = static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
  const std::size_t startExtra = kLineWidth - line.size();
  const std::size_t share = (startExtra > 2 && gaps > 0) ? startExtra / gaps : 0;
  // While the shares alone fall short, each gap takes one blank more until the extra runs out.
  const bool remainder = gaps * share < startExtra;
  std::size_t extra = startExtra;
  std::string result;
  for (const char c : line) {
    result.push_back(c);
    if (c != ' ' || extra == 0) continue;
    std::size_t added = share > 0 ? std::min(share, extra) : 1;
    if (share > 0 && remainder && extra > added) ++added;
    result.append(added, ' ');
    extra -= added;
  }
  return result;
}

ReformatResult ReformatDescription(std::string_view description, std::string_view infoText,
                                   int infoLineCount, std::string_view entryHead) {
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
  const std::string cleaned = Clean(description);
  const std::vector<std::string> wrapped = Wrap(Strip(cleaned));
  const std::size_t stored = std::min(wrapped.size(), kMaxDescriptionLines - (factsAlone ? 1 : 0));

  ReformatResult result;
  const std::string indent(kTextColumn, ' ');
  if (factsAlone) {
    result.lines.emplace_back(entryHead);
    for (std::size_t n = 0; n < stored; ++n) result.lines.push_back(indent + Justify(wrapped[n]));
  } else {
    // Line 1 carries the file name even when no description is left.
    result.lines.push_back(HeadColumns(entryHead) + (stored > 0 ? Justify(wrapped[0]) : ""));
    for (std::size_t n = 1; n < stored; ++n) result.lines.push_back(indent + Justify(wrapped[n]));
  }
  result.descriptionLineCount = static_cast<int>(stored);

  AppendInfoPieces(infoText, infoLineCount, result.lines);
  return result;
}

}  // namespace kovra
