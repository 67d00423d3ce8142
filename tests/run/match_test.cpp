/*
 * Checks how keywords are counted against an entry's text and how the counts choose a destination
 * area. Matcher takes the areas' keywords and a pad put on both sides of each: a blank for whole
 * words, nothing for substrings. Its counts per area, its lists of hits and a plain string search
 * must agree with one another. The later tests go through MatchEntry, which uses the run's
 * matcher, entry and options and leaves the best area and its count in the run; the last one also
 * checks what is painted as the lead changes.
 */
#include "run/match.h"

#include <gtest/gtest.h>

#include <random>

#include "run/viewfacts.h"
#include "support/fakes.h"
#include "ui/panesview.h"

namespace kovra {
namespace {

struct CountCase {
  const char* name;
  // True for whole words, false for substrings; it picks the matcher's pad.
  bool exact;
  std::vector<std::string> keywords;
  std::string fileName;
  std::string description;  // pieces each followed by a blank, as the scan gathers them
  int count;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.name;
}

class KeywordCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(KeywordCountTest, CountsKeywordsThatOccur) {
  const CountCase& c = GetParam();
  DestArea area;
  area.keywords = c.keywords;
  // With a blank as pad, GAME is searched as " GAME ", so a comma or a plural s right after the
  // word keeps it from hitting.
  Matcher matcher({area}, c.exact ? " " : "");
  CurrentEntry entry;
  entry.fileName = c.fileName;
  entry.descriptionText = c.description;
  std::vector<int> counts;
  // One count for each area; with a single area the vector holds a single number.
  matcher.Count(SearchedText(entry), counts);
  EXPECT_EQ(counts, std::vector<int>{c.count});
}

// The searched text is in upper case while keywords stay as written, so a lower-case keyword
// cannot hit. An empty keyword in whole-word mode is searched as two blanks: "a  b " has them, "a
// " does not. A keyword adds 1 however often it occurs, but each listing of it adds its own 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeywordCountTest,
    ::testing::Values(
        CountCase{"WordInAnyCase", true, {"GAME"}, "X.ZIP", "A fine Game ", 1},
        CountCase{"NotPluralOrPartOrComma", true, {"GAME"}, "GAME.ZIP", "games endgame game, ", 0},
        CountCase{"FileNameAsKeyword", true, {"GAME.ZIP"}, "game.zip", "x ", 1},
        CountCase{"TwoWordsOneBlankApart", true, {"SPACE GAME"}, "X", "space game ", 1},
        CountCase{"TwoWordsTwoBlanksApart", true, {"SPACE GAME"}, "X", "space  game ", 0},
        CountCase{"SubstringFindsPartsAndFileName", false, {"GAME"}, "GAME.ZIP", "x ", 1},
        CountCase{"SubstringInsideWord", false, {"GAME"}, "X", "endgames ", 1},
        CountCase{"LowerCaseKeywordNeverMatches", true, {"game"}, "X", "game ", 0},
        CountCase{"LowerCaseKeywordNeverMatchesSubstring", false, {"game"}, "game", "game ", 0},
        CountCase{"EmptyKeywordSubstringAlwaysCounts", false, {""}, "X", "anything ", 1},
        CountCase{"EmptyKeywordExactNeedsTwoBlanks", true, {""}, "X", "a ", 0},
        CountCase{"EmptyKeywordExactAfterEmptyPiece", true, {""}, "X", "a  b ", 1},
        CountCase{"OnceHoweverOften", true, {"GAME"}, "X", "game game game ", 1},
        CountCase{"ListedTwiceCountsTwice", true, {"GAME", "GAME"}, "X", "game ", 2},
        CountCase{"OverlappingPatterns", false, {"ABC", "BCD", "CD", "D"}, "X", "abcd ", 4},
        CountCase{"SuffixOfAnotherPattern", true, {"ARCADE", "CADE"}, "X", "arcade cade ", 2},
        CountCase{"NonLettersExact", true, {"C++", "3D"}, "X", "c++ tools in 3d ", 2}),
    [](const auto& p) { return std::string(p.param.name); });

// Hits name area and keyword by index from 0, in the order they are listed: {0, 3} is the second
// GAME, {1, 1} the empty keyword of the second area.
TEST(KeywordHitsTest, EveryKeywordThatCountsInAreaAndFileOrder) {
  DestArea games, utils;
  games.keywords = {"ARCADE", "GAME", "PINBALL", "GAME"};
  utils.keywords = {"DISK", ""};
  Matcher matcher({games, utils}, "");
  std::vector<Matcher::KeywordHit> hits = matcher.Hits(" X.ZIP GAME FOR THE ARCADE DISK ");
  std::vector<std::pair<int, int>> got;
  for (const auto& h : hits) got.emplace_back(h.area, h.keyword);
  // The keyword listed twice counts twice; the empty one occurs in every text.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 3}, {1, 0}, {1, 1}}));
  std::vector<int> counts;
  matcher.Count(" X.ZIP GAME FOR THE ARCADE DISK ", counts);
  EXPECT_EQ(counts, (std::vector<int>{3, 2}));
}

// What a plan's punctuation hints are made of: the keywords that hit a second text and not the
// first, however often they are listed, and none that hit both.
TEST(KeywordHitsTest, NewHitsAreThoseTheTextCountedBeforeHadNot) {
  DestArea games, utils;
  games.keywords = {"ARCADE", "GAME", "PINBALL", "GAME"};
  utils.keywords = {"DISK", "TOOL"};
  Matcher matcher({games, utils}, " ");
  // This count must come first, as NewHits leaves out what it hit: ARCADE and DISK. GAME before
  // the comma and TOOL before the full stop do not hit here, and become the new hits once blanks
  // replace the marks.
  matcher.Count(" X.ZIP GAME, ARCADE DISK TOOL. ");
  std::vector<std::pair<int, int>> got;
  for (const auto& h : matcher.NewHits(" X.ZIP GAME  ARCADE DISK TOOL  "))
    got.emplace_back(h.area, h.keyword);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 1}, {0, 3}, {1, 1}}));
  // The second text counted in full: ARCADE and GAME twice make 3, DISK and TOOL make 2.
  EXPECT_EQ(matcher.Count(" X.ZIP GAME  ARCADE DISK TOOL  "), (std::vector<int>{3, 2}));
}

