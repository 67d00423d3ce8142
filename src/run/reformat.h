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

// description: the entry's description text with leading blanks removed (pieces each followed by
// one blank); infoText: infoLineCount pieces of exactly 41 characters each; entryHead: columns 1-34
// of the first line.
ReformatResult ReformatDescription(std::string_view description, std::string_view infoText,
                                   int infoLineCount, std::string_view entryHead);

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
