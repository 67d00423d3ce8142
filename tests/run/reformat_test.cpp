/*
 * Checks how a list entry is rebuilt from its head, its description and its info pieces. The
 * description is cleaned, wrapped to 41 characters and justified; it begins in column 35, beside a
 * head padded to 34 columns or under one that is longer, and the info pieces follow it while there
 * is room. Four tables of cases, one for each step, run through a single test. The last part
 * checks where the facts of a first line end, then sorts a whole board of long names to see that
 * facts and description come out whole.
 */
#include "run/reformat.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/sortboard.h"

namespace kovra {
namespace {

// Shorter than the 34 head columns, so line 1 shows the padding.
constexpr std::string_view kHead = "GAME.ZIP     12345 01-02-93";
// The head has 27 characters, so 7 blanks follow it. The subtraction is unsigned: the head must
// not be longer than 34.
const std::string kPaddedHead = std::string(kHead) + std::string(34 - kHead.size(), ' ');

std::string First(std::string_view text) {
  return kPaddedHead + std::string(text);
}
// A continuation line: 34 blanks in place of the head, so that the text begins in column 35.
std::string Indent(std::string_view text) {
  return std::string(34, ' ') + std::string(text);
}

// Pads but never cuts: a text as long as `width` or longer comes back whole.
std::string Padded(const std::string& text, std::size_t width) {
  std::string padded = text;
  if (padded.size() < width) padded.resize(width, ' ');
  return padded;
}

// Exactly 41 characters: a shorter text is padded, a longer one cut.
std::string Piece(std::string_view text) {
  std::string piece(text);
  piece.resize(41, ' ');
  return piece;
}

// Info pieces "# Downloads: 1", "# Downloads: 2", ..., each padded to 41 characters.
std::string InfoPieces(int count) {
  // The pieces are joined without a separator, so two of them are 82 characters and can be told
  // apart by their width alone.
  std::string info;
  for (int k = 1; k <= count; ++k) info += Piece("# Downloads: " + std::to_string(k));
  return info;
}

// A 41-character line of two words that tells which line it is.
std::string NumberedLine(int n) {
  // 4 letters, 2 digits, a blank and 34 characters make 41. A full line is not justified and takes
  // no word from the next, so each numbered line stays a line of its own. The width holds for n
  // from 1 to 99.
  return "Line" + std::string(n < 10 ? "0" : "") + std::to_string(n) +
         " abcdefghijklmnopqrstuvwxyz01234567";
}

std::string NumberedDescription(int count) {
  std::string description;
  for (int n = 1; n <= count; ++n) description += NumberedLine(n) + " ";
  return description;
}

// `count` must be at least 1, as the first line is there in any case, with the head before it.
std::vector<std::string> NumberedLines(int count) {
  std::vector<std::string> lines{First(NumberedLine(1))};
  for (int n = 2; n <= count; ++n) lines.push_back(Indent(NumberedLine(n)));
  return lines;
}

// No character stands next to its like, even where the alphabet starts again, so cleaning leaves
// the word as it is.
std::string LongWord(std::size_t length) {
  std::string word;
  while (word.size() < length) word += "abcdefghijklmnopqrstuvwxyz0123456789";
  word.resize(length);
  return word;
}

// One entry and what must become of it. Fields that a case leaves out keep their defaults: no info
// pieces, and `kHead` as the head.
struct ReformatCase {
  std::string name{};
  std::string description{};
  std::vector<std::string> lines{};
  // Counts the lines that hold description text: neither a head standing alone nor the info
  // pieces.
  int descriptionLineCount = 0;
  std::string infoText{};
  int infoLineCount = 0;
  std::string entryHead = std::string(kHead);
};

void PrintTo(const ReformatCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ReformatCase> CleaningCases() {
  return {
      {.name = "CollapsesRunsAndBlanks",
       .description = "Great  game!!! Really---fun *** 1000 levels... Try it. ",
       .lines = {First("Great game! Really-fun * 1000 levels. Try"), Indent("it.")},
       .descriptionLineCount = 2},
      {.name = "DropsEscapeButKeepsSequence",
       .description = "Cool \x1b[1;31mred\x1b[0m game ",
       .lines = {First("Cool [1;31mred[0m game")},
       .descriptionLineCount = 1},
      {.name = "EscapeAtStartLosesBracketToStrip",
       .description = "\x1b[0mHello there ",
       .lines = {First("0mHello there")},
       .descriptionLineCount = 1},
      {.name = "CutsLetterRunsToTwoKeepsDigits",
       .description = "aaa bbbb 1111 ??? ",
       .lines = {First("aa bb 1111 ??")},
       .descriptionLineCount = 1},
      {.name = "DropsLowAndHighCodes",
       .description = "Tab\there\x7f \x80\xff}~ok\x1c\x1f ",
       .lines = {First("Tabhere ok\x1c\x1f")},
       .descriptionLineCount = 1},
      {.name = "DroppedCodeDoesNotBreakRun",
       .description = "a\ta\ta ",
       .lines = {First("aa")},
       .descriptionLineCount = 1},
      {.name = "StripsCollapsedLeadingPunctuation",
       .description = "---=== SUPER GAME ",
       .lines = {First("SUPER GAME")},
       .descriptionLineCount = 1},
      {.name = "StripsLeadingQuoteKeepsLaterOnes",
       .description = "\"Best\" game \"ever\" ",
       .lines = {First("Best\" game \"ever\"")},
       .descriptionLineCount = 1},
      {.name = "StripsQuoteAndOpeningBracket",
       .description = "\"[Best] game ",
       .lines = {First("Best] game")},
       .descriptionLineCount = 1},
  };
}

// Lines of 26 to 40 characters are widened towards 41, the left gaps first. ShareWithRemainder has
// 34 characters and lacks 7: two gaps take 3 more and the last takes 1. TwentySixEvenShare lacks
// 15, which is 3 for each of 5 gaps. At 39 characters a gap takes one blank only, so a line with a
// single gap ends at 40. A lone word has no gap to widen, and the last line is justified like the
// others.
std::vector<ReformatCase> JustifyCases() {
  return {
      {.name = "ShareWithRemainder",
       .description = "ALPHABET SOUPCANS TRAVELER CARAVAN ",
       .lines = {First("ALPHABET    SOUPCANS    TRAVELER  CARAVAN")},
       .descriptionLineCount = 1},
      {.name = "ShareZeroSixWords",
       .description = "Arcade puzzle racing shooter war game ",
       .lines = {First("Arcade  puzzle  racing  shooter  war game")},
       .descriptionLineCount = 1},
      {.name = "FortyCharacters",
       .description = "Forty character line of text for testing ",
       .lines = {First("Forty  character line of text for testing")},
       .descriptionLineCount = 1},
      {.name = "ThirtyNineCharacters",
       .description = "Thirty nine characters in this one line ",
       .lines = {First("Thirty  nine  characters in this one line")},
       .descriptionLineCount = 1},
      {.name = "ThirtyNineOneGapGetsOneBlank",
       .description = "abcdefghijklmnopqrst abcdefghijklmnopqr ",
       .lines = {First("abcdefghijklmnopqrst  abcdefghijklmnopqr")},
       .descriptionLineCount = 1},
      {.name = "TwentySixEvenShare",
       .description = "A line of twenty six chars ",
       .lines = {First("A    line    of    twenty    six    chars")},
       .descriptionLineCount = 1},
      {.name = "TwentyFiveUnchanged",
       .description = "Exactly twenty five chars ",
       .lines = {First("Exactly twenty five chars")},
       .descriptionLineCount = 1},
      {.name = "FortyOneUnchanged",
       .description = "Exactly forty one characters on this line ",
       .lines = {First("Exactly forty one characters on this line")},
       .descriptionLineCount = 1},
      {.name = "LoneWordUnchanged",
       .description = "abcdefghijklmnopqrstuvwxyz0123 ",
       .lines = {First("abcdefghijklmnopqrstuvwxyz0123")},
       .descriptionLineCount = 1},
      {.name = "LastLineJustified",
       .description =
           "Exactly forty one characters on this line ALPHABET SOUPCANS TRAVELER CARAVAN ",
       .lines = {First("Exactly forty one characters on this line"),
                 Indent("ALPHABET    SOUPCANS    TRAVELER  CARAVAN")},
       .descriptionLineCount = 2},
  };
}

// A word that would end in column 42 goes to the next line: "Exactly forty one characters on this"
// has 36 characters, and a blank and "lineX" would make 42. A word longer than a line starts on a
// new one and is cut at 41, so 100 characters give 41, 41 and 18. The words after it do not join
// its last part, though they would fit. The last word counts even without a blank after it.
std::vector<ReformatCase> WrapCases() {
  const std::string w100 = LongWord(100);
  const std::string w42 = LongWord(42);
  return {
      {.name = "WordEndingInColumn42Wraps",
       .description = "Exactly forty one characters on this lineX more ",
       .lines = {First("Exactly  forty  one  characters  on  this"), Indent("lineX more")},
       .descriptionLineCount = 2},
      {.name = "HundredCharacterWordCut",
       .description = "Intro text " + w100 + " outro words ",
       .lines = {First("Intro text"), Indent(w100.substr(0, 41)), Indent(w100.substr(41, 41)),
                 Indent(w100.substr(82)), Indent("outro words")},
       .descriptionLineCount = 5},
      {.name = "LongWordFirst",
       .description = w100 + " end ",
       .lines = {First(w100.substr(0, 41)), Indent(w100.substr(41, 41)), Indent(w100.substr(82)),
                 Indent("end")},
       .descriptionLineCount = 4},
      {.name = "FortyTwoCharacterWord",
       .description = "Start " + w42 + " end ",
       .lines = {First("Start"), Indent(w42.substr(0, 41)), Indent(w42.substr(41)), Indent("end")},
       .descriptionLineCount = 4},
      {.name = "MissingFinalBlankKeepsLastWord",
       .description = "Last word kept",
       .lines = {First("Last word kept")},
       .descriptionLineCount = 1},
  };
}

std::vector<ReformatCase> StoreCases() {
  std::vector<std::string> seventeen = NumberedLines(17);
  seventeen.push_back(Indent(Piece("# Downloads: 1")));
  std::vector<std::string> emptyWithMany{kPaddedHead};
  for (int k = 1; k <= 17; ++k)
    emptyWithMany.push_back(Indent(Piece("# Downloads: " + std::to_string(k))));
  return {
      {.name = "InfoPiecesFollowDescription",
       .description = "Nice game ",
       .lines = {First("Nice game"), Indent(Piece("# Downloads: 1")),
                 Indent(Piece("# Downloads: 2"))},
       .descriptionLineCount = 1,
       .infoText = InfoPieces(2),
       .infoLineCount = 2},
      {.name = "ShortInfoTextPadded",
       .description = "Nice game ",
       .lines = {First("Nice game"), Indent(Piece("Uploaded By: Al"))},
       .descriptionLineCount = 1,
       .infoText = "Uploaded By: Al",
       .infoLineCount = 1},
      {.name = "SeventeenLinesThreeInfoPieces",
       .description = NumberedDescription(17),
       .lines = seventeen,
       .descriptionLineCount = 17,
       .infoText = InfoPieces(3),
       .infoLineCount = 3},
      {.name = "TwentyFiveLinesKeepNineteen",
       .description = NumberedDescription(25),
       .lines = NumberedLines(19),
       .descriptionLineCount = 19,
       .infoText = InfoPieces(2),
       .infoLineCount = 2},
      {.name = "EmptyDescriptionKeepsHeadAndInfo",
       .description = "",
       .lines = {kPaddedHead, Indent(Piece("# Downloads: 1")), Indent(Piece("# Downloads: 2"))},
       .descriptionLineCount = 0,
       .infoText = InfoPieces(2),
       .infoLineCount = 2},
      {.name = "EmptyDescriptionInfoStopsAtLine18",
       .description = "",
       .lines = emptyWithMany,
       .descriptionLineCount = 0,
       .infoText = InfoPieces(20),
       .infoLineCount = 20},
      {.name = "OnlyPunctuationLeavesHead",
       .description = "--- *** ... !!! \"\" ",
       .lines = {kPaddedHead},
       .descriptionLineCount = 0},
      {.name = "HeadOfFullWidth",
       .description = "Nice game ",
       .lines = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567Nice game"},
       .descriptionLineCount = 1,
       .entryHead = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567"},
      {.name = "HeadPastColumn34StandsAlone",
       .description = "Nice game ",
       .lines = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", Indent("Nice game")},
       .descriptionLineCount = 1,
       .entryHead = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
  };
}

class ReformatTest : public ::testing::TestWithParam<ReformatCase> {};

TEST_P(ReformatTest, RebuildsEntryLines) {
  const ReformatCase& c = GetParam();
  const ReformatResult result =
      ReformatDescription(c.description, c.infoText, c.infoLineCount, c.entryHead);
  EXPECT_EQ(result.lines, c.lines);
  EXPECT_EQ(result.descriptionLineCount, c.descriptionLineCount);
  // The same into the strings of an entry before it, whether it had fewer lines or more.
  for (size_t used : {size_t{1}, c.lines.size() + 3}) {
    // The old strings are 80 characters, longer than the 75 of a head and a full line, so a rest
    // of the old text would show. Starting from one string and from three too many checks that the
    // vector grows and shrinks to the new entry.
    std::vector<std::string> lines(used, std::string(80, 'Q'));
    EXPECT_EQ(
        ReformatDescriptionInto(lines, c.description, c.infoText, c.infoLineCount, c.entryHead),
        c.descriptionLineCount);
    EXPECT_EQ(lines, c.lines) << used << " lines before";
  }
}

// The case's name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<ReformatCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cleaning, ReformatTest, ::testing::ValuesIn(CleaningCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Justify, ReformatTest, ::testing::ValuesIn(JustifyCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Wrap, ReformatTest, ::testing::ValuesIn(WrapCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Store, ReformatTest, ::testing::ValuesIn(StoreCases()), CaseName);

// The blank at the end is kept here, unlike in the finished lines.
TEST(ReformatCleanTest, GivesTheCleanedText) {
  EXPECT_EQ(Clean("Great  game!!! Really---fun *** 1000 levels... Try it. "),
            "Great game! Really-fun * 1000 levels. Try it. ");
}

TEST(EntryFactsTest, WhereTheFactsOfAFirstLineEnd) {
  // A date that begins before column 35 is kept whole: at column 29 it ends in column 36. After a
  // long name the fields decide instead of the columns, so "3D" and "v1.32" behind the date belong
  // to the description.
  const std::pair<std::string, std::string> cases[] = {
      {"GAME.ZIP 123", "GAME.ZIP 123"},
      // A DOS name keeps the columns: column 35 begins the description, digits or not.
      {Padded("GAME.ZIP  12345 12-21-26", 34) + "1999 edition",
       Padded("GAME.ZIP  12345 12-21-26", 34)},
      {Padded("GAME.ZIP", 28) + "12-21-26 Fun", Padded("GAME.ZIP", 28) + "12-21-26"},
      {"quake-arena-demo.zip 1.2M 12/21/2026 [0] Fun", "quake-arena-demo.zip 1.2M 12/21/2026 [0]"},
      {"quake-arena-demo-v1.32.zip 12,345 12-21-26 3D shooter",
       "quake-arena-demo-v1.32.zip 12,345 12-21-26"},
      {"quake-arena-demo-v1.32.zip 12-21-26 v1.32 demo", "quake-arena-demo-v1.32.zip 12-21-26"},
  };
  for (const auto& [line, facts] : cases) EXPECT_EQ(EntryFacts(line), facts) << line;
}

// Long names on a whole run: the entry's facts (name, size, date) whatever their length, with the
// facts ending before, at and after the description column (35).
// A name of `length` characters, told apart from the others by its first letter.
std::string NameOfLength(std::size_t length, char first) {
  // The letter, `length` - 5 characters and ".zip" add up to `length`, which must be at least 5.
  return first + LongWord(length - 5) + ".zip";
}

// `name` followed by a size and a date, or as much of them as fits, so that the facts end in
// column `end`.
std::string FactsEndingIn(const std::string& name, std::size_t end) {
  // `end` must lie beyond the name. From 11 columns on, size and date fit; with 9 or 10, the date
  // alone; with fewer, a blank and digits. A name of 30 gets " 12" to end in column 33, and two
  // blanks and the date to end in column 40.
  const std::size_t rest = end - name.size();
  if (rest >= 11) return name + std::string(rest - 10, ' ') + "1 12-21-26";
  if (rest >= 9) return name + std::string(rest - 8, ' ') + "12-21-26";
  return name + " " + std::string("123456789").substr(0, rest - 1);
}

std::vector<std::string> LongNameFacts() {
  std::vector<std::string> facts;
  char first = 'A';
  // 12 is the longest DOS name, eight characters, a dot and three more; 13 is one too many. Each
  // name takes the next letter, so no two are the same.
  for (std::size_t length : {12, 13, 26, 30})
    for (std::size_t end : {33, 35, 40})
      facts.push_back(FactsEndingIn(NameOfLength(length, first++), end));
  // The name alone is longer than the 76 columns of a record.
  facts.push_back(NameOfLength(80, first++) + " 1 12-21-26");
  facts.push_back("quake-arena-demo-v1.32.zip 1 12-21-26");
  facts.push_back(NameOfLength(32, first++) + " 1 12-21-26");  // a blank in column 35
  facts.push_back(NameOfLength(33, first++) + " 1 12-21-26");  // a blank in column 34
  return facts;
}

TEST(LongNameTest, FactsAndDescriptionStayWhole) {
  const std::string description = "A first person shooter with ten levels of fast action.";
  // Exactly 41 characters, so it is not justified; the second line has 12, too few to be widened.
  // Both therefore come out as they are written here.
  const std::string line1 = "A first person shooter with ten levels of";  // 41 characters
  const std::string line2 = "fast action.";
  for (bool reformat : {true, false}) {
    SCOPED_TRACE(reformat ? "re-formatted" : "as read");
    kovra::testing::SortBoard b;
    const std::vector<std::string> allFacts = LongNameFacts();
    std::vector<std::string> lines;
    for (const std::string& facts : allFacts) {
      // Facts that end before the description column leave it at column 35; others are
      // followed by one blank.
      lines.push_back(facts.size() <= 33 ? Padded(facts, 34) + description
                                         : facts + " " + description);
      // The upload's name is the facts up to the first blank.
      b.Upload(facts.substr(0, facts.find(' ')));
    }
    b.host.AddFile("UP/FILES.LST", kovra::testing::Lines(lines));
    ASSERT_EQ(b.Sort(reformat ? std::vector<std::string>{"/BATCH"}
                              : std::vector<std::string>{"/BATCH", "/R-"}),
              kExitNormal);
    std::string expected;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& facts = allFacts[i];
      SCOPED_TRACE(facts);
      // Facts that end before column 34 come back with the blanks up to it, longer ones as they
      // are.
      EXPECT_EQ(EntryFacts(lines[i]), Padded(facts, 34));
      // Facts within the head columns share their record with the first line of text, which makes
      // two records. Longer facts fill a record alone and the text begins under them, which makes
      // three.
      if (facts.size() <= 34) {
        expected += MakeRecord(Padded(facts, 34) + line1) + MakeRecord(Indent(line2));
      } else {
        expected += MakeRecord(facts) + MakeRecord(Indent(line1)) + MakeRecord(Indent(line2));
      }
    }
    // The list in GAMES is compared only when re-formatted; the description written for the
    // archives is checked in both modes.
    if (reformat) {
      EXPECT_EQ(b.host.Bytes("GAMES/FILES.LST"), expected);
    }
    // Re-formatted, the description is written as its two wrapped lines; with /R- it stays one
    // line.
    const std::string diz = reformat ? line1 + "\r\n" + line2 + "\r\n" : description + "\r\n";
    // One write for each entry, so no entry was skipped.
    ASSERT_EQ(b.archives.dizWrites.size(), allFacts.size());
    for (const kovra::testing::DizWrite& write : b.archives.dizWrites) EXPECT_EQ(write.diz, diz);
  }
}

}  // namespace
}  // namespace kovra