// Many short keywords over a few letters: wide, deep trie nodes and long fail chains, where the
// automaton's shortcuts could go wrong, and in whole-word mode one-word keywords (looked up word
// by word) beside keywords with blanks in them (in the automaton), over texts with runs of blanks
// and without a closing blank. Every count must equal a plain search for each pattern, and the
// keywords that hit must give the same counts.
TEST(KeywordAutomatonTest, EqualsAPlainSearchOnDenseKeywordSets) {
  // A fixed seed, so that a failure comes back when the test is run again.
  std::mt19937 rng(20261223);
  auto word = [&](size_t most) {
    std::string w;
    size_t length = 1 + rng() % most;
    // Eight letters, a blank and a dot: so few that keywords often overlap, repeat or hold blanks.
    for (size_t i = 0; i < length; ++i) w += "ABCDEFGH ."[rng() % 10];
    return w;
  };
  for (const char* pad : {"", " "}) {
    // Six areas of 120 keywords, each 1 to 4 characters long.
    std::vector<DestArea> areas(6);
    for (DestArea& a : areas)
      for (int k = 0; k < 120; ++k) a.keywords.push_back(word(4));
    Matcher matcher(areas, pad);
    for (int t = 0; t < 300; ++t) {
      // The text begins with a blank, as whole-word search needs one before the first word. About
      // one text in four gets no closing blank added, so its last word may have none after it.
      std::string text = " " + word(60) + (rng() % 4 == 0 ? "" : " ");
      std::vector<int> counts, expected, fromHits(areas.size(), 0);
      matcher.Count(text, counts);
      for (const Matcher::KeywordHit& h : matcher.Hits(text))
        ++fromHits[static_cast<size_t>(h.area)];
      for (const DestArea& a : areas) {
        int n = 0;
        // The reference count: each listed keyword adds 1 if it occurs with its pads, so a keyword
        // drawn twice counts twice, as in the matcher.
        for (const std::string& k : a.keywords)
          n += text.find(std::string(pad) + k + pad) != std::string::npos;
        expected.push_back(n);
      }
      ASSERT_EQ(counts, expected) << "pad '" << pad << "', text '" << text << "'";
      ASSERT_EQ(fromHits, expected) << "pad '" << pad << "', text '" << text << "'";
    }
  }
}

// Areas are numbered from 1 in `defaultArea` and `bestArea`; a `bestArea` of 0 means that no area
// was chosen.
struct WinnerCase {
  const char* name;
  std::vector<int> counts;  // hits per area: area d gets `counts[d]` distinct words
  int defaultArea;
  int lowestLimit;
  int bestArea;
  int bestCount;
};

void PrintTo(const WinnerCase& c, std::ostream* os) {
  *os << c.name;
}

class WinnerTest : public ::testing::TestWithParam<WinnerCase> {};

