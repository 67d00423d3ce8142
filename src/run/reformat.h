#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct ReformatResult {
  std::vector<std::string>
      lines;  // the rebuilt entry lines: description lines first, then info pieces
  int descriptionLineCount = 0;  // leading lines that hold description text
};

// The facts at the start of an entry's first line (file name, size, date): columns 1 to 34. A
// name that is no DOS name (longer than 12 characters) or a word that runs from column 34 on
// into column 35 may push the facts past the description column: then they go on to the end of
// that word and through the words after it that look like facts (digits with date and size
// marks: 1, 12,345, 1.2M, 12-21-26, [0]), so that a fact is never cut and never taken for words
// of the description. A prefix of `firstLine`.
std::string_view EntryFacts(std::string_view firstLine);

// Whether the facts `entryHead` are too long to share line 1 with the description, so that the
// re-formatted entry gives them line 1 of their own.
bool FactsStandAlone(std::string_view entryHead);

// description: the entry's description text with leading blanks removed (pieces each followed by
// one blank); infoText: infoLineCount pieces of exactly 41 characters each; entryHead: the facts
// of the first line (EntryFacts). Facts that reach past column 34 stand alone on line 1, and
// what of them the description text holds is left out of it.
ReformatResult ReformatDescription(std::string_view description, std::string_view infoText,
                                   int infoLineCount, std::string_view entryHead);

// ReformatDescription into `lines`, whose strings are used again for the new lines (none of the
// texts may lie in them); returns the count of description lines.
int ReformatDescriptionInto(std::vector<std::string>& lines, std::string_view description,
                            std::string_view infoText, int infoLineCount,
                            std::string_view entryHead);

// The steps of ReformatDescription, in the order it applies them.

// Drops codes up to 27 and from 125 up, squeezes blanks, collapses a run of a repeatable
// punctuation mark ("-><=_.*+|\/&^%$#@!~:;}]") to one character and any other run except digits
// to two.
std::string Clean(std::string_view description);

// The text without its leading blanks and punctuation; a view into `text`.
std::string_view Strip(std::string_view text);

// Splits words separated by single blanks into lines of at most 41 characters. A word longer than
// a line is cut into 41-character pieces, each on a line of its own.
std::vector<std::string> Wrap(std::string_view text);

// Widens a line of 26 to 40 characters towards 41 by adding blanks to its gaps from the left.
std::string Justify(std::string_view line);

}  // namespace kovra
