#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/runstate.h"

namespace kovra {

// Counts, for every destination area, how many of its keywords occur in a text. Built once per
// run: the patterns that are one word between blanks go into one table of words, looked up once
// per word of the text; all others into one automaton, so a text is read once however many
// keywords there are.
class Matcher {
 public:
  Matcher(const std::vector<DestArea>& areas, const std::string& keywordPad);

  // counts[d] = the keyword count of area d + 1. The patterns found are kept until the next
  // count: the keywords behind the counts are taken from them, only when they are wanted.
  const std::vector<int>& Count(std::string_view text);
  void Count(std::string_view text, std::vector<int>& counts) { counts = Count(text); }

  struct KeywordHit {
    int area;     // from 0
    int keyword;  // the keyword's place in its area's keyword file, from 0
    bool operator<(const KeywordHit& o) const {
      return area != o.area ? area < o.area : keyword < o.keyword;
    }
  };
  // Every keyword that occurs in the text, in the order of areas and keyword files: the reasons
  // behind the counts.
  std::vector<KeywordHit> Hits(std::string_view text);
  // The same of the text counted last.
  std::vector<KeywordHit> LastHits() const;
  // Those that hit `text` and did not hit the text counted before it, which is counted now. They
  // hold until the next call.
  const std::vector<KeywordHit>& NewHits(std::string_view text);
  // Appends the places in area `area`'s keyword file (from 0) of its keywords that hit the text
  // counted last, in keyword-file order: as many as its count.
  void AppendLastKeywords(int area, std::vector<int>& places) const;
  // Calls hit(KeywordHit) for every keyword that hit the text counted last, in no set order.
  template <class Hit>
  void ForEachLastHit(Hit hit) const {
    for (const KeywordHit& h : alwaysKeywords_) hit(h);
    for (int pattern : found_)
      for (const KeywordHit& h : KeywordsOf(pattern)) hit(h);
  }

 private:
  struct Node {
    int firstEdge = 0;
    int edgeCount = 0;
    int fail = 0;
    int pattern = -1;   // the pattern that ends here
    int dictLink = -1;  // the nearest node on the fail chain where a pattern ends
    int denseRow = -1;  // the node's full row of moves in dense_, for the root and its children
  };

  // A pattern that is one word between two blanks (a one-word keyword in whole-word mode).
  static bool IsWordPattern(std::string_view pattern);
  void AddWord(std::string_view word, int pattern);
  int FindWord(std::string_view word) const;
  // The same, with the word's hash (HashWord) already made.
  int FindWord(std::string_view word, uint32_t hash) const;

  int Child(int node, unsigned char c) const;
  // The state after reading c in state node, following fail links.
  int Next(int node, unsigned char c) const;
  // The automaton of the patterns not looked up as words: pattern number ids[p] is patterns[p].
  void Build(const std::vector<std::string>& patterns, const std::vector<int>& ids);
  void AddDenseRow(int node);
  // Calls found(pattern) once for every pattern that occurs in the text.
  template <class Found>
  void Walk(std::string_view text, Found found);

  std::span<const KeywordHit> KeywordsOf(int pattern) const {
    const auto p = static_cast<size_t>(pattern);
    return std::span<const KeywordHit>(patternKeywords_.data() + patternStart_[p],
                                       patternStart_[p + 1] - patternStart_[p]);
  }

  std::vector<Node> nodes_;
  std::vector<unsigned char> edgeBytes_;
  std::vector<int> edgeTargets_;
  // 256 moves per row, fail links already followed. A text is read mostly at the first levels of
  // the trie, where a node has many edges, so these rows save most of the searching.
  std::vector<int> dense_;
  bool automatonEmpty_ = true;
  // Word patterns by the word between their blanks: an open-addressing table (a power of two
  // long, at most half full) that points into wordBytes_. A text holds a few dozen words, and a
  // lookup each costs less than reading the text byte by byte through the automaton.
  struct WordSlot {
    uint32_t hash = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    int pattern = -1;  // -1: an empty slot
  };
  std::vector<WordSlot> wordSlots_;
  std::string wordBytes_;
  // The keywords with pattern p, in keyword order: patternKeywords_[patternStart_[p], ...[p + 1]).
  std::vector<uint32_t> patternStart_;
  std::vector<KeywordHit> patternKeywords_;
  std::vector<KeywordHit> alwaysKeywords_;  // empty patterns
  std::vector<int> alwaysCount_;            // per area: empty patterns, found in every text
  std::vector<int> counts_;                 // of the text counted last
  std::vector<int> found_;                  // the patterns that occur in it, in the order found
  std::vector<int> foundBefore_;            // NewHits' room, kept: a plan asks for every entry
  std::vector<KeywordHit> newHits_;
  std::vector<unsigned> seenStamp_;
  unsigned stamp_ = 0;
};

// The text that keywords are looked for in: the file name and the description, upper-cased, every
// word with a blank on both sides.
std::string SearchedText(const CurrentEntry& entry);
// The same into `text`, whose room is used again.
void MakeSearchedText(const CurrentEntry& entry, std::string& text);

// Scores the destination areas for the entry in hand into run.match.
void MatchEntry(Run& run);

}  // namespace kovra