TEST_P(WinnerTest, ChoosesTheSingleHighest) {
  const WinnerCase& c = GetParam();
  testing::FakeBoard board;
  kovra::Run run(board.platform, &board.batchView);
  run.options.interactive = false;
  run.options.defaultArea = c.defaultArea;
  run.options.lowestLimit = c.lowestLimit;
  std::string description;
  for (size_t d = 0; d < c.counts.size(); ++d) {
    DestArea area;
    for (int i = 0; i < c.counts[d]; ++i) {
      // The area's index is part of the word, so a word hits in its own area alone and area d
      // scores exactly `counts[d]`.
      std::string word = "W" + std::to_string(d) + "X" + std::to_string(i);
      area.keywords.push_back(word);
      description += word + " ";
    }
    run.dests.push_back(area);
  }
  // Built after the loop, when the areas have their keywords.
  run.matcher = std::make_unique<Matcher>(run.dests, " ");
  run.entry.fileName = "F.ZIP";
  run.entry.descriptionText = description;
  MatchEntry(run);
  EXPECT_EQ(run.match.bestArea, c.bestArea);
  EXPECT_EQ(run.match.bestCount, c.bestCount);
}

// A tie at the top gives area 0 but keeps the count, as {3, 3, 1} gives 0 and 3. The default area
// steps in when there is no winner or the winner is under the lowest limit, and then the count is
// 99: 2 hits under a limit of 3 go to area 4, while 3 hits stay with area 1. A default that is
// negative or beyond the last area counts as none.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinnerTest,
    ::testing::Values(WinnerCase{"AllZero", {0, 0, 0}, 0, 1, 0, 0},
                      WinnerCase{"TieAtTop", {3, 3, 1}, 0, 1, 0, 3},
                      WinnerCase{"LaterHigherWinsAfterTie", {3, 3, 5}, 0, 1, 3, 5},
                      WinnerCase{"FourthWins", {2, 5, 5, 6}, 0, 1, 4, 6},
                      WinnerCase{"DefaultWhenNoWinner", {0, 0, 0, 0}, 4, 1, 4, 99},
                      WinnerCase{"DefaultUnderLowestLimit", {2, 0, 0, 0}, 4, 3, 4, 99},
                      WinnerCase{"WinnerAtLowestLimitStays", {3, 0, 0, 0}, 4, 3, 1, 3},
                      WinnerCase{"DefaultBeyondAreasIsNone", {0, 0}, 4, 1, 0, 0},
                      WinnerCase{"NegativeDefaultIsNone", {0, 0}, -2, 1, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The panes view without the terminal: it paints, and the rest is not asked of it here.
class PaintOnlyView : public PanesView {
 public:
  using PanesView::PanesView;
  void Text(std::string_view) override {}
  void Title(std::string_view) override {}
  void Warning(std::string_view) override {}
  bool WaitForEnter() override { return false; }
  void Refresh() override {}
  void Stopped(const std::vector<std::string>&) override {}
  void Aborted(std::string_view, std::string_view) override {}
};

TEST(MatchScreenTest, LeadersGoOnSuccessiveRowsAndWrapAfterNine) {
  testing::FakeBoard board;
  kovra::Run run(board.platform);
  // The facts are made from the run and the view from the facts, so the run gets its view last.
  const RunStateFacts facts(run);
  PaintOnlyView view(board.screen, facts);
  run.view = &view;
  run.options.interactive = true;
  std::string description;
  for (int d = 0; d < 12; ++d) {
    DestArea area;
    area.directory = "A" + std::to_string(d + 1) + "\\";
    // Area d + 1 holds K0 to Kd and the description names all twelve words, so each area has one
    // hit more than the one before it and takes the lead in turn.
    for (int i = 0; i <= d; ++i) area.keywords.push_back("K" + std::to_string(i));
    run.dests.push_back(area);
    description += "K" + std::to_string(d) + " ";
  }
  run.matcher = std::make_unique<Matcher>(run.dests, " ");
  run.entry.fileName = "F";
  run.entry.descriptionText = description;
  MatchEntry(run);
  EXPECT_EQ(run.match.bestArea, 12);
  // Twelve leaders, each painted as three texts: number, path and count.
  ASSERT_EQ(board.screen.calls.size(), 36u);
  EXPECT_EQ(board.screen.calls[0], (testing::PutTextCall{"01 ", 2, 2, kAreaNumberAttr}));
  EXPECT_EQ(board.screen.calls[1], (testing::PutTextCall{"A1\\", 2, 5, kAreaPathAttr}));
  EXPECT_EQ(board.screen.calls[2], (testing::PutTextCall{" 1", 2, 9, kSourceMarkAttr}));
  // Call 27 opens the tenth leader (9 times 3), which is back on row 2 after rows 2 to 10 were
  // used. The twelfth is on row 4, its count one column further right because its path is one
  // character longer.
  EXPECT_EQ(board.screen.calls[27], (testing::PutTextCall{"10 ", 2, 2, kAreaNumberAttr}));
  EXPECT_EQ(board.screen.calls[35], (testing::PutTextCall{" 12", 4, 10, kSourceMarkAttr}));
}

}  // namespace
}  // namespace kovra
