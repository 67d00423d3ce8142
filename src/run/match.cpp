#include "run/match.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace kovra {

namespace {

bool HasLowerCase(std::string_view text) {
  for (char c : text)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

}  // namespace

// The keywords are read once, in their order. A one-word pattern is found or added in the table
// of words, which is sized for every keyword, so a word needs no map of its own; the other
// patterns are told apart by a map, and the keywords of each pattern are laid out one pattern
// after another.
Matcher::Matcher(const std::vector<DestArea>& areas, const std::string& keywordPad)
    : alwaysCount_(areas.size(), 0) {
  size_t keywords = 0;
  for (const DestArea& a : areas) keywords += a.keywords.size();
  std::unordered_map<std::string, int> automatonIndex;
  std::vector<std::string> automatonPatterns;
  std::vector<int> automatonIds;  // the pattern of each of automatonPatterns
  std::vector<std::pair<int, KeywordHit>> byPattern;
  byPattern.reserve(keywords);
  int patterns = 0;
  std::string pattern;
  for (size_t a = 0; a < areas.size(); ++a) {
    for (size_t k = 0; k < areas[a].keywords.size(); ++k) {
      KeywordHit hit{static_cast<int>(a), static_cast<int>(k)};
      pattern.assign(keywordPad);
      pattern += areas[a].keywords[k];
      pattern += keywordPad;
      if (pattern.empty()) {
        ++alwaysCount_[a];
        alwaysKeywords_.push_back(hit);
        continue;
      }
      // The searched text holds no small letters, so such a pattern can never occur.
      if (HasLowerCase(pattern)) continue;
      int id = -1;
      if (IsWordPattern(pattern)) {
        if (wordSlots_.empty()) {
          size_t slots = 16;
          while (slots < keywords * 2) slots *= 2;
          wordSlots_.assign(slots, WordSlot{});
        }
        const std::string_view word = std::string_view(pattern).substr(1, pattern.size() - 2);
        id = FindWord(word);
        if (id < 0) AddWord(word, id = patterns++);
      } else {
        auto [it, added] = automatonIndex.emplace(pattern, patterns);
        if (added) {
          automatonPatterns.push_back(pattern);
          automatonIds.push_back(patterns++);
        }
        id = it->second;
      }
      byPattern.emplace_back(id, hit);
    }
  }
  // The keywords by pattern, each pattern's in keyword order.
  patternStart_.assign(static_cast<size_t>(patterns) + 1, 0);
  for (const auto& [id, hit] : byPattern) ++patternStart_[static_cast<size_t>(id) + 1];
  for (size_t p = 0; p < static_cast<size_t>(patterns); ++p)
    patternStart_[p + 1] += patternStart_[p];
  patternKeywords_.resize(byPattern.size());
  std::vector<uint32_t> next(patternStart_.begin(), patternStart_.end() - 1);
  for (const auto& [id, hit] : byPattern) patternKeywords_[next[static_cast<size_t>(id)]++] = hit;
  seenStamp_.assign(static_cast<size_t>(patterns), 0);
  automatonEmpty_ = automatonPatterns.empty();
  Build(automatonPatterns, automatonIds);
}

namespace {

// FNV-1a over the word's bytes, folded to 32 bits; Walk makes the same while it looks for blanks.
constexpr uint64_t kHashStart = 14695981039346656037ull;
constexpr uint64_t kHashFactor = 1099511628211ull;

uint32_t FoldHash(uint64_t h) {
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

uint32_t HashWord(std::string_view word) {
  uint64_t h = kHashStart;
  for (char c : word) {
    h ^= static_cast<unsigned char>(c);
    h *= kHashFactor;
  }
  return FoldHash(h);
}

// Whether two words of the same length are the same; words are short, so a loop beats a call.
bool SameBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

bool Matcher::IsWordPattern(std::string_view pattern) {
  return pattern.size() >= 3 && pattern.front() == ' ' && pattern.back() == ' ' &&
         pattern.find(' ', 1) == pattern.size() - 1;
}

void Matcher::AddWord(std::string_view word, int pattern) {
  uint32_t hash = HashWord(word);
  size_t mask = wordSlots_.size() - 1;
  size_t i = hash & mask;
  while (wordSlots_[i].pattern >= 0) i = (i + 1) & mask;  // patterns are distinct already
  wordSlots_[i] = {hash, static_cast<uint32_t>(wordBytes_.size()),
                   static_cast<uint32_t>(word.size()), pattern};
  wordBytes_ += word;
}

int Matcher::FindWord(std::string_view word) const {
  return FindWord(word, HashWord(word));
}

int Matcher::FindWord(std::string_view word, uint32_t hash) const {
  size_t mask = wordSlots_.size() - 1;
  for (size_t i = hash & mask; wordSlots_[i].pattern >= 0; i = (i + 1) & mask) {
    const WordSlot& slot = wordSlots_[i];
    if (slot.hash == hash && slot.length == word.size() &&
        SameBytes(wordBytes_.data() + slot.offset, word.data(), word.size()))
      return slot.pattern;
  }
  return -1;
}

void Matcher::Build(const std::vector<std::string>& patterns, const std::vector<int>& ids) {
  // The trie is made from the patterns in byte order: every node then gets its children in byte
  // order, and its edges are complete once the walk has left it, so they go straight into the
  // flat edge arrays, with no tree of maps in between.
  std::vector<size_t> order(patterns.size());
  for (size_t p = 0; p < order.size(); ++p) order[p] = p;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return patterns[a] < patterns[b]; });
  nodes_.assign(1, Node{});
  std::vector<int> path(1, 0);  // path[d]: the node at depth d on the way to the last pattern
  std::vector<std::vector<std::pair<unsigned char, int>>> children(1);  // of path[d], so far
  auto finish = [&](size_t depth) {
    Node& n = nodes_[static_cast<size_t>(path[depth])];
    n.firstEdge = static_cast<int>(edgeBytes_.size());
    n.edgeCount = static_cast<int>(children[depth].size());
    for (auto [c, child] : children[depth]) {
      edgeBytes_.push_back(c);
      edgeTargets_.push_back(child);
    }
    children[depth].clear();
  };
  std::string_view last;
  for (size_t p : order) {
    std::string_view pattern = patterns[p];
    size_t shared = 0;
    while (shared < last.size() && shared < pattern.size() && last[shared] == pattern[shared])
      ++shared;
    for (size_t depth = last.size(); depth > shared; --depth) finish(depth);
    path.resize(shared + 1);
    for (size_t depth = shared; depth < pattern.size(); ++depth) {
      int node = static_cast<int>(nodes_.size());
      nodes_.emplace_back();
      children[depth].emplace_back(static_cast<unsigned char>(pattern[depth]), node);
      path.push_back(node);
      if (children.size() < path.size()) children.resize(path.size());
    }
    nodes_[static_cast<size_t>(path[pattern.size()])].pattern = ids[p];
    last = pattern;
  }
  for (size_t depth = last.size() + 1; depth-- > 0;) finish(depth);
  // Fail links breadth first, so a node's fail target is finished before the node itself.
  std::deque<int> queue;
  std::vector<int> breadthFirst;
  queue.push_back(0);
  while (!queue.empty()) {
    int node = queue.front();
    queue.pop_front();
    if (node != 0) breadthFirst.push_back(node);
    const Node& parent = nodes_[static_cast<size_t>(node)];
    for (int e = parent.firstEdge; e < parent.firstEdge + parent.edgeCount; ++e) {
      unsigned char c = edgeBytes_[static_cast<size_t>(e)];
      int child = edgeTargets_[static_cast<size_t>(e)];
      int target = -1;
      if (node != 0) {
        int f = parent.fail;
        while (f != 0 && Child(f, c) < 0) f = nodes_[static_cast<size_t>(f)].fail;
        target = Child(f, c);
      }
      Node& n = nodes_[static_cast<size_t>(child)];
      n.fail = target < 0 ? 0 : target;
      const Node& failNode = nodes_[static_cast<size_t>(n.fail)];
      n.dictLink = failNode.pattern >= 0 ? n.fail : failNode.dictLink;
      queue.push_back(child);
    }
  }
  // Full rows for the root and the first nodes, breadth first, that branch widely: a text is
  // read mostly near the top of the trie, where a binary search over many edges costs most.
  constexpr size_t kDenseRows = 256;  // 256 KiB at most
  constexpr int kWideNode = 4;
  AddDenseRow(0);
  for (int node : breadthFirst) {
    if (dense_.size() / 256 == kDenseRows) break;
    if (nodes_[static_cast<size_t>(node)].edgeCount >= kWideNode) AddDenseRow(node);
  }
}

void Matcher::AddDenseRow(int node) {
  Node& n = nodes_[static_cast<size_t>(node)];
  size_t row = dense_.size();
  n.denseRow = static_cast<int>(row / 256);
  dense_.resize(row + 256);
  for (int c = 0; c < 256; ++c) {
    int child = Child(node, static_cast<unsigned char>(c));
    if (child < 0) child = node == 0 ? 0 : Next(n.fail, static_cast<unsigned char>(c));
    dense_[row + static_cast<size_t>(c)] = child;
  }
}

int Matcher::Next(int node, unsigned char c) const {
  for (;;) {
    const Node& n = nodes_[static_cast<size_t>(node)];
    if (n.denseRow >= 0) return dense_[static_cast<size_t>(n.denseRow) * 256 + c];
    int child = Child(node, c);
    if (child >= 0) return child;
    node = n.fail;
  }
}

int Matcher::Child(int node, unsigned char c) const {
  const Node& n = nodes_[static_cast<size_t>(node)];
  int lo = n.firstEdge;
  int hi = n.firstEdge + n.edgeCount;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    unsigned char b = edgeBytes_[static_cast<size_t>(mid)];
    if (b == c) return edgeTargets_[static_cast<size_t>(mid)];
    if (b < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

template <class Found>
void Matcher::Walk(std::string_view text, Found found) {
  if (++stamp_ == 0) {
    seenStamp_.assign(seenStamp_.size(), 0);
    stamp_ = 1;
  }
  auto once = [&](size_t pattern) {
    if (seenStamp_[pattern] == stamp_) return;
    seenStamp_[pattern] = stamp_;
    found(pattern);
  };
  if (!wordSlots_.empty()) {
    // Each run of non-blanks with a blank on both sides is a word a word pattern can be. The
    // words are short: each is hashed in the same pass that finds the blank after it.
    const char* const end = text.data() + text.size();
    const char* blank = static_cast<const char*>(std::memchr(text.data(), ' ', text.size()));
    while (blank != nullptr) {
      const char* const word = blank + 1;
      const char* at = word;
      uint64_t h = kHashStart;
      for (; at != end && *at != ' '; ++at) {
        h ^= static_cast<unsigned char>(*at);
        h *= kHashFactor;
      }
      if (at == end) break;
      if (at != word) {
        const auto length = static_cast<size_t>(at - word);
        int pattern = FindWord(std::string_view(word, length), FoldHash(h));
        if (pattern >= 0) once(static_cast<size_t>(pattern));
      }
      blank = at;
    }
  }
  if (automatonEmpty_) return;
  int state = 0;
  for (unsigned char c : text) {
    state = Next(state, c);
    int hit = nodes_[static_cast<size_t>(state)].pattern >= 0
                  ? state
                  : nodes_[static_cast<size_t>(state)].dictLink;
    for (; hit > 0; hit = nodes_[static_cast<size_t>(hit)].dictLink)
      once(static_cast<size_t>(nodes_[static_cast<size_t>(hit)].pattern));
  }
}

const std::vector<int>& Matcher::Count(std::string_view text) {
  counts_ = alwaysCount_;
  found_.clear();
  Walk(text, [&](size_t pattern) {
    found_.push_back(static_cast<int>(pattern));
    for (const KeywordHit& h : KeywordsOf(static_cast<int>(pattern)))
      ++counts_[static_cast<size_t>(h.area)];
  });
  return counts_;
}

std::vector<Matcher::KeywordHit> Matcher::Hits(std::string_view text) {
  Count(text);
  return LastHits();
}

std::vector<Matcher::KeywordHit> Matcher::LastHits() const {
  std::vector<KeywordHit> hits;
  ForEachLastHit([&](const KeywordHit& h) { hits.push_back(h); });
  std::sort(hits.begin(), hits.end());
  return hits;
}

const std::vector<Matcher::KeywordHit>& Matcher::NewHits(std::string_view text) {
  foundBefore_.assign(found_.begin(), found_.end());
  std::sort(foundBefore_.begin(), foundBefore_.end());
  Count(text);
  newHits_.clear();
  for (int pattern : found_)
    if (!std::binary_search(foundBefore_.begin(), foundBefore_.end(), pattern))
      newHits_.insert(newHits_.end(), KeywordsOf(pattern).begin(), KeywordsOf(pattern).end());
  std::sort(newHits_.begin(), newHits_.end());
  return newHits_;
}

void Matcher::AppendLastKeywords(int area, std::vector<int>& places) const {
  const size_t start = places.size();
  ForEachLastHit([&](const KeywordHit& h) {
    if (h.area == area) places.push_back(h.keyword);
  });
  // A leader has a few keywords: sorted by insertion, without a sort's set-up.
  for (size_t i = start + 1; i < places.size(); ++i)
    for (size_t j = i; j > start && places[j] < places[j - 1]; --j)
      std::swap(places[j], places[j - 1]);
}

namespace {

char* PutUpper(char* to, std::string_view text) {
  for (char c : text) *to++ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return to;
}

}  // namespace

// Made in one pass into one string: it is made for every entry.
std::string SearchedText(const CurrentEntry& entry) {
  std::string text;
  MakeSearchedText(entry, text);
  return text;
}

void MakeSearchedText(const CurrentEntry& entry, std::string& text) {
  text.assign(2 + entry.fileName.size() + entry.descriptionText.size(), ' ');
  PutUpper(PutUpper(text.data() + 1, entry.fileName) + 1, entry.descriptionText);
}

namespace {

MatchExplanation::Rule RuleOf(const Run& run, int maxCount) {
  using Rule = MatchExplanation::Rule;
  if (maxCount == 0) return Rule::NoHits;
  if (run.match.bestArea == 0) return Rule::Tie;
  if (run.match.bestCount < run.options.lowestLimit) return Rule::UnderLowestLimit;
  return Rule::SingleWinner;
}

// Whether any of the 8 counts at `p` is `least` or more.
bool AnyAtLeast(const int* p, int least) {
  using Ints4 = int __attribute__((vector_size(16)));
  Ints4 low, high;
  std::memcpy(&low, p, sizeof low);
  std::memcpy(&high, p + 4, sizeof high);
  const Ints4 at = (low >= least) | (high >= least);
  uint64_t halves[2];
  std::memcpy(halves, &at, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The reasons of a plan: the rule that decided, the areas at the top with the keywords that hit,
// and the totals for its summary; `best` is the highest count. Called before the default rule
// changes the result. The explanation is made anew in the same place for every entry, so that it
// keeps its room.
void Explain(Run& run, const std::vector<int>& counts, int best) {
  PlanState& plan = run.plan;
  MatchExplanation& why = plan.explanation;
  why.leaders.clear();
  why.hitKeywords.clear();
  why.dizDescription.clear();
  why.defaultArea = 0;
  why.bestCount = best;
  why.lowestLimit = run.options.lowestLimit;
  why.rule = RuleOf(run, best);
  // At most five leaders, the highest counts first and equal counts in area order: each area
  // within one hit of the best goes in after those that count as much or more.
  constexpr size_t kLeaders = 5;
  std::array<size_t, kLeaders> top{};
  size_t shown = 0;
  const int least = std::max(1, best - 1);
  const auto consider = [&](size_t d) {
    if (counts[d] < least) return;
    size_t at = shown;
    while (at > 0 && counts[top[at - 1]] < counts[d]) --at;
    if (at == kLeaders) return;
    for (size_t n = std::min(shown, kLeaders - 1); n > at; --n) top[n] = top[n - 1];
    top[at] = d;
    shown = std::min(shown + 1, kLeaders);
  };
  // Most areas count less: eight at a time are passed over with two vector compares.
  size_t block = 0;
  for (; counts.size() - block >= 8; block += 8)
    if (AnyAtLeast(counts.data() + block, least))
      for (size_t n = block; n < block + 8; ++n) consider(n);
  for (; block < counts.size(); ++block) consider(block);
  for (size_t n = 0; n < shown; ++n) {
    const size_t d = top[n];
    const DestArea& dest = run.dests[d];
    why.leaders.push_back({static_cast<int>(d) + 1, dest.directory, counts[d], &dest.keywords,
                           why.hitKeywords.size()});
    run.matcher->AppendLastKeywords(static_cast<int>(d), why.hitKeywords);
  }
  PlanSummary& s = plan.summary;
  ++s.entries;
  s.ties += why.rule == MatchExplanation::Rule::Tie;
  s.underLowestLimit += why.rule == MatchExplanation::Rule::UnderLowestLimit;
  s.noHits += why.rule == MatchExplanation::Rule::NoHits;
}

bool IsPunctuation(char c) {
  const auto code = static_cast<unsigned char>(c);
  bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return code > 32 && code < 127 && !letterOrDigit;
}

struct MarkNames {
  std::string_view marks;
  const char* name;
};
constexpr MarkNames kMarkNames[] = {
    {",", "a comma"},           {".", "a full stop"},         {";", "a semicolon"},
    {":", "a colon"},           {"!", "an exclamation mark"}, {"?", "a question mark"},
    {"\"", "a quotation mark"}, {"'", "an apostrophe"},       {"-", "a hyphen"},
    {"/", "a slash"},           {"()[]{}", "a bracket"}};

std::string MarkName(char c) {
  for (const MarkNames& m : kMarkNames)
    if (m.marks.find(c) != std::string_view::npos) return m.name;
  return std::string("the mark ") + c;
}

// The marks that stood where `blanked` has blanks, within [from, from + length): "a comma and a
// full stop".
std::string MarksBetween(std::string_view text, std::string_view blanked, size_t from,
                         size_t length) {
  std::vector<std::string> names;
  for (size_t i = from; i < from + length; ++i) {
    if (blanked[i] != ' ' || text[i] == ' ') continue;
    std::string name = MarkName(text[i]);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string joined;
  for (size_t n = 0; n < names.size(); ++n)
    joined += (n == 0 ? "" : n + 1 == names.size() ? " and " : ", ") + names[n];
  return joined;
}

void CountHint(PlanSummary& s, int area, int keyword, const std::string& text,
               const std::string& marks) {
  for (PlanSummary::PunctuationHint& h : s.punctuationHints) {
    if (h.area == area && h.keyword == keyword && h.marks == marks) {
      ++h.entries;
      return;
    }
  }
  s.punctuationHints.push_back({area, keyword, text, marks, 1});
}

// For a plan: the keywords that would also have hit this entry if the punctuation of its
// description counted as blanks. A hint only; no count changes. The file name's dot is no
// punctuation of a sentence, so the name is left as it is.
// Called while `text` is the text counted last.
void NotePunctuationHints(Run& run, const std::string& text) {
  thread_local std::string blanked;  // a plan makes one for every entry
  blanked = text;
  const size_t descriptionStart = run.entry.fileName.size() + 2;
  for (size_t i = descriptionStart; i < blanked.size(); ++i)
    if (IsPunctuation(blanked[i])) blanked[i] = ' ';
  if (blanked == text) return;
  const std::string& pad = run.options.keywordPad;
  for (const Matcher::KeywordHit& h : run.matcher->NewHits(blanked)) {
    const std::string& keyword =
        run.dests[static_cast<size_t>(h.area)].keywords[static_cast<size_t>(h.keyword)];
    const std::string pattern = pad + keyword + pad;
    // The first place where the keyword stands only once the marks are gone.
    for (size_t at = blanked.find(pattern); at != std::string::npos;
         at = blanked.find(pattern, at + 1)) {
      if (text.compare(at, pattern.size(), pattern) == 0) continue;
      CountHint(run.plan.summary, h.area + 1, h.keyword, keyword,
                MarksBetween(text, blanked, at, pattern.size()));
      break;
    }
  }
}

}  // namespace

void MatchEntry(Run& run) {
  thread_local std::string text;  // made for every entry: its room is kept
  MakeSearchedText(run.entry, text);
  const std::vector<int>& counts = run.matcher->Count(text);
  MatchResult& m = run.match;
  m = MatchResult{};
  int leaders = 0;
  for (size_t d = 0; d < counts.size(); ++d) {
    int area = static_cast<int>(d) + 1;
    if (counts[d] > m.bestCount) {
      run.View().NewLeader(++leaders, area, counts[d]);
      m.bestCount = counts[d];
      m.bestArea = area;
    } else if (counts[d] == m.bestCount) {
      m.bestArea = 0;
    }
  }
  // A plan, and the records of /JSON, tell why an entry was decided as it was; only a plan's
  // summary tells the keywords that hit nothing, and the punctuation that kept keywords off.
  const bool explain = run.View().Explains() || run.options.json;
  if (explain) Explain(run, counts, m.bestCount);
  if (run.View().Explains()) {
    run.matcher->ForEachLastHit([&](const Matcher::KeywordHit& h) {
      run.plan.keywordHit[static_cast<size_t>(h.area)][static_cast<size_t>(h.keyword)] = true;
    });
    NotePunctuationHints(run, text);
  }
  int fallback = run.options.defaultArea;
  bool fallbackIsArea = fallback >= 1 && fallback <= static_cast<int>(run.dests.size());
  if (fallbackIsArea && (m.bestArea == 0 || m.bestCount < run.options.lowestLimit)) {
    m.bestArea = fallback;
    m.bestCount = kForcedCount;
    if (explain) {
      run.plan.explanation.defaultArea = fallback;
      ++run.plan.summary.byDefault;
    }
  }
}

}  // namespace kovra
