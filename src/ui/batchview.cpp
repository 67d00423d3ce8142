/*
 * Prints a run's decisions, and a plan's reasons and totals, as console lines. Methods that change
 * the colour set it back to green before they return, and the others rely on that. Warnings and
 * the cause of an abort go to the error stream through ErrorStreamLine. The plan_ flag splits the
 * behaviour: Notice and Summarised print only for a plan, Stopped only for a real run. Explained
 * and Summarised decide nothing; they format results handed to them.
 */
#include "ui/batchview.h"

#include <algorithm>

#include "platform/cp437.h"
#include "ui/screen.h"

namespace kovra {

std::string ErrorStreamLine(std::string_view cp437) {
  return "kovra: " + Cp437ToUtf8(cp437);
}

void BatchView::Title(std::string_view title) {
  console_.PrintLine("");
  console_.SetColour(kMagenta, kBlack);
  console_.PrintLine(title);
  console_.SetColour(kGreen, kBlack);
}

void BatchView::Report(std::string_view text, int colour) {
  console_.SetColour(colour, kBlack);
  console_.PrintLine(text);
  console_.SetColour(kGreen, kBlack);
}

void BatchView::Notice(std::string_view text) {
  if (plan_) console_.PlainLine(text);
}

void BatchView::Warning(std::string_view text) {
  console_.ErrorLine(ErrorStreamLine(text));
}

void BatchView::Stopped(const std::vector<std::string>& lines) {
  if (plan_) return;  // a plan stopped has made no stop files
  console_.ClearScreen();
  console_.PrintLine("");
  for (const std::string& line : lines) console_.PrintLine(line);
}

// The message goes to the console and the cause to the error stream alone. Green is restored in
// between, so red covers just the message.
void BatchView::Aborted(std::string_view message, std::string_view cause) {
  console_.SetColour(kRed, kBlack);
  console_.PrintLine(message);
  console_.SetColour(kGreen, kBlack);
  console_.ErrorLine(ErrorStreamLine(cause));
}

namespace {

// A keyword as a keyword file would hold it: in double quotes when it has blanks or commas at all,
// or is empty.
void AppendShown(std::string& out, std::string_view keyword) {
  // A byte at a time: find_first_of searches the two marks once for every byte of the keyword,
  // and a plan shows a few keywords for every entry.
  bool plain = !keyword.empty();
  // Once false, plain stays false. An empty keyword starts out false and so appears as two quotes
  // instead of vanishing from a list.
  for (char c : keyword) plain = plain && c != ' ' && c != ',';
  if (!plain) out += '"';
  out += keyword;
  if (!plain) out += '"';
}

std::string Shown(std::string_view keyword) {
  std::string text;
  AppendShown(text, keyword);
  return text;
}

std::string KeywordList(const std::vector<std::string>& keywords) {
  std::string text;
  for (const std::string& k : keywords) {
    // An empty text reliably means that no keyword came before, since AppendShown adds at least
    // the two quotes.
    if (!text.empty()) text += ", ";
    AppendShown(text, k);
  }
  return text;
}

std::string AreaLabel(int area, const std::string& directory) {
  return LastDigits(area, 2) + " " + directory;
}

// "    decided by ...", made in `line`.
void RuleText(std::string& line, const MatchExplanation& why) {
  using Rule = MatchExplanation::Rule;
  // Replaces what the caller's buffer held, so the line of an earlier entry cannot leak in.
  line.assign("    decided by ");
  // Area 0 means that no default area was used. With default area 3 and a tie at 2 hits the line
  // reads "decided by the default area 3, as a tie: no single area has the most hits (2)".
  if (why.defaultArea != 0) {
    line += "the default area ";
    line += std::to_string(why.defaultArea);
    line += ", as ";
  }
  // There is no default case: a new Rule needs its own, or its line would stop before giving a
  // reason.
  switch (why.rule) {
    case Rule::SingleWinner:
      line += "one area has the most hits (";
      line += std::to_string(why.bestCount);
      line += ')';
      break;
    case Rule::Tie:
      line += "a tie: no single area has the most hits (";
      line += std::to_string(why.bestCount);
      line += ')';
      break;
    case Rule::UnderLowestLimit:
      line += "the most hits (";
      line += std::to_string(why.bestCount);
      line += ") are under the lowest limit (";
      line += std::to_string(why.lowestLimit);
      line += ')';
      break;
    case Rule::NoHits:
      line += "no keyword hit";
      break;
  }
}

}  // namespace

void BatchView::Explained(const MatchExplanation& why) {
  if (!why.dizDescription.empty())
    console_.PlainLine("    description from FILE_ID.DIZ: " + why.dizDescription);
  // The lines are made in one buffer: a plan prints a few of them for every entry.
  std::string& line = explainedLine_;
  RuleText(line, why);
  console_.PlainLine(line);
  for (const MatchExplanation::Area& a : why.leaders) {
    line.assign("      ");
    line += LastDigits(a.area, 2);
    line += ' ';
    line += a.directory;
    line += ": ";
    line += std::to_string(a.count);
    line += a.count == 1 ? " hit: " : " hits: ";
    // The count is both the number printed and the number of keywords asked for, so the two agree.
    // It must not be negative, as the cast would make it a huge bound.
    for (size_t n = 0; n < static_cast<size_t>(a.count); ++n) {
      if (n != 0) line += ", ";
      AppendShown(line, why.Keyword(a, n));
    }
    console_.PlainLine(line);
  }
}

namespace {

// Per area, the keywords that only punctuation kept from hitting, in keyword-file order.
void PrintPunctuationHints(Console& console, const PlanSummary& s) {
  if (s.punctuationHints.empty()) return;
  console.PlainLine("Keywords that would hit if punctuation next to a word counted:");
  // Pointers are sorted because the summary is const and the hints need not be copied.
  std::vector<const PlanSummary::PunctuationHint*> hints;
  for (const PlanSummary::PunctuationHint& h : s.punctuationHints) hints.push_back(&h);
  std::stable_sort(hints.begin(), hints.end(), [](const auto* a, const auto* b) {
    return a->area != b->area ? a->area < b->area : a->keyword < b->keyword;
  });
  // Areas follow the order of the summary, and a hint whose area is not in s.areas is not printed.
  // Within an area the sort above sets the order.
  for (const PlanSummary::Area& a : s.areas) {
    std::string line;
    for (const PlanSummary::PunctuationHint* h : hints) {
      if (h->area != a.area) continue;
      // A hint for keyword c with mark + in one entry reads "c next to + in 1 entry".
      line += (line.empty() ? "" : ", ") + Shown(h->text) + " next to " + h->marks + " in " +
              std::to_string(h->entries) + (h->entries == 1 ? " entry" : " entries");
    }
    if (!line.empty()) console.PlainLine("  " + AreaLabel(a.area, a.directory) + ": " + line);
  }
}

}  // namespace

void BatchView::Summarised(const PlanSummary& s) {
  if (!plan_) return;
  console_.PlainLine("");
  console_.PlainLine("Plan: " + std::to_string(s.entries) + " entries with their files, " +
                     std::to_string(s.missing) + " missing; ties " + std::to_string(s.ties) +
                     ", under the lowest limit " + std::to_string(s.underLowestLimit) +
                     ", no keyword hit " + std::to_string(s.noHits) + ", by default " +
                     std::to_string(s.byDefault));
  console_.PlainLine("Files each area would receive:");
  // Areas that would receive nothing are listed too, with 0.
  for (const PlanSummary::Area& a : s.areas)
    console_.PlainLine("  " + AreaLabel(a.area, a.directory) + ": " + std::to_string(a.received));
  // This heading appears even when no area has an unused keyword, unlike those for the punctuation
  // hints and the mistakes, which need something to list.
  console_.PlainLine("Keywords that hit no entry of this plan:");
  for (const PlanSummary::Area& a : s.areas)
    if (!a.unusedKeywords.empty())
      console_.PlainLine("  " + AreaLabel(a.area, a.directory) + " (" + a.keywordFile +
                         "): " + KeywordList(a.unusedKeywords));
  PrintPunctuationHints(console_, s);
  if (!s.deadKeywordWarnings.empty()) {
    console_.PlainLine("Mistakes that leave keywords dead:");
    for (const std::string& warning : s.deadKeywordWarnings) console_.PlainLine("  " + warning);
  }
}

}  // namespace kovra
